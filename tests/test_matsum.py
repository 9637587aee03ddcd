"""fitkern.matsum: the pole sum on the imaginary axis, its wrapper and matsum_."""
import ctypes
import itertools
import weakref
from fractions import Fraction

import numpy as np
import pytest

import fitkern
import reference
from checks import ERROR, assert_refused, kernel, ptr, assert_bitwise, bits, numpy_error

EMPTY_IOM = (
    "failed to create intent(cache|hide)|optional array-- must have defined dimensions but got (0,)"
)
EN_MSG = "fitkern.matsum() 1st argument (en) can't be converted to double"


def msg(position, name):
    return f"failed in converting {position} argument `{name}' of fitkern.matsum to C/Fortran array"


def good_args():
    return dict(en=0.5, iom=[1.0, 2.0, 3.0], x0=[0.1, 0.2, 0.3, 0.4, 0.5],
                dh=[1.0, 0.5, 0.25, 0.5, 1.0], wb=[2.0, 1.0, 0.0, -1.0, 3.0])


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


def test_keywords_in_any_order_match_positional():
    args = good_args()
    expect = fitkern.matsum(*args.values())
    for names in itertools.permutations(args):
        gr, gi = fitkern.matsum(**{n: args[n] for n in names})
        assert_bitwise(gr, expect[0])
        assert_bitwise(gi, expect[1])


@pytest.mark.parametrize("nom,nx", [(1, 1), (3, 7), (17, 2), (8, 33), (5, 0)])
def test_matches_reference_bitwise(rng, nom, nx):
    en = float(rng.normal())
    iom = rng.uniform(-4, 4, nom)
    x0, dh, wb = rng.normal(size=nx), rng.uniform(0, 1, nx), rng.normal(size=nx)
    gr, gi = fitkern.matsum(en, iom, x0, dh, wb)
    ref_gr, ref_gi = reference.matsum(en, iom, x0, dh, wb)
    assert_bitwise(gr, ref_gr)
    assert_bitwise(gi, ref_gi)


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
    # float32-exact values, so every conversion keeps them
    x0, dh, wb, iom = (rng.integers(-8, 8, n) / 4.0 for n in (6, 6, 6, 4))
    expect = fitkern.matsum(0.25, iom, x0, dh, wb)
    gr, gi = fitkern.matsum(0.25, convert(iom), convert(x0), convert(dh), convert(wb))
    assert_bitwise(gr, expect[0])
    assert_bitwise(gi, expect[1])


def test_read_only_inputs_give_the_same_result(rng):
    arrays = [rng.normal(size=n) for n in (4, 6, 6, 6)]
    expect = fitkern.matsum(0.25, *arrays)
    for a in arrays:
        a.setflags(write=False)
    gr, gi = fitkern.matsum(0.25, *arrays)
    assert_bitwise(gr, expect[0])
    assert_bitwise(gi, expect[1])


# ---- results and the caller's arrays --------------------------------------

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
    # with the tuple and the names gone, nothing keeps them
    watchers = [weakref.ref(gr), weakref.ref(gi)]
    del result, gr, gi, out
    assert [w() for w in watchers] == [None, None]


@pytest.mark.parametrize("fails", [False, True], ids=["success", "refused"])
def test_caller_arrays_are_never_written(rng, fails):
    iom, x0, dh = rng.normal(size=4), rng.normal(size=6), rng.normal(size=6)
    wb = rng.normal(size=5 if fails else 6)
    iom[1] = -0.0
    x0[2] = np.nan
    before = [a.tobytes() for a in (iom, x0, dh, wb)]
    if fails:
        with pytest.raises(ERROR):
            fitkern.matsum(0.5, iom, x0, dh, wb)
    else:
        fitkern.matsum(0.5, iom, x0, dh, wb)
    assert [a.tobytes() for a in (iom, x0, dh, wb)] == before


# ---- refusals -------------------------------------------------------------

# Each case changes some arguments of good_args(); the first failing one in
# the order en, iom, x0, gr, gi, dh, wb is reported.
REFUSALS = [
    # the scalar, before any array
    ("en-none", dict(en=None, iom="abc", x0=object()), (TypeError, EN_MSG), ""),
    ("en-text", dict(en="abc", dh=[1.0, 2.0]), (ValueError, EN_MSG), ""),
    ("en-bytes", dict(en=b"abc", iom=[]), (ValueError, EN_MSG), ""),
    ("en-empty-list", dict(en=[], wb=[1.0]), (IndexError, EN_MSG), ""),
    # NumPy's own exceptions stand unchanged
    ("iom-numpy", dict(iom="abc", x0="abc", dh=[1.0, 2.0]), numpy_error("abc"), ""),
    ("x0-numpy", dict(x0=[[1.0], [2.0, 3.0]], dh=[1.0, 2.0]), numpy_error([[1.0], [2.0, 3.0]]), ""),
    ("dh-numpy", dict(dh=object(), wb=[1.0, 2.0]), numpy_error(object()), ""),
    # an empty iom fails at the creation of gr, before dh and wb are examined
    ("iom-empty", dict(iom=[], dh=[1.0, 2.0, 3.0], wb="abc"), (ValueError, EMPTY_IOM), ""),
    ("iom-empty-grid-empty", dict(iom=[], x0=[], dh=[], wb=[]), (ValueError, EMPTY_IOM), ""),
    # extent test
    ("dh-3-of-5", dict(dh=[1.0, 2.0, 3.0], wb=[1.0, 2.0]),
     (ERROR, msg("4th", "dh")), "0-th dimension must be fixed to 5 but got 3\n"),
    ("dh-one", dict(dh=[1.0]), (ERROR, msg("4th", "dh")), "0-th dimension must be fixed to 5 but got 1\n"),
    ("dh-empty", dict(dh=[]), (ERROR, msg("4th", "dh")), "0-th dimension must be fixed to 5 but got 0\n"),
    ("dh-scalar", dict(dh=2.0), (ERROR, msg("4th", "dh")),
     "0-th dimension must be 5 but got 0 (not defined).\n"),
    ("wb-6-of-5", dict(wb=np.ones(6)), (ERROR, msg("5th", "wb")),
     "0-th dimension must be fixed to 5 but got 6\n"),
    ("wb-one", dict(wb=np.ones(1)), (ERROR, msg("5th", "wb")),
     "0-th dimension must be fixed to 5 but got 1\n"),
    ("wb-empty", dict(wb=np.ones(0)), (ERROR, msg("5th", "wb")),
     "0-th dimension must be fixed to 5 but got 0\n"),
]


@pytest.mark.parametrize("keywords", [False, True], ids=["positional", "keywords-reversed"])
@pytest.mark.parametrize("changes,expected,line", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_first_failure_is_reported(capfd, refcounts, changes, expected, line, keywords):
    assert_refused(capfd, refcounts, fitkern.matsum, good_args() | changes, expected, line, keywords)


@pytest.mark.parametrize(
    "args,kwargs",
    [
        pytest.param((None, [1.0], [1.0], [1.0]), {}, id="missing"),
        pytest.param((None, [1.0], [1.0], [1.0], [1.0], [1.0]), {}, id="surplus"),
        pytest.param((None, [1.0], [1.0], [1.0]), {"w": [1.0]}, id="unknown-keyword"),
        pytest.param((None, [1.0], [1.0], [1.0], [1.0]), {"en": 1.0}, id="given-twice"),
    ],
)
def test_parser_refusals_come_before_conversion(args, kwargs):
    with pytest.raises(TypeError) as info:
        fitkern.matsum(*args, **kwargs)
    assert "fitkern.matsum()" in str(info.value)
    assert str(info.value) != EN_MSG


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param(dict(iom=[], x0=[0.5] * (1 << 20)), id="at-gr"),
        pytest.param(dict(dh=[1.0, 2.0]), id="at-dh"),
        pytest.param(dict(wb=[1.0, 2.0]), id="at-wb"),
        pytest.param({}, id="success"),
    ],
)
def test_no_array_outlives_the_call(capfd, no_leak, changes):
    # Lists are converted anew: 8 MB for a long one, and for gr and gi each.
    n = 1 << 20
    args = dict(en=0.5, iom=[1.0] * n, x0=[0.5] * 5, dh=[1.0] * 5, wb=[1.0] * 5) | changes

    def call():
        try:
            fitkern.matsum(**args)
        except (ValueError, ERROR):
            pass

    no_leak(call)
    capfd.readouterr()


@pytest.mark.parametrize("as_list", [False, True], ids=["in-place", "made-anew"])
def test_success_keeps_reference_counts(refcounts, rng, as_list):
    arrays = [rng.normal(size=n) for n in (3, 4, 4, 4)]
    if as_list:
        arrays = [a.tolist() for a in arrays]
    en, (iom, x0, dh, wb) = 0.75, arrays
    refcounts.watch([en, iom, x0, dh, wb])
    gr, gi = fitkern.matsum(en, iom, x0, dh, wb)
    assert refcounts.changed() == []


# ---- the exported kernel --------------------------------------------------

def matsum_kernel():
    return kernel("matsum_", 7, 2)


def test_kernel_through_ctypes_equals_module_call(rng):
    nom, nx = 6, 11
    en = ctypes.c_double(0.375)
    iom, x0 = rng.uniform(-3, 3, nom), rng.normal(size=nx)
    dh, wb = rng.uniform(0, 1, nx), rng.normal(size=nx)
    gr, gi = np.full(nom, np.nan), np.full(nom, np.nan)
    matsum_kernel()(ptr(gr), ptr(gi), ctypes.byref(en), ptr(iom), ptr(x0), ptr(dh), ptr(wb),
                    ctypes.byref(ctypes.c_int(nom)), ctypes.byref(ctypes.c_int(nx)))
    expect = fitkern.matsum(en.value, iom, x0, dh, wb)
    assert_bitwise(gr, expect[0])
    assert_bitwise(gi, expect[1])


def test_kernel_reads_nothing_when_nom_is_not_positive():
    gr, gi = np.full(2, 7.0), np.full(2, 7.0)
    for nom in (0, -3):
        matsum_kernel()(ptr(gr), ptr(gi), None, None, None, None, None,
                        ctypes.byref(ctypes.c_int(nom)), ctypes.byref(ctypes.c_int(5)))
    assert gr.tolist() == [7.0, 7.0] and gi.tolist() == [7.0, 7.0]


def test_kernel_reads_no_grid_when_nx_is_zero():
    gr, gi, iom, en = np.full(2, 7.0), np.full(2, 7.0), np.array([1.0, 2.0]), ctypes.c_double(1.0)
    matsum_kernel()(ptr(gr), ptr(gi), ctypes.byref(en), ptr(iom), None, None, None,
                    ctypes.byref(ctypes.c_int(2)), ctypes.byref(ctypes.c_int(0)))
    assert gr.tolist() == [0.0, 0.0] and not np.signbit(gr).any()
    assert gi.tolist() == [0.0, 0.0] and not np.signbit(gi).any()

