"""fitkern.kramskron: the principal-value transform and its result.

What every routine's wrapper promises, and kramskron_ called directly, are
tested in test_contract.py."""
import math
from fractions import Fraction

import numpy as np
import pytest

import fitkern
import reference
from calls import random_call
from checks import assert_bitwise, bits

# The kernel's pi: the single-precision 3.14159 widened, not math.pi.
PI = float(np.float32(3.14159))


# ---- values ---------------------------------------------------------------

def test_constant_function_on_unit_interval():
    frc = fitkern.kramskron([2.0], [1.0], [1.0, 1.0], [0.0, 1.0], [0.5, 0.5], 0.0)
    assert frc.shape == (1,)
    assert frc[0].real == math.log(2.0)
    assert frc[0].real.hex() == "0x1.62e42fefa39efp-1"  # the double nearest ln 2
    assert frc[0].imag == -3.141590118408203
    assert bits(frc.imag)[0] == 0xC00921FA00000000
    assert frc[0].imag != -math.pi


def test_single_grid_point_without_shift():
    frc = fitkern.kramskron([0.5], [0.0], [1.0], [2.0], [1.0], 0.0)
    assert frc[0].real == float(Fraction(-2, 3))
    assert frc[0].imag == 0.0 and not np.signbit(frc[0].imag)


@pytest.mark.parametrize("f", [0.0, -0.0])
def test_zero_function_value_gives_positive_zero_imaginary_part(f):
    frc = fitkern.kramskron([0.3, 1.7], [f, f], [1.0, 2.0, 0.5], [0.0, 1.0, 2.0], [1.0] * 3, 0.25)
    assert frc.imag.tolist() == [0.0, 0.0]
    assert not np.signbit(frc.imag).any()


def test_imaginary_part_uses_the_single_precision_pi():
    frc = fitkern.kramskron([0.3, 0.6], [1.0, -2.0], [1.0], [0.0], [1.0], 0.0)
    assert frc.imag.tolist() == [0.0 - PI, 0.0 - PI * -2.0]
    assert PI == 3.141590118408203125


def test_reversing_om_and_f0_reverses_frc(rng):
    om, f0 = rng.uniform(-1, 4, 9), rng.normal(size=9)
    grid = (rng.normal(size=7), np.sort(rng.uniform(0, 3, 7)), rng.uniform(0.1, 1, 7), 0.2)
    forward = fitkern.kramskron(om, f0, *grid)
    backward = fitkern.kramskron(om[::-1].copy(), f0[::-1].copy(), *grid)
    assert_bitwise(backward, forward[::-1])


@pytest.mark.parametrize("nom,nx", [(1, 1), (4, 2), (9, 7), (3, 33), (16, 5)])
def test_matches_reference_bitwise(rng, nom, nx):
    args = random_call("kramskron", rng, nom=nom, nx=nx)
    assert_bitwise(fitkern.kramskron(**args), reference.kramskron(**args))


@pytest.mark.parametrize(
    "om",
    [
        pytest.param([1.5], id="on-a-grid-point"),           # one term divides by zero
        pytest.param([3.5], id="at-the-upper-end"),          # L is -inf
        pytest.param([0.5], id="at-the-lower-end"),          # L is +inf
        pytest.param([1.5, 0.25, 3.5], id="mixed"),
        pytest.param([np.inf, np.nan], id="inf-nan"),
    ],
)
def test_singular_points_follow_ieee(om):
    # shifted grid: 0.5, 1.5, 2.5, 3.5; wb equals f0 at 1.5, giving 0/0 there
    f0 = [2.0] * len(om)
    args = (om, f0, [1.0, 2.0, 3.0, 1.0], [0.0, 1.0, 2.0, 3.0], [1.0] * 4, 0.5)
    assert_bitwise(fitkern.kramskron(*args), reference.kramskron(*args))


# ---- the result -----------------------------------------------------------

def test_result_is_a_new_complex128_vector(rng):
    inputs = [rng.normal(size=n) for n in (4, 4, 6, 6, 6)]
    frc = fitkern.kramskron(*inputs, 0.5)
    assert type(frc) is np.ndarray  # the array itself, not a tuple holding it
    assert frc.dtype == np.complex128 and frc.shape == (4,)
    assert frc.flags.c_contiguous and frc.flags.f_contiguous
    assert frc.flags.owndata and frc.base is None and frc.flags.writeable
    assert all(frc is not a and not np.shares_memory(frc, a) for a in inputs)
