"""Soak: many calls on every success and failure path, and nothing grows.

Each path is called SOAK_CALLS times with the same argument objects; their
reference counts, the traced Python memory and the resident set size must
stay where they were after a warm-up. The default run makes a short soak;
set FITKERN_SOAK_CALLS for a long one, e.g.

    FITKERN_SOAK_CALLS=1000000 python -m pytest -m soak -s

which also prints the figures of every path.
"""
import os
import tracemalloc

import numpy as np
import pytest

import fitkern
from calls import ROUTINES, TABLE, lengthened, random_call, sizes_for, too_long
from checks import reference_counts, stderr_discarded

pytestmark = pytest.mark.soak

SOAK_CALLS = int(os.environ.get("FITKERN_SOAK_CALLS", "2000"))
WARM_UP = 200

# Caches of the interpreter and NumPy fill during the warm-up and then hold a
# bounded amount; a leaked array costs over 100 bytes per call.
TRACED_BUDGET = 32 * 1024 + 4 * SOAK_CALLS
RSS_BUDGET = 4 * 1024 * 1024 + 8 * SOAK_CALLS


def arguments(routine, **changes):
    """The path's valid call, made afresh per path, with its changes."""
    return random_call(routine, np.random.default_rng(7), **sizes_for(routine, "soak")) | changes


def self_list():
    lst = []
    lst.append(lst)
    return lst


# name -> (routine, changes to arguments(routine), exception class, "error" for
# fitkern.error, or None for success)


def table_paths(routine):
    """The paths of every routine: in place, as lists, an argument too long,
    a scalar refused, and each check made before its kernel."""
    row = TABLE[routine]
    longer = too_long(routine)
    paths = {
        f"{routine} in place": (routine, lambda: {}, None),
        f"{routine} as lists": (routine, lambda: {
            n: v.tolist() for n, v in arguments(routine).items() if isinstance(v, np.ndarray)},
            None),
        f"{routine} {longer} too long": (routine, lambda: {
            longer: lengthened(arguments(routine), longer)[longer]}, "error"),
    }
    for name in row.scalars:
        paths[f"{routine} {name} None"] = (routine, lambda name=name: {name: None}, TypeError)
    for refusal in row.refusals:
        paths[f"{routine} {refusal.name}"] = (
            routine, lambda change=refusal.change: change(arguments(routine)), refusal.raises)
    return paths


PATHS = {name: path for routine in ROUTINES for name, path in table_paths(routine).items()}
PATHS |= {
    "chi2 copied": ("chi2", lambda: dict(
        sqmc=np.ascontiguousarray(arguments("chi2")["sqmc"]), gweigh=[0.5, 1.5, -1.0, 2.0],
        expand=np.arange(6.0)[::2]), None),
    "matsum copied": ("matsum", lambda: dict(
        iom=[1.0, 2.0, 3.0], x0=np.linspace(-2.0, 2.0, 9).astype(">f8"), en=[0.5]), None),
    "kramskron copied": ("kramskron", lambda: dict(
        om=np.linspace(-1.3, 1.7, 14)[::2], f0=np.arange(7), en="0.25"), None),
    # conversion failures: an extent refused, NumPy refusing, a cast that fails
    # after the new array was made
    "chi2 extent refused": ("chi2", lambda: dict(ders=np.ones((5, 2))), "error"),
    "matsum extent refused": ("matsum", lambda: dict(wb=[1.0, 2.0]), "error"),
    "kramskron NumPy refuses": ("kramskron", lambda: dict(f0="abc"), ValueError),
    "matsum cast fails": ("matsum", lambda: dict(
        dh=np.array([1.0] * 8 + ["x"], dtype=object)), ValueError),
    # scalar failures
    "matsum en empty list": ("matsum", lambda: dict(en=[]), IndexError),
    "kramskron en letters": ("kramskron", lambda: dict(en="abc"), ValueError),
    "kramskron en self list": ("kramskron", lambda: dict(en=self_list()), TypeError),
    # the hidden output arrays' ValueError, after two arrays were made anew
    "matsum empty frequencies": ("matsum", lambda: dict(
        iom=[], x0=[0.0, 1.0], dh=[1.0, 1.0], wb=[1.0, 1.0]), ValueError),
    "kramskron empty frequencies": ("kramskron", lambda: dict(
        om=[], x0=list(np.linspace(0.0, 1.0, 9))), ValueError),
    # basis indices outside the table
    "chi2 basis index 0": ("chi2", lambda: dict(vary=[1.0, 2.0, 0.0, 3.0]), IndexError),
    "chi2 basis index nan": ("chi2", lambda: dict(fixed=np.array([np.nan, 1.0])), IndexError),
    # an empty grid
    "kramskron empty grid": ("kramskron", lambda: dict(
        x0=np.empty(0), dhx=[], wb=np.empty(0)), "error"),
}


def caller(routine, kwargs, expected):
    function = getattr(fitkern, routine)

    def call():
        try:
            function(**kwargs)
        except Exception as e:  # noqa: BLE001 - checked against the path's class
            if expected is None or (expected != "error" and type(e) is not expected):
                raise
        else:
            assert expected is None

    return call


def repeat(call, n):
    for _ in range(n):
        call()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sanitized():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def report(path, what, before, after):
    print(f"soak {path}: {SOAK_CALLS} calls, {what} {before} -> {after} bytes "
          f"({after - before:+d})")


@pytest.fixture(params=list(PATHS))
def path(request):
    routine, changes, expected = PATHS[request.param]
    kwargs = arguments(routine, **changes())
    call = caller(routine, kwargs, expected)
    with stderr_discarded():
        call()  # the path is the one it is named for
        repeat(call, WARM_UP)
    return request.param, kwargs, call


def test_soak_keeps_refcounts_and_traced_memory(path):
    name, kwargs, call = path
    objects = [o for o in kwargs.values() if not isinstance(o, (str, bytes, type(None)))]
    counts = reference_counts(objects)
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        with stderr_discarded():
            repeat(call, WARM_UP)
            before = tracemalloc.get_traced_memory()[0]
            repeat(call, SOAK_CALLS)
            after = tracemalloc.get_traced_memory()[0]
    finally:
        if started:
            tracemalloc.stop()
    report(name, "traced", before, after)
    assert after - before < TRACED_BUDGET
    assert reference_counts(objects) == counts


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_soak_keeps_resident_memory(path):
    if sanitized():
        pytest.skip("the sanitizer's quarantine holds freed memory on purpose")
    name, _, call = path
    with stderr_discarded():
        before = resident_bytes()
        repeat(call, SOAK_CALLS)
        after = resident_bytes()
    report(name, "resident", before, after)
    assert after - before < RSS_BUDGET
