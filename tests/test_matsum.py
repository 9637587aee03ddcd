"""fitkern.matsum: the pole sum on the imaginary axis, its results and matsum_.

What every routine's wrapper promises is tested in test_contract.py."""
import ctypes
from fractions import Fraction

import numpy as np
import pytest

import fitkern
import reference
from calls import random_call
from checks import assert_bitwise, bits, int_ref, kernel, ptr


# ---- values ---------------------------------------------------------------

def test_one_pole_is_one_over_2i_minus_1():
    gr, gi = fitkern.matsum(0.0, [2.0], [1.0], [1.0], [1.0])
    assert gr.tolist() == [-0.2]
    assert gi.tolist() == [-0.4]


def test_empty_grid_gives_positive_zeros():
    gr, gi = fitkern.matsum(1.5, [1.0, -2.0, 0.0, -0.0], [], [], [])
    for out in (gr, gi):
        assert out.tolist() == [0.0] * 4
        assert not np.signbit(out).any()


def test_zero_divisor_spoils_only_its_own_point():
    en, x0, dh = 0.5, [0.3, -0.5, 1.0], [1.0, 2.0, 0.5]
    others = [1.0, 2.0]
    for wb in ([1.0, 1.0, 1.0], [1.0, 0.0, 1.0]):  # wb(j) = 0 at the pole as well
        gr, gi = fitkern.matsum(en, [1.0, 0.0, 2.0], x0, dh, wb)
        assert np.isnan(gr[1]) and np.isnan(gi[1])
        ref_gr, ref_gi = fitkern.matsum(en, others, x0, dh, wb)
        assert_bitwise(gr[[0, 2]], ref_gr)
        assert_bitwise(gi[[0, 2]], ref_gi)


def test_zero_frequency_without_pole_at_zero():
    en, x0, dh, wb = 0.25, [0.5, -1.0, 2.0], [1.0, 0.5, 2.0], [1.0, 3.0, -1.0]
    gr, gi = fitkern.matsum(en, [0.0], x0, dh, wb)
    expect = 0.0
    for xj, dj, bj in zip(x0, dh, wb):
        x = en + xj
        expect = expect + (x * (bj / (x * x))) * dj
    assert gr.tolist() == [0.0 - expect]
    assert gi.tolist() == [0.0] and not np.signbit(gi[0])


def test_sign_of_iom_flips_gi_only(rng):
    iom = np.array([0.0, 0.7, 3.0, 1e-3, -2.5])
    x0, dh, wb = rng.normal(size=9), rng.uniform(0.1, 1, 9), rng.normal(size=9)
    gr_p, gi_p = fitkern.matsum(0.3, iom, x0, dh, wb)
    gr_n, gi_n = fitkern.matsum(0.3, np.negative(iom), x0, dh, wb)
    np.testing.assert_array_equal(bits(gr_n), bits(gr_p))
    np.testing.assert_array_equal(bits(gi_n[1:]), bits(-gi_p[1:]))
    # the zero frequency, given as +0.0 and as -0.0, gives +0.0 both times
    assert gi_p[0] == 0.0 and gi_n[0] == 0.0
    assert not np.signbit(gi_p[0]) and not np.signbit(gi_n[0])


@pytest.mark.parametrize("nom,nx", [(1, 1), (3, 7), (17, 2), (8, 33), (5, 0)])
def test_matches_reference_bitwise(rng, nom, nx):
    args = random_call("matsum", rng, nom=nom, nx=nx)
    assert_bitwise(fitkern.matsum(**args), reference.matsum(**args))


@pytest.mark.parametrize(
    "en,iom,x0,dh,wb",
    [
        pytest.param(0.0, [1e-200, 0.0], [1e-200, 1e-200], [1.0, 1.0], [1.0, 0.0], id="underflow"),
        pytest.param(0.0, [1e200, 1.0], [1e200, 2.0], [1.0, 1.0], [1.0, 1.0], id="overflow"),
        pytest.param(1.0, [1.0, np.nan], [np.inf, 0.5], [1.0, 1.0], [1.0, 1.0], id="inf-nan"),
    ],
)
def test_special_values_follow_ieee(en, iom, x0, dh, wb):
    gr, gi = fitkern.matsum(en, iom, x0, dh, wb)
    ref_gr, ref_gi = reference.matsum(en, iom, x0, dh, wb)
    assert_bitwise(gr, ref_gr)
    assert_bitwise(gi, ref_gi)


def fma(a, b, c):
    """a*b + c rounded once, as a fused multiply-add would give it."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def test_denominator_is_not_fused():
    # X*X = 1 + 2**-29 + 2**-60 exactly, and w*w = 32761 * 2**-68 just under
    # half an ulp of 1: rounded separately the sum stays at 1 + 2**-29, fused
    # the 2**-60 tips it one ulp up.
    x, w = 1.0 + 2.0**-30, 181 * 2.0**-34
    w2 = w * w
    separate, fused = x * x + w2, fma(x, x, w2)
    assert separate != fused
    gr, gi = fitkern.matsum(0.0, [w], [x], [1.0], [1.0])
    for out, factor in ((gr, x), (gi, w)):
        assert out[0] == 0.0 - (factor * (1.0 / separate)) * 1.0
        assert out[0] != 0.0 - (factor * (1.0 / fused)) * 1.0


# ---- the results ----------------------------------------------------------

def test_results_are_new_float64_vectors(rng):
    inputs = [rng.normal(size=n) for n in (4, 6, 6, 6)]
    result = fitkern.matsum(0.5, *inputs)
    assert type(result) is tuple and len(result) == 2
    gr, gi = result
    assert gr is not gi
    for out in (gr, gi):
        assert out.dtype == np.float64 and out.shape == (4,)
        assert out.flags.c_contiguous and out.flags.f_contiguous
        assert out.flags.owndata and out.base is None and out.flags.writeable
        assert all(out is not a and not np.shares_memory(out, a) for a in inputs)
    assert not np.shares_memory(gr, gi)


# ---- the exported kernel --------------------------------------------------

def test_kernel_reads_no_grid_when_nx_is_zero():
    gr, gi, iom, en = np.full(2, 7.0), np.full(2, 7.0), np.array([1.0, 2.0]), ctypes.c_double(1.0)
    kernel("matsum")(ptr(gr), ptr(gi), ctypes.byref(en), ptr(iom), None, None, None,
                     int_ref(2), int_ref(0))
    assert gr.tolist() == [0.0, 0.0] and not np.signbit(gr).any()
    assert gi.tolist() == [0.0, 0.0] and not np.signbit(gi).any()
