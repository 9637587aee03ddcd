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
from calls import random_call
from interpreter_lock import child_environment, free_threaded_only

THREADS = 8
CALLS = 240


def sizes(rng, *names, high):
    return {n: int(v) for n, v in zip(names, rng.integers(1, high, size=len(names)))}


def chi2_call(rng, bad_index=False):
    args = random_call("chi2", rng, **sizes(rng, "nvary", "nfix", "nom", "nal", "nds", high=12))
    if bad_index:
        args["vary"][-1] = args["ifunr"].shape[0] + 1.0
    return "chi2", args


def matsum_call(rng, wrong_length=False):
    args = random_call("matsum", rng, **sizes(rng, "nom", "nx", high=40))
    if wrong_length:
        args["dh"] = np.append(args["dh"], [0.5, 0.5])
    return "matsum", args


def kramskron_call(rng, no_frequencies=False):
    args = random_call("kramskron", rng, **sizes(rng, "nom", "nx", high=40))
    if no_frequencies:
        args["om"] = np.empty(0)
    return "kramskron", args


MAKERS = [chi2_call, matsum_call, kramskron_call,
          lambda rng: chi2_call(rng, bad_index=True),      # IndexError
          lambda rng: matsum_call(rng, wrong_length=True),  # fitkern.error and a line
          lambda rng: kramskron_call(rng, no_frequencies=True)]  # ValueError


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
    calls = [MAKERS[i % len(MAKERS)](rng) for i in range(CALLS)]
    capfd.readouterr()
    serial = [outcome(c) for c in calls]
    serial_lines = capfd.readouterr().err.splitlines()
    assert len(serial_lines) == CALLS // len(MAKERS)  # one per refused dh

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
