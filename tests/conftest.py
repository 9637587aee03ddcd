"""Fixtures shared by the tests: reference counts, traced memory, a seeded random
generator, and child processes that expect the import's warning on a
free-threaded interpreter."""
import gc
import os
import tracemalloc

import numpy as np
import pytest

from interpreter_lock import FREE_THREADED, GIL_WARNING_FILTER, gil_warning_ignored

# The first import of fitkern; on a free-threaded interpreter it warns that
# it turned the GIL on (test_free_threading.py checks that it does).
with gil_warning_ignored():
    import fitkern
from checks import reference_counts  # noqa: E402 - after the import above


@pytest.fixture(autouse=True, scope="session")
def children_expect_the_gil_warning():
    """Child processes that import fitkern on a free-threaded interpreter
    give the same warning on their stderr, which tests read whole: they
    ignore it, and only it."""
    if not FREE_THREADED:
        yield
        return
    with pytest.MonkeyPatch.context() as patch:
        given = os.environ.get("PYTHONWARNINGS")
        patch.setenv("PYTHONWARNINGS", ",".join(filter(None, [given, GIL_WARNING_FILTER])))
        yield


@pytest.fixture
def refcounts():
    """Records the reference counts of objects, to compare after a call.

    watch() takes one sequence of the objects (a list, a tuple, a dict's
    values) and keeps it, along with a tuple of the objects, until the
    comparison: both counts are then taken the same way, through
    checks.reference_counts, while the same holders refer to the objects.
    A count taken while the objects sit in a call's arguments would not do:
    some interpreters keep the caller's own references to them meanwhile.
    The collector is held off: a collection that frees an earlier test's
    frame still referring to a watched object would change its count behind
    the test's back.
    """

    class Recorder:
        def __init__(self):
            self._given = self._objects = ()
            self._counts = []

        def watch(self, objects):
            self._given = objects
            self._objects = tuple(objects)
            self._counts = reference_counts(self._objects)

        def changed(self):
            now = reference_counts(self._objects)
            return [(o, n, m) for o, n, m in zip(self._objects, self._counts, now) if n != m]

    gc.disable()
    yield Recorder()
    gc.enable()


@pytest.fixture
def traced_calls():
    """Measures calls under tracemalloc, which NumPy tells of its data buffers.

    measure(call) gives the peak of traced memory during one call, which
    shows the arrays that the call made, and the traced memory that a few
    more calls kept, which shows any that outlived their call. Give calls
    that make arrays of some megabytes.
    """
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()

    def measure(call, repeat=3):
        call()  # a first call may fill caches
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        call()
        peak = tracemalloc.get_traced_memory()[1] - before
        for _ in range(repeat):
            call()
        gc.collect()
        return peak, tracemalloc.get_traced_memory()[0] - before

    yield measure
    if started:
        tracemalloc.stop()


@pytest.fixture
def rng():
    return np.random.default_rng(20261220)


def pytest_report_header(config):
    return f"fitkern from {fitkern.__file__}; numpy {np.__version__}"
