"""Calls from several threads at once give exactly the serial results.

The routines hold the interpreter lock for the whole call and keep no state,
so interleaving calls from threads must change nothing: every result bit for
bit, every exception with its class and message, and every line that the
extent test writes to stderr whole.
"""
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import fitkern
from calls import ROUTINES, TABLE, lengthened, random_call, too_long
from interpreter_lock import child_environment, free_threaded_only

# Threads switched every microsecond and races that must meet within a few
# seconds: alone, not beside other workers' tests.
pytestmark = pytest.mark.serial

THREADS = 8


def valid_call(routine, rng):
    """A random call of the routine, every extent drawn from 1 to its largest."""
    row = TABLE[routine]
    names = sorted({v for axes in row.extents.values() for v in axes if isinstance(v, str)})
    drawn = rng.integers(1, row.largest, size=len(names))
    return random_call(routine, rng, **{n: int(v) for n, v in zip(names, drawn)})


def makers(routine):
    """Each routine's valid call, the same with an argument too long
    (fitkern.error and a line on stderr), with its hidden outputs refused for
    want of an extent (ValueError), and refused by each of its own checks."""
    row = TABLE[routine]
    each = [lambda rng: valid_call(routine, rng),
            lambda rng: lengthened(valid_call(routine, rng), too_long(routine))]
    if row.hidden:
        var = row.extents[next(iter(row.hidden))][0]
        carrier = next(n for n in row.conversion_order
                       if n not in row.hidden and var in row.extents[n])
        each.append(lambda rng: {**valid_call(routine, rng), carrier: np.empty(0)})
    each += [lambda rng, change=r.change: change(valid_call(routine, rng)) for r in row.refusals]
    return [(routine, make) for make in each]


MAKERS = [maker for routine in ROUTINES for maker in makers(routine)]
ROUNDS = 24
CALLS = ROUNDS * len(MAKERS)


def outcome(call):
    """The call's result as bytes, or its exception as class and message."""
    routine, kwargs = call
    try:
        result = getattr(fitkern, routine)(**kwargs)
    except Exception as e:  # noqa: BLE001 - compared as class and message
        return type(e), str(e)
    parts = result if isinstance(result, tuple) else (result,)
    return tuple(np.asarray(p).dtype.str + ":" + np.asarray(p).tobytes().hex() for p in parts)


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_give_the_serial_results(rng, capfd, fast_switching):
    calls = [(MAKERS[i % len(MAKERS)][0], MAKERS[i % len(MAKERS)][1](rng)) for i in range(CALLS)]
    capfd.readouterr()
    serial = [outcome(c) for c in calls]
    serial_lines = capfd.readouterr().err.splitlines()
    assert len(serial_lines) == ROUNDS * len(ROUTINES)  # one per argument too long

    results = [None] * THREADS
    start = threading.Barrier(THREADS)

    def worker(t):
        order = np.random.default_rng(t).permutation(CALLS)  # each thread its own order
        got = [None] * CALLS
        start.wait()
        for i in order:
            got[i] = outcome(calls[i])
        results[t] = got

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    for t, got in enumerate(results):
        differing = [i for i in range(CALLS) if got[i] != serial[i]]
        assert not differing, f"thread {t}: calls {differing[:5]} differ from the serial run"
    lines = capfd.readouterr().err.splitlines()
    assert sorted(lines) == sorted(serial_lines * THREADS)
    assert all(re.fullmatch(r"0-th dimension must be fixed to \d+ but got \d+", s) for s in lines)


# Another thread rewrites the basis indices while chi2 runs: NumPy's ufuncs
# write their output without the interpreter lock. Whatever the values seen,
# the kernel must read only indices that were checked. Run in a child
# process, so that a bad read ends it and not the test run.
RACE = """
import threading, time
import numpy as np
import fitkern

nvary, nal, nom = 4096, 4, 64
rng = np.random.default_rng(1)
vary = np.ones(nvary)
valid, far = np.ones(nvary), np.full(nvary, 2.0e9)  # far: rows ~2^31 away
args = dict(gweigh=rng.normal(size=nvary), vary=vary, gwfix=np.ones(1), fixed=np.ones(1),
            sqmc=np.asfortranarray(np.ones((nom, 4))),
            ifunr=np.asfortranarray(rng.normal(size=(nal, nom))),
            ifuni=np.asfortranarray(rng.normal(size=(nal, nom))),
            ders=np.asfortranarray(rng.normal(size=(nal, 3))),
            expand=np.ones(3), expand_sig=np.ones(3))
stop = threading.Event()

def writer():
    while not stop.is_set():
        np.multiply(far, 1.0, out=vary)
        np.multiply(valid, 1.0, out=vary)

thread = threading.Thread(target=writer)
thread.start()
calls = refused = 0
deadline = time.monotonic() + SECONDS
while time.monotonic() < deadline:
    try:
        fitkern.chi2(**args)
    except IndexError:
        refused += 1
    calls += 1
stop.set()
thread.join()
print("survived", calls, refused)
"""


# On a free-threaded build also with the GIL forced off, where any two
# threads run at once.
@pytest.mark.parametrize("gil_forced_off", [False, pytest.param(True, marks=free_threaded_only)],
                         ids=["gil", "gil-forced-off"])
def test_basis_indices_rewritten_by_another_thread(gil_forced_off):
    done = subprocess.run([sys.executable, "-c", RACE.replace("SECONDS", "3.0")],
                          env=child_environment(gil_forced_off), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr)
    word, calls, refused = done.stdout.split()
    # The writer did race the calls: some saw far indices and were refused.
    assert word == "survived" and int(refused) > 0, done.stdout
