"""The compiled kernels, whichever instruction-set target this CPU runs,
agree bit for bit with the plain-Python kernels at sizes around every lane
width and unroll block, where vector blocks meet their tails: every axis
that a routine's lanes run along takes each size at once, the other extents
those of the routine's lane-tail calls.

(Each target against the scalar one is tested in tests/cpp/test_targets.cpp.)
"""
import numpy as np
import pytest

import fitkern
from calls import ROUTINES, TABLE, random_call, sizes_for
from checks import assert_bitwise

SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 31, 33]


def cases(routine):
    """(id, extents) of the lane axes; where there are several, each one also
    empty while the others hold 3."""
    lanes = TABLE[routine].lanes
    each = [("-".join(f"{a}{n}" for a in lanes), {a: n for a in lanes}) for n in SIZES]
    if len(lanes) > 1:
        each += [(f"{a}0", {b: 0 if b == a else 3 for b in lanes}) for a in lanes]
    return each


def tail_call(routine, rng, extents):
    return random_call(routine, rng, **{**sizes_for(routine, "tails"), **extents})


CASES = [(r, extents) for r in ROUTINES for _, extents in cases(r)]


@pytest.mark.parametrize("routine, extents", CASES,
                         ids=[f"{r}-{i}" for r in ROUTINES for i, _ in cases(r)])
def test_tails(routine, extents, rng):
    args = tail_call(routine, rng, extents)
    assert_bitwise(getattr(fitkern, routine)(**args), TABLE[routine].reference(**args))


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("routine", ROUTINES)
def test_tails_leave_no_flag_for_numpy(routine, n, rng):
    """NumPy reads the floating-point flags after each of its loops, here one
    over objects whose function calls the routine: a flag that the call left
    raised is a FloatingPointError under errstate(all="raise"). The call's
    own arithmetic raises none, but lanes past the end of a partial vector
    would, holding zeros (calls.Routine.zero_in_dead_lanes)."""
    row = TABLE[routine]
    args = row.zero_in_dead_lanes(tail_call(routine, rng, {a: n for a in row.lanes}))
    call = np.frompyfunc(lambda _: getattr(fitkern, routine)(**args), 1, 1)
    with np.errstate(all="raise"):
        result = call(np.zeros(1, dtype=object))[0]
    assert_bitwise(result, row.reference(**args))
