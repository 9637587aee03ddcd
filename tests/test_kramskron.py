"""fitkern.kramskron: the principal-value transform, its wrapper and kramskron_."""
import ctypes
import itertools
import math
import weakref
from fractions import Fraction

import numpy as np
import pytest

import fitkern
import reference
from checks import ERROR, assert_refused, kernel, ptr, assert_bitwise, bits, numpy_error

# The kernel's pi: the single-precision 3.14159 widened, not math.pi.
PI = float(np.float32(3.14159))
EMPTY_OM = (
    "failed to create intent(cache|hide)|optional array-- must have defined dimensions but got (0,)"
)
EMPTY_GRID = (
    "fitkern.kramskron: the grid `x0' is empty; the transform needs at least one grid point"
)
EN_MSG = "fitkern.kramskron() 6th argument (en) can't be converted to double"


def msg(position, name):
    return (f"failed in converting {position} argument `{name}' of fitkern.kramskron "
            "to C/Fortran array")


def good_args():
    return dict(om=[0.5, 1.5, 2.5], f0=[1.0, 2.0, 0.5], wb=[1.0, 2.0, 3.0, 4.0, 5.0],
                x0=[0.0, 0.7, 1.4, 2.1, 2.8], dhx=[0.7] * 5, en=0.1)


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


def test_keywords_in_any_order_match_positional():
    args = good_args()
    expect = fitkern.kramskron(*args.values())
    for names in itertools.permutations(args):
        assert_bitwise(fitkern.kramskron(**{n: args[n] for n in names}), expect)


@pytest.mark.parametrize("nom,nx", [(1, 1), (4, 2), (9, 7), (3, 33), (16, 5)])
def test_matches_reference_bitwise(rng, nom, nx):
    om, f0 = rng.uniform(-1, 4, nom), rng.normal(size=nom)
    wb, x0, dhx = rng.normal(size=nx), np.sort(rng.uniform(0, 3, nx)), rng.uniform(0.1, 1, nx)
    en = float(rng.normal())
    frc = fitkern.kramskron(om, f0, wb, x0, dhx, en)
    assert_bitwise(frc, reference.kramskron(om, f0, wb, x0, dhx, en))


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


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda a: a.tolist(), id="list"),
        pytest.param(lambda a: a.astype(np.float32), id="float32"),
        pytest.param(lambda a: np.repeat(a, 2)[::2], id="strided"),
        pytest.param(lambda a: a.astype(a.dtype.newbyteorder()), id="byteswapped"),
    ],
)
def test_converted_inputs_give_the_same_result(rng, convert):
    om, f0 = rng.integers(-8, 8, 4) / 4.0 + 0.125, rng.integers(-8, 8, 4) / 4.0
    wb, x0, dhx = (rng.integers(-8, 8, 6) / 4.0 for _ in range(3))
    expect = fitkern.kramskron(om, f0, wb, x0, dhx, 0.25)
    frc = fitkern.kramskron(*(convert(a) for a in (om, f0, wb, x0, dhx)), 0.25)
    assert_bitwise(frc, expect)


# ---- the result and the caller's arrays -----------------------------------

def test_result_is_a_new_complex128_vector(rng):
    inputs = [rng.normal(size=n) for n in (4, 4, 6, 6, 6)]
    frc = fitkern.kramskron(*inputs, 0.5)
    assert type(frc) is np.ndarray  # the array itself, not a tuple holding it
    assert frc.dtype == np.complex128 and frc.shape == (4,)
    assert frc.flags.c_contiguous and frc.flags.f_contiguous
    assert frc.flags.owndata and frc.base is None and frc.flags.writeable
    assert all(frc is not a and not np.shares_memory(frc, a) for a in inputs)
    watcher = weakref.ref(frc)
    del frc  # built without an extra reference: nothing else keeps it
    assert watcher() is None


@pytest.mark.parametrize("fails", [False, True], ids=["success", "refused"])
def test_caller_arrays_are_never_written(rng, fails):
    om, f0 = rng.normal(size=4), rng.normal(size=3 if fails else 4)
    wb, x0, dhx = rng.normal(size=6), rng.normal(size=6), rng.normal(size=6)
    f0[0] = -0.0
    x0[2] = np.nan
    arrays = (om, f0, wb, x0, dhx)
    before = [a.tobytes() for a in arrays]
    if fails:
        with pytest.raises(ERROR):
            fitkern.kramskron(*arrays, 0.5)
    else:
        fitkern.kramskron(*arrays, 0.5)
    assert [a.tobytes() for a in arrays] == before


# ---- refusals -------------------------------------------------------------

# Each case changes some arguments of good_args() (nom 3, nx 5); the first
# failing one in the order en, x0, om, frc, dhx, f0, wb is reported.
REFUSALS = [
    # the scalar, before any array is looked at
    ("en-none", dict(en=None, om="abc", x0=object(), dhx=[1.0, 2.0]), (TypeError, EN_MSG), ""),
    ("en-text", dict(en="abc", om=[]), (ValueError, EN_MSG), ""),
    ("en-bytes", dict(en=b"abc", wb=[1.0, 2.0]), (ValueError, EN_MSG), ""),
    ("en-empty-list", dict(en=[], x0="abc"), (IndexError, EN_MSG), ""),
    # NumPy's own exceptions stand unchanged
    ("x0-numpy", dict(x0="abc", om=object()), numpy_error("abc"), ""),
    ("om-numpy", dict(om=object(), dhx=[1.0, 2.0]), numpy_error(object()), ""),
    ("dhx-numpy", dict(dhx="abc", f0=[1.0, 2.0]), numpy_error("abc"), ""),
    # an empty om fails at the creation of frc
    ("om-empty", dict(om=[], f0=[1.0, 2.0], dhx=[1.0], wb="abc"), (ValueError, EMPTY_OM), ""),
    ("om-empty-grid-empty", dict(om=[], f0=[], wb=[], x0=[], dhx=[]), (ValueError, EMPTY_OM), ""),
    # extent test
    ("dhx-3-of-5", dict(dhx=[1.0, 2.0, 3.0], f0=[1.0, 2.0], wb=[1.0]),
     (ERROR, msg("5th", "dhx")), "0-th dimension must be fixed to 5 but got 3\n"),
    ("dhx-one", dict(dhx=[1.0]), (ERROR, msg("5th", "dhx")),
     "0-th dimension must be fixed to 5 but got 1\n"),
    ("dhx-empty", dict(dhx=np.ones(0)), (ERROR, msg("5th", "dhx")),
     "0-th dimension must be fixed to 5 but got 0\n"),
    ("f0-2-of-3", dict(f0=[1.0, 2.0], wb=[1.0]), (ERROR, msg("2nd", "f0")),
     "0-th dimension must be fixed to 3 but got 2\n"),
    ("f0-one", dict(f0=np.ones(1)), (ERROR, msg("2nd", "f0")),
     "0-th dimension must be fixed to 3 but got 1\n"),
    ("f0-scalar", dict(f0=1.0), (ERROR, msg("2nd", "f0")),
     "0-th dimension must be 3 but got 0 (not defined).\n"),
    ("wb-6-of-5", dict(wb=np.ones(6)), (ERROR, msg("3rd", "wb")),
     "0-th dimension must be fixed to 5 but got 6\n"),
    ("wb-one", dict(wb=[1.0]), (ERROR, msg("3rd", "wb")),
     "0-th dimension must be fixed to 5 but got 1\n"),
    ("wb-empty", dict(wb=[]), (ERROR, msg("3rd", "wb")),
     "0-th dimension must be fixed to 5 but got 0\n"),
    # an empty grid, refused only once every conversion has succeeded
    ("grid-empty", dict(x0=[], wb=[], dhx=[]), (ERROR, EMPTY_GRID), ""),
    ("grid-empty-f0-wrong", dict(x0=[], wb=[], dhx=[], f0=[1.0, 2.0]), (ERROR, msg("2nd", "f0")),
     "0-th dimension must be fixed to 3 but got 2\n"),
]


@pytest.mark.parametrize("keywords", [False, True], ids=["positional", "keywords-reversed"])
@pytest.mark.parametrize("changes,expected,line", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_first_failure_is_reported(capfd, refcounts, changes, expected, line, keywords):
    assert_refused(capfd, refcounts, fitkern.kramskron, good_args() | changes, expected, line, keywords)


@pytest.mark.parametrize(
    "args,kwargs",
    [
        pytest.param((None, [1.0], [1.0], [1.0], [1.0]), {}, id="missing"),
        pytest.param((None, [1.0], [1.0], [1.0], [1.0], 0.0, 0.0), {}, id="surplus"),
        pytest.param(([1.0], [1.0], [1.0], [1.0], [1.0]), {"e": None}, id="unknown-keyword"),
        pytest.param(([1.0], [1.0], [1.0], [1.0], [1.0], None), {"om": [1.0]}, id="given-twice"),
    ],
)
def test_parser_refusals_come_before_conversion(args, kwargs):
    with pytest.raises(TypeError) as info:
        fitkern.kramskron(*args, **kwargs)
    assert "fitkern.kramskron()" in str(info.value)
    assert str(info.value) != EN_MSG


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param(dict(om=[], x0=[0.5] * (1 << 20)), id="at-frc"),
        pytest.param(dict(dhx=[1.0, 2.0]), id="at-dhx"),
        pytest.param(dict(wb=[1.0, 2.0]), id="at-wb"),
        pytest.param(dict(x0=[], wb=[], dhx=[]), id="empty-grid"),
        pytest.param({}, id="success"),
    ],
)
def test_no_array_outlives_the_call(capfd, no_leak, changes):
    # Lists are converted anew: 8 MB for a long one, 16 MB for frc.
    n = 1 << 20
    args = dict(om=[0.5] * n, f0=[1.0] * n, wb=[1.0] * 5, x0=[0.0, 1.0, 2.0, 3.0, 4.0],
                dhx=[1.0] * 5, en=0.25) | changes

    def call():
        try:
            fitkern.kramskron(**args)
        except (ValueError, ERROR):
            pass

    no_leak(call)
    capfd.readouterr()


@pytest.mark.parametrize("as_list", [False, True], ids=["in-place", "made-anew"])
def test_success_keeps_reference_counts(refcounts, rng, as_list):
    arrays = [rng.normal(size=n) for n in (3, 3, 4, 4, 4)]
    if as_list:
        arrays = [a.tolist() for a in arrays]
    (om, f0, wb, x0, dhx), en = arrays, 0.75
    refcounts.watch([om, f0, wb, x0, dhx, en])
    frc = fitkern.kramskron(om, f0, wb, x0, dhx, en)
    assert refcounts.changed() == []
    assert frc.shape == (3,)


# ---- the exported kernel --------------------------------------------------

def kramskron_kernel():
    return kernel("kramskron_", 7, 2)


def test_kernel_through_ctypes_equals_module_call(rng):
    nom, nx = 5, 9
    om, f0 = rng.uniform(-1, 4, nom), rng.normal(size=nom)
    wb, x0, dhx = rng.normal(size=nx), np.sort(rng.uniform(0, 3, nx)), rng.uniform(0.1, 1, nx)
    en = ctypes.c_double(-0.375)
    frc = np.full(nom, complex(np.nan, np.nan))
    kramskron_kernel()(ptr(frc.view(np.float64)), ptr(om), ptr(f0), ptr(wb), ptr(x0), ptr(dhx),
                       ctypes.byref(en), ctypes.byref(ctypes.c_int(nom)),
                       ctypes.byref(ctypes.c_int(nx)))
    assert_bitwise(frc, fitkern.kramskron(om, f0, wb, x0, dhx, en.value))


def test_kernel_reads_nothing_when_nom_is_not_positive():
    frc = np.full(2, 7.0 + 7.0j)
    for nom in (0, -1):
        kramskron_kernel()(ptr(frc.view(np.float64)), None, None, None, None, None, None,
                           ctypes.byref(ctypes.c_int(nom)), ctypes.byref(ctypes.c_int(4)))
    assert frc.tolist() == [7.0 + 7.0j, 7.0 + 7.0j]
