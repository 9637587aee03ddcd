"""The compiled kernels, whichever instruction-set target this CPU runs,
agree bit for bit with the plain-Python kernels at sizes around every lane
width and unroll block, where vector blocks meet their tails.

(Each target against the scalar one is tested in tests/cpp/test_targets.cpp.)
"""
import numpy as np
import pytest

import fitkern
import reference

SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33]


def same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return got.shape == want.shape and got.tobytes() == want.tobytes()


@pytest.mark.parametrize("nom", SIZES)
def test_matsum_tails(nom, rng):
    nx = 5
    args = (rng.normal(), rng.normal(size=nom), rng.normal(size=nx), rng.random(nx), rng.normal(size=nx))
    gr, gi = fitkern.matsum(*args)
    want_gr, want_gi = reference.matsum(*args)
    assert same_bits(gr, want_gr) and same_bits(gi, want_gi)


@pytest.mark.parametrize("nom", SIZES)
def test_kramskron_tails(nom, rng):
    nx = 5
    args = (rng.normal(size=nom), rng.normal(size=nom), rng.normal(size=nx), np.sort(rng.normal(size=nx)),
            rng.random(nx), rng.normal())
    assert same_bits(fitkern.kramskron(*args), reference.kramskron(*args))


@pytest.mark.parametrize("nom, nds", [(n, n) for n in SIZES] + [(0, 3), (3, 0)])
def test_chi2_tails(nom, nds, rng):
    nal, nvary, nfix = 6, 4, 3
    args = (rng.normal(size=nvary), rng.integers(1, nal + 1, nvary) + 0.5, rng.normal(size=nfix),
            rng.integers(1, nal + 1, nfix) + 0.25, rng.random((nom, 4)) + 0.5,
            rng.normal(size=(nal, nom)), rng.normal(size=(nal, nom)), rng.normal(size=(nal, nds)),
            rng.normal(size=nds), rng.random(nds) + 0.5)
    assert same_bits(fitkern.chi2(*args), reference.chi2(*args))
