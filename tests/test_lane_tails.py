"""The compiled kernels, whichever instruction-set target this CPU runs,
agree bit for bit with the plain-Python kernels at sizes around every lane
width and unroll block, where vector blocks meet their tails.

(Each target against the scalar one is tested in tests/cpp/test_targets.cpp.)
"""
import numpy as np
import pytest

import fitkern
import reference
from calls import random_call
from checks import assert_bitwise

SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 31, 33]


@pytest.mark.parametrize("nom", SIZES)
def test_matsum_tails(nom, rng):
    args = random_call("matsum", rng, nom=nom, nx=5)
    assert_bitwise(fitkern.matsum(**args), reference.matsum(**args))


@pytest.mark.parametrize("nom", SIZES)
def test_kramskron_tails(nom, rng):
    args = random_call("kramskron", rng, nom=nom, nx=5)
    assert_bitwise(fitkern.kramskron(**args), reference.kramskron(**args))


@pytest.mark.parametrize("nom, nds", [(n, n) for n in SIZES] + [(0, 3), (3, 0)])
def test_chi2_tails(nom, nds, rng):
    args = random_call("chi2", rng, nom=nom, nds=nds, nal=6, nvary=4, nfix=3)
    assert_bitwise(fitkern.chi2(**args), reference.chi2(**args))


def call_with_zero_in_dead_lanes(routine, rng, n):
    """A call whose arithmetic raises no floating-point flag, but whose lanes
    past the end of a partial vector would, holding zeros: matsum with a pole
    at zero, kramskron with a grid point at zero (divisors X*X + w*w and
    om - y that a zero frequency makes zero), chi2 whose misfit terms would
    divide 0 by 0."""
    if routine == "chi2":
        return random_call("chi2", rng, nom=n, nds=n, nal=6, nvary=4, nfix=3)
    args = random_call(routine, rng, nom=n, nx=5)
    args["x0"][0] = -args["en"]
    return args


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("routine", ["matsum", "kramskron", "chi2"])
def test_tails_leave_no_flag_for_numpy(routine, n, rng):
    """NumPy reads the floating-point flags after each of its loops, here one
    over objects whose function calls the routine: a flag that the call left
    raised is a FloatingPointError under errstate(all="raise")."""
    args = call_with_zero_in_dead_lanes(routine, rng, n)
    call = np.frompyfunc(lambda _: getattr(fitkern, routine)(**args), 1, 1)
    with np.errstate(all="raise"):
        result = call(np.zeros(1, dtype=object))[0]
    assert_bitwise(result, getattr(reference, routine)(**args))
