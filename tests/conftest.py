import sys

import numpy as np
import pytest

import fitkern


@pytest.fixture
def refcounts():
    """Records the reference counts of objects, to compare after a call."""

    class Recorder:
        def __init__(self):
            self._objects = []

        def watch(self, *objects):
            self._objects = [(o, sys.getrefcount(o)) for o in objects]
            return objects

        def changed(self):
            return [(o, n, sys.getrefcount(o)) for o, n in self._objects if sys.getrefcount(o) != n]

    return Recorder()


@pytest.fixture
def rng():
    return np.random.default_rng(20261220)


def pytest_report_header(config):
    return f"fitkern from {fitkern.__file__}; numpy {np.__version__}"
