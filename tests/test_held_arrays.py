"""Arrays a call uses stay the size they were bound at until the call returns.

A call binds its extents from each array when it converts it, and its kernel
reads the data only after every argument is converted. Code of the caller's
can run in between: a later argument's __array__, __len__ or __getitem__, or
another thread while NumPy copies a later argument with the lock released.
If it could resize an earlier array, the kernel would read past the new,
smaller buffer. Each case runs in a child process, so that a bad read ends
the child and not the test run.

The arguments are passed from a tuple (`routine(*ARGS)`), so that the tuple
is their only holder besides the call: that is when NumPy's resize check
would let a resize through if the call held no reference of its own.
"""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from calls import CONVERSION_ORDER, EXTENTS, HIDDEN, ROUTINES, SCALARS, sizes_for

CHILD_SETUP = """
import sys
import numpy as np
import fitkern
sys.path.insert(0, {tests!r})
from calls import SIGNATURE, random_call

ROUTINE = {routine!r}
args = random_call(ROUTINE, np.random.default_rng(5), **{sizes!r})
routine = getattr(fitkern, ROUTINE)

def run(args_tuple):
    try:
        result = routine(*args_tuple)
    except Exception as e:
        return "refused", type(e).__name__, str(e)
    parts = result if isinstance(result, tuple) else (result,)
    return ("computed",) + tuple(np.asarray(p).tobytes() for p in parts)
"""


def run_child(routine, body, timeout=300):
    setup = CHILD_SETUP.format(tests=str(Path(__file__).parent), routine=routine,
                               sizes=sizes_for(routine, "big"))
    done = subprocess.run([sys.executable, "-c", setup + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return done.stdout.split()


def arrays_before(routine, name):
    """The caller's arrays that the call converts before `name`."""
    order = CONVERSION_ORDER[routine]
    return [a for a in order[:order.index(name)]
            if a not in HIDDEN[routine] and a not in SCALARS[routine]]


# (routine, the argument whose hook resizes, the hook, what it resizes) for
# every routine: the last argument converted, through __array__ and through
# the sequence protocol NumPy walks; an earlier array itself, or the array
# whose buffer it views when the view is that array's only holder.
HOOKED = [(r, CONVERSION_ORDER[r][-1], hook, target) for r in ROUTINES
          for hook in ("__array__", "sequence") for target in ("array", "base")]


@pytest.mark.parametrize("routine, hooked, hook, target", HOOKED,
                         ids=[f"{r}-{h}-{t}" for r, _, h, t in HOOKED])
def test_resize_from_a_later_argument_is_refused(routine, hooked, hook, target):
    victims = arrays_before(routine, hooked)
    body = f"""
    VICTIMS, HOOKED = {victims!r}, {hooked!r}
    names = SIGNATURE[ROUTINE]
    expected = run(tuple(args[n] for n in names))

    def fresh(a):
        # A copy of a, used in place, or a view of a longer array that only
        # the view refers to.
        if {target!r} == "array":
            return a.copy(order="F")
        view = np.empty(a.size + 1)[1:].reshape(a.shape, order="F")
        view[...] = a
        return view

    def resized(a):
        return a if {target!r} == "array" else a.base

    class Resizer:
        # Stands for the hooked argument; resizes the victim when converted.
        def __init__(self, values):
            self.values = values
            self.outcome = "not-converted"
        def shrink(self):
            try:
                resized(ARGS[names.index(VICTIM)]).resize(1)
                self.outcome = "resized"
            except ValueError:
                self.outcome = "resize-refused"

    class ByArray(Resizer):
        def __array__(self, dtype=None, copy=None):
            self.shrink()
            return self.values

    class BySequence(Resizer):
        def __len__(self):
            self.shrink()
            return len(self.values)
        def __getitem__(self, i):
            return self.values[i]

    kind = ByArray if {hook!r} == "__array__" else BySequence
    for VICTIM in VICTIMS:
        given = dict(args, **{{VICTIM: fresh(args[VICTIM])}})
        hooked = kind(given[HOOKED].tolist() if kind is BySequence else given[HOOKED])
        ARGS = tuple(hooked if n == HOOKED else given[n] for n in names)
        del given  # the tuple alone holds the victim
        got = run(ARGS)
        print(VICTIM, hooked.outcome, got == expected)
    """
    lines = run_child(routine, body)
    outcomes = dict(zip(lines[0::3], zip(lines[1::3], lines[2::3])))
    assert set(outcomes) == set(victims)
    assert all(o == ("resize-refused", "True") for o in outcomes.values()), outcomes


@pytest.mark.parametrize("routine", [r for r in ROUTINES if SCALARS[r]])
def test_resize_from_the_scalar_comes_before_any_binding(routine):
    """The scalar is converted before every array, so a resize from its
    __float__ goes through, and the call binds the new shape throughout: it
    gives what the same call gives with the array resized beforehand."""
    victims = arrays_before(routine, CONVERSION_ORDER[routine][-1])
    body = f"""
    names = SIGNATURE[ROUTINE]
    class ResizingScalar:
        resized = False
        def __float__(self):
            try:
                ARGS[names.index(VICTIM)].resize(1)
                self.resized = True
            except ValueError:  # some NumPy releases refuse whatever the call does
                pass
            return 0.25
    for VICTIM in {victims!r}:
        given = dict(args, **{{VICTIM: args[VICTIM].copy()}})
        scalar = ResizingScalar()
        ARGS = tuple(scalar if n == "en" else given[n] for n in names)
        del given  # the tuple alone holds the victim
        got = run(ARGS)
        after = dict(args, en=0.25)
        if scalar.resized:
            after[VICTIM] = np.resize(args[VICTIM], 1)
        print(VICTIM, got == run(tuple(after[n] for n in names)))
    """
    lines = run_child(routine, body)
    assert lines[1::2] == ["True"] * len(victims), lines


def raced(routine):
    """(the first vector converted, the last array converted): another
    thread resizes the first while the last one's conversion waits."""
    order = [a for a in CONVERSION_ORDER[routine]
             if a not in HIDDEN[routine] and a not in SCALARS[routine]]
    vectors = [a for a in order if len(EXTENTS[routine][a]) == 1]
    return vectors[0], order[-1]


@pytest.mark.parametrize("routine", ROUTINES)
def test_resize_from_another_thread_while_a_call_holds_the_array(routine):
    """Another thread tries to resize an array used in place, once while a
    call holds it (a later argument's __array__ hands over to the thread
    and waits for its attempt) and once between calls. A handshake decides
    the order, not the scheduler: the attempt during the call is refused,
    the one between calls goes through, and every call gives the plain
    result."""
    victim, hooked = raced(routine)
    body = f"""
    import threading
    probe = (np.ones(4),)
    try:
        probe[0].resize(2)
    except ValueError:
        print("unresizable")
        raise SystemExit
    names = SIGNATURE[ROUTINE]
    VICTIM, HOOKED = {victim!r}, {hooked!r}
    at = names.index(VICTIM)
    given = dict(args, **{{VICTIM: args[VICTIM].copy()}})
    expected = run(tuple(given[n] for n in names))
    attempt, attempted = threading.Event(), threading.Event()
    attempts = []

    def resizer():
        while attempt.wait(60) and attempts[-1:] != ["stop"]:
            attempt.clear()
            try:
                ARGS[at].resize(1)
            except ValueError:
                attempts.append("refused")
            else:
                attempts.append("resized")
                ARGS[at].resize(args[VICTIM].size)
                ARGS[at][:] = args[VICTIM]
            attempted.set()

    def resize_elsewhere():
        attempt.set()
        assert attempted.wait(60), "the other thread made no attempt"
        attempted.clear()

    class HandsOver:
        def __array__(self, dtype=None, copy=None):
            resize_elsewhere()
            return args[HOOKED]

    ARGS = tuple(HandsOver() if n == HOOKED else given[n] for n in names)
    del given  # the tuple alone holds the victim
    thread = threading.Thread(target=resizer)
    thread.start()
    same = []
    for _ in range(3):
        same.append(run(ARGS) == expected)
        resize_elsewhere()
    attempts.append("stop")
    attempt.set()
    thread.join()
    print(" ".join(attempts[:-1]), all(same))
    """
    lines = run_child(routine, body)
    if lines == ["unresizable"]:
        pytest.skip("this NumPy refuses to resize an array that a tuple holds, call or not")
    assert lines == ["refused", "resized"] * 3 + ["True"], lines
