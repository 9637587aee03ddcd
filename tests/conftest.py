import gc
import sys
import tracemalloc

import numpy as np
import pytest

import fitkern


@pytest.fixture
def refcounts():
    """Records the reference counts of objects, to compare after a call.

    Pass the objects to watch() one by one, not as *sequence: a starred call
    builds a temporary tuple whose references would be counted as well.
    The collector is held off meanwhile: a collection that frees an earlier
    test's frame still referring to a watched object would change its count
    behind the test's back.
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

        def watch_all(self, objects):
            """watch() for a sequence, without a starred call's temporaries."""
            self._objects = tuple(objects)
            self._counts = counts(self._objects)

        def changed(self):
            now = counts(self._objects)
            return [(o, n, m) for o, n, m in zip(self._objects, self._counts, now) if n != m]

    gc.disable()
    yield Recorder()
    gc.enable()


@pytest.fixture
def no_leak():
    """Runs a call repeatedly and checks that traced memory does not grow.

    NumPy reports its data buffers to tracemalloc, so an array that outlives
    the call shows up here; give calls that make arrays of some megabytes.
    """
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()

    def check(call, repeat=3, limit=1 << 20):
        call()  # a first call may fill caches
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(repeat):
            call()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < limit

    yield check
    if started:
        tracemalloc.stop()


@pytest.fixture
def rng():
    return np.random.default_rng(20261220)


def pytest_report_header(config):
    return f"fitkern from {fitkern.__file__}; numpy {np.__version__}"
