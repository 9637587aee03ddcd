"""A call never runs its kernel over an array that was resized after it was bound.

Between an array's conversion and the kernel, code of the caller's runs: a
later argument's __array__, __len__ or __float__. If the caller holds no
reference of its own, NumPy's resize check lets that code resize an array the
call is about to use; with refcheck=False it lets any resize through. Every
array argument of every routine is changed so from every later argument's
hook, with the array reaching the call in each way one can: the array itself,
an ndarray subclass, through __array__, through __array_interface__, through a
memoryview, and as a view whose base is the array resized. A call either
refuses the changed argument with its usual conversion error, or, where the
resize was refused (or the call works on a copy of its own), gives the bits
of the same call without the hook.

The cases of one routine and one way in share a child process; each case
announces itself before it runs, so that a child that dies names the case it
died in.
"""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from calls import CONVERSION_ORDER, EXTENTS, HIDDEN, ROUTINES, SCALARS, SIZES

# Ways an array reaches the call, and which of them the call may copy: an
# __array_interface__ exporter hands over a bare address, whose owner the
# call cannot watch, so the call reads a copy of its own.
WAYS = ("array", "subclass", "__array__", "__array_interface__", "memoryview", "view")
COPIED_WAYS = ("__array_interface__",)

# A victim of this many elements takes more than the allocator's threshold
# for a mapping of its own, so that a read of its old extent after a shrink
# leaves mapped memory.
VICTIM_ELEMENTS = 20_000


def arrays(routine):
    return [n for n in CONVERSION_ORDER[routine]
            if n not in HIDDEN[routine] and n not in SCALARS[routine]]


def hooks_after(routine, victim):
    """(argument, hook) for every argument converted after `victim`."""
    order = CONVERSION_ORDER[routine]
    later = [n for n in order[order.index(victim) + 1:] if n not in HIDDEN[routine]]
    return [(n, hook) for n in later
            for hook in (("__float__",) if n in SCALARS[routine] else ("__array__", "__len__"))]


def victim_sizes(routine, victim):
    """Exact-call extents, but with the victim's first dimension variable
    large enough that the victim holds VICTIM_ELEMENTS or more."""
    sizes = dict(SIZES[routine])
    axes = EXTENTS[routine][victim]
    first = next(a for a in axes if isinstance(a, str))
    others = 1
    for a in axes:
        if a != first:
            others *= a if isinstance(a, int) else sizes[a]
    sizes[first] = -(-VICTIM_ELEMENTS // others)
    return sizes


def cases(routine):
    return [dict(victim=v, hooked=h, hook=k, change=c, refcheck=r)
            for v in arrays(routine) for h, k in hooks_after(routine, v)
            for c in ("shrink", "grow") for r in (True, False)]


CHILD = """
import json, sys
import numpy as np
import fitkern
sys.path.insert(0, {tests!r})
from calls import SIGNATURE, conversion_message, random_call

ROUTINE, WAY = {routine!r}, {way!r}
CASES, SIZES = {cases!r}, {sizes!r}
routine = getattr(fitkern, ROUTINE)
names = SIGNATURE[ROUTINE]

def run(given):
    try:
        result = routine(*given)
    except Exception as e:
        return ["refused", type(e).__name__, str(e)]
    parts = result if isinstance(result, tuple) else (result,)
    return ["computed"] + [np.asarray(p).tobytes().hex() for p in parts]

class Sub(np.ndarray):
    pass

class Gives:
    def __init__(self, box):
        self.box = box
    def __array__(self, dtype=None, copy=None):
        return self.box[0]

class Exports:
    # A well-behaved exporter: it keeps the array whose address it hands out.
    def __init__(self, array):
        self.array = array
    @property
    def __array_interface__(self):
        return self.array.__array_interface__

def reach(values):
    # (what the call is given, a box holding what the hook resizes)
    a = np.array(values, order="F")
    if WAY == "array":
        return a, [a]
    if WAY == "subclass":
        owner = Sub(a.shape, order="F")  # owns its buffer, as a view would not
        owner[...] = a
        return owner, [owner]
    if WAY == "__array__":
        box = [a]
        return Gives(box), box
    if WAY == "__array_interface__":
        return Exports(a), [a]
    if WAY == "memoryview":
        return memoryview(a), [a]
    base = np.empty(a.size + 1)
    view = base[1:].reshape(a.shape, order="F")
    view[...] = a
    return view, [base]

class Change:
    outcome = "not-run"
    def __init__(self, box, change, refcheck):
        self.box, self.change, self.refcheck = box, change, refcheck
    def __call__(self):
        if self.outcome != "not-run":
            return
        target = self.box.pop()  # the box's reference goes
        size = 1 if self.change == "shrink" else 3 * target.size + 7
        try:
            target.resize(size, refcheck=self.refcheck)
            self.outcome = "resized"
        except ValueError:
            self.outcome = "resize-refused"

def hooked_object(hook, values, change):
    class ByArray:
        def __array__(self, dtype=None, copy=None):
            change()
            return values
    class BySequence:
        def __len__(self):
            change()
            return len(values)
        def __getitem__(self, i):
            return values[i]
    class ByFloat:
        def __float__(self):
            change()
            return float(values)
    return dict(__array__=ByArray, __len__=BySequence, __float__=ByFloat)[hook]()

for case in CASES:
    victim = case["victim"]
    args = random_call(ROUTINE, np.random.default_rng(3), **SIZES[victim])
    expected = run(tuple(args[n] for n in names))
    given, box = reach(args[victim])
    change = Change(box, case["change"], case["refcheck"])
    hooked = hooked_object(case["hook"], args[case["hooked"]], change)
    call = tuple(given if n == victim else hooked if n == case["hooked"] else args[n]
                 for n in names)
    del given, box
    print(json.dumps(dict(case, start=True)), flush=True)
    got = run(call)
    verdict = ("same" if got == expected
               else "refused" if got == ["refused", "error", conversion_message(ROUTINE, victim)]
               else "other: " + " ".join(got)[:200])
    print(json.dumps(dict(case, outcome=change.outcome, verdict=verdict)), flush=True)
"""


def run_cases(routine, way):
    table = cases(routine)
    sizes = {v: victim_sizes(routine, v) for v in arrays(routine)}
    script = CHILD.format(tests=str(Path(__file__).parent), routine=routine, way=way,
                          cases=table, sizes=sizes)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=600)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    finished = [line for line in lines if "verdict" in line]
    if done.returncode != 0:
        started = [line for line in lines if "start" in line]
        dead_in = started[-1] if len(started) > len(finished) else None
        pytest.fail(f"child ended with {done.returncode} in case {dead_in}: "
                    f"{done.stderr[-2000:]}")
    assert len(finished) == len(table)
    return finished


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("routine", ROUTINES)
def test_an_array_changed_before_the_kernel_is_refused(routine, way):
    wrong = []
    for case in run_cases(routine, way):
        outcome, verdict = case.pop("outcome"), case.pop("verdict")
        if outcome == "resize-refused":
            allowed = ("same",)
        elif outcome == "resized":
            allowed = ("refused", "same") if way in COPIED_WAYS else ("refused",)
        else:  # the hook must have run, or the case proves nothing
            allowed = ()
        if verdict not in allowed:
            wrong.append((case, outcome, verdict))
    assert not wrong, wrong[:5]
