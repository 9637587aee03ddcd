"""The compiled kernels, whichever instruction-set target this CPU runs,
agree bit for bit with the plain-Python kernels at sizes around every lane
width and unroll block, where vector blocks meet their tails.

(Each target against the scalar one is tested in tests/cpp/test_targets.cpp.)
"""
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
