import sys

import numpy as np
import pytest

import fitkern


@pytest.fixture
def refcounts():
    """Records the reference counts of objects, to compare after a call.

    Pass the objects to watch() one by one, not as *sequence: a starred call
    builds a temporary tuple whose references would be counted as well.
    """

    def counts(objects):
        # Counted the same way both times, so the counting adds nothing.
        return [sys.getrefcount(o) for o in objects]

    class Recorder:
        def __init__(self):
            self._objects = ()
            self._counts = []

        def watch(self, *objects):
            self._objects = objects
            self._counts = counts(objects)
            return objects

        def changed(self):
            now = counts(self._objects)
            return [(o, n, m) for o, n, m in zip(self._objects, self._counts, now) if n != m]

    return Recorder()


@pytest.fixture
def rng():
    return np.random.default_rng(20261220)


def pytest_report_header(config):
    return f"fitkern from {fitkern.__file__}; numpy {np.__version__}"
