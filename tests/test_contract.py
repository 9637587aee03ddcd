"""What every routine's wrapper promises, tested for chi2, matsum and kramskron alike:
the first failure in conversion order ends the call, with its exception and stderr
line; keywords bind in any order; no reference count moves and no caller's array
is written on any path; no array made during a call outlives it; the parser
refuses before anything is converted; converted inputs give the same bits; and
the exported kernel called directly gives what the routine gives."""
import itertools
import weakref

import numpy as np
import pytest

import fitkern
from calls import (CONVERSION_ORDER, EMPTY_FREQUENCIES, EMPTY_GRID, EXTENTS, HIDDEN, ROUTINES,
                   SCALARS, SIGNATURE, SIZES, TABLE, conversion_message, exact_call, index_message,
                   random_call, scalar_message)
from checks import (ERROR, assert_bitwise, assert_refused, call_kernel, every_second, int_ref,
                    kernel, numpy_error, ptr, read_only)
from conversion_model import fit_extents

KEYWORDS = pytest.mark.parametrize("keywords", [False, True],
                                   ids=["positional", "keywords-reversed"])


def call(routine, args):
    return getattr(fitkern, routine)(**args)


# ---- the first failure in conversion order -------------------------------


def inputs_in_conversion_order(routine):
    return [n for n in CONVERSION_ORDER[routine] if n not in HIDDEN[routine]]


def refusal_of(routine, name):
    """A value that the conversion of `name` refuses once every argument before
    it in conversion order was valid (those of exact_call), with the class,
    message and stderr line of its refusal."""
    if name in SCALARS[routine]:
        return None, (TypeError, scalar_message(routine, name)), ""
    earlier = CONVERSION_ORDER[routine][:CONVERSION_ORDER[routine].index(name)]
    bound = {v for n in earlier for v in EXTENTS[routine][n]}
    asked = [e if isinstance(e, int) else SIZES[routine][e] if e in bound else -1
             for e in EXTENTS[routine][name]]
    if asked[-1] < 0:
        shape = (0, 3)  # no elements along an axis of 3: refused even where the extent is free
    else:
        shape = tuple(max(e, 1) for e in asked[:-1]) + (asked[-1] + 1,)
    extents, line = fit_extents(shape, asked)
    assert extents is None, (routine, name, shape)
    return np.ones(shape), (ERROR, conversion_message(routine, name)), line


SWEEP = [(r, n) for r in ROUTINES for n in inputs_in_conversion_order(r)]


@KEYWORDS
@pytest.mark.parametrize("routine, first", SWEEP, ids=[f"{r}-from-{n}" for r, n in SWEEP])
def test_first_failure_in_conversion_order_is_reported(routine, first, keywords, capfd, refcounts):
    """Every argument from `first` on in conversion order is refused; only `first` is reported."""
    order = inputs_in_conversion_order(routine)
    args = exact_call(routine)
    for name in order[order.index(first):]:
        args[name] = refusal_of(routine, name)[0]
    _, expected, line = refusal_of(routine, first)
    assert_refused(capfd, refcounts, getattr(fitkern, routine), args, expected, line, keywords)


def fixed_line(expected, got):
    return f"0-th dimension must be fixed to {expected} but got {got}\n"


NOT_DEFINED = "0-th dimension must be {} but got 0 (not defined).\n"

# Each case changes some arguments of exact_call(routine) (chi2: nom 3, nal 4,
# nds 2, nvary 2, nfix 1; matsum and kramskron: nom 3, nx 5); the first failing
# one in conversion order is reported. Conversion orders:
#   chi2: sqmc gweigh gwfix expand ifunr expand_sig vary fixed ifuni ders, then the basis indices
#   matsum: en iom x0 gr gi dh wb
#   kramskron: en x0 om frc dhx f0 wb, then the grid is checked not to be empty
M_EN, K_EN = scalar_message("matsum"), scalar_message("kramskron")
REFUSALS = [
    # the scalar, before any array
    ("matsum", "en-none", dict(en=None, iom="abc", x0=object()), (TypeError, M_EN), ""),
    ("matsum", "en-text", dict(en="abc", dh=[1.0, 2.0]), (ValueError, M_EN), ""),
    ("matsum", "en-bytes", dict(en=b"abc", iom=[]), (ValueError, M_EN), ""),
    ("matsum", "en-empty-list", dict(en=[], wb=[1.0]), (IndexError, M_EN), ""),
    ("kramskron", "en-none", dict(en=None, om="abc", x0=object(), dhx=[1.0, 2.0]),
     (TypeError, K_EN), ""),
    ("kramskron", "en-text", dict(en="abc", om=[]), (ValueError, K_EN), ""),
    ("kramskron", "en-bytes", dict(en=b"abc", wb=[1.0, 2.0]), (ValueError, K_EN), ""),
    ("kramskron", "en-empty-list", dict(en=[], x0="abc"), (IndexError, K_EN), ""),
    # NumPy's own exceptions stand unchanged
    ("chi2", "sqmc-numpy", dict(sqmc="abc", gweigh=np.ones((0, 3))), numpy_error("abc"), ""),
    ("chi2", "vary-numpy", dict(vary=["1.0", "x"], fixed=np.ones(3)), numpy_error(["1.0", "x"]),
     ""),
    ("matsum", "iom-numpy", dict(iom="abc", x0="abc", dh=[1.0, 2.0]), numpy_error("abc"), ""),
    ("matsum", "x0-numpy", dict(x0=[[1.0], [2.0, 3.0]], dh=[1.0, 2.0]),
     numpy_error([[1.0], [2.0, 3.0]]), ""),
    ("matsum", "dh-numpy", dict(dh=object(), wb=[1.0, 2.0]), numpy_error(object()), ""),
    ("kramskron", "x0-numpy", dict(x0="abc", om=object()), numpy_error("abc"), ""),
    ("kramskron", "om-numpy", dict(om=object(), dhx=[1.0, 2.0]), numpy_error(object()), ""),
    ("kramskron", "dhx-numpy", dict(dhx="abc", f0=[1.0, 2.0]), numpy_error("abc"), ""),
    # no frequencies: the hidden output fails, before the later arguments are examined
    ("matsum", "iom-empty", dict(iom=[], dh=[1.0, 2.0, 3.0], wb="abc"),
     (ValueError, EMPTY_FREQUENCIES), ""),
    ("matsum", "iom-empty-grid-empty", dict(iom=[], x0=[], dh=[], wb=[]),
     (ValueError, EMPTY_FREQUENCIES), ""),
    ("kramskron", "om-empty", dict(om=[], f0=[1.0, 2.0], dhx=[1.0], wb="abc"),
     (ValueError, EMPTY_FREQUENCIES), ""),
    ("kramskron", "om-empty-grid-empty", dict(om=[], f0=[], wb=[], x0=[], dhx=[]),
     (ValueError, EMPTY_FREQUENCIES), ""),
    # the extent test
    ("matsum", "dh-3-of-5", dict(dh=[1.0, 2.0, 3.0], wb=[1.0, 2.0]),
     (ERROR, conversion_message("matsum", "dh")), fixed_line(5, 3)),
    ("matsum", "dh-one", dict(dh=[1.0]), (ERROR, conversion_message("matsum", "dh")),
     fixed_line(5, 1)),
    ("matsum", "dh-empty", dict(dh=[]), (ERROR, conversion_message("matsum", "dh")),
     fixed_line(5, 0)),
    ("matsum", "dh-scalar", dict(dh=2.0), (ERROR, conversion_message("matsum", "dh")),
     NOT_DEFINED.format(5)),
    ("matsum", "wb-6-of-5", dict(wb=np.ones(6)), (ERROR, conversion_message("matsum", "wb")),
     fixed_line(5, 6)),
    ("matsum", "wb-one", dict(wb=np.ones(1)), (ERROR, conversion_message("matsum", "wb")),
     fixed_line(5, 1)),
    ("matsum", "wb-empty", dict(wb=np.ones(0)), (ERROR, conversion_message("matsum", "wb")),
     fixed_line(5, 0)),
    ("kramskron", "dhx-3-of-5", dict(dhx=[1.0, 2.0, 3.0], f0=[1.0, 2.0], wb=[1.0]),
     (ERROR, conversion_message("kramskron", "dhx")), fixed_line(5, 3)),
    ("kramskron", "dhx-one", dict(dhx=[1.0]), (ERROR, conversion_message("kramskron", "dhx")),
     fixed_line(5, 1)),
    ("kramskron", "dhx-empty", dict(dhx=np.ones(0)),
     (ERROR, conversion_message("kramskron", "dhx")), fixed_line(5, 0)),
    ("kramskron", "f0-2-of-3", dict(f0=[1.0, 2.0], wb=[1.0]),
     (ERROR, conversion_message("kramskron", "f0")), fixed_line(3, 2)),
    ("kramskron", "f0-one", dict(f0=np.ones(1)), (ERROR, conversion_message("kramskron", "f0")),
     fixed_line(3, 1)),
    ("kramskron", "f0-scalar", dict(f0=1.0), (ERROR, conversion_message("kramskron", "f0")),
     NOT_DEFINED.format(3)),
    ("kramskron", "wb-6-of-5", dict(wb=np.ones(6)), (ERROR, conversion_message("kramskron", "wb")),
     fixed_line(5, 6)),
    ("kramskron", "wb-one", dict(wb=[1.0]), (ERROR, conversion_message("kramskron", "wb")),
     fixed_line(5, 1)),
    ("kramskron", "wb-empty", dict(wb=[]), (ERROR, conversion_message("kramskron", "wb")),
     fixed_line(5, 0)),
    # checks after every conversion succeeded, which a failed conversion precedes
    ("chi2", "basis-index", dict(fixed=[5.0]), (IndexError, index_message("fixed", 0, "5.0", 4)),
     ""),
    ("chi2", "basis-index-ders-wrong", dict(vary=[0.0, 1.0], ders=np.ones((4, 3))),
     (ERROR, conversion_message("chi2", "ders")), "1-th dimension must be fixed to 2 but got 3\n"),
    ("kramskron", "grid-empty", dict(x0=[], wb=[], dhx=[]), (ERROR, EMPTY_GRID), ""),
    ("kramskron", "grid-empty-f0-wrong", dict(x0=[], wb=[], dhx=[], f0=[1.0, 2.0]),
     (ERROR, conversion_message("kramskron", "f0")), fixed_line(3, 2)),
]


@KEYWORDS
@pytest.mark.parametrize("routine, changes, expected, line", [r[:1] + r[2:] for r in REFUSALS],
                         ids=[f"{r[0]}-{r[1]}" for r in REFUSALS])
def test_first_failure_is_reported(routine, changes, expected, line, keywords, capfd, refcounts):
    args = exact_call(routine) | changes
    assert_refused(capfd, refcounts, getattr(fitkern, routine), args, expected, line, keywords)


# ---- the parser -------------------------------------------------------


def parser_refusals(routine):
    """(id, positional, keywords) of calls that the parser refuses, made of
    the names of the signature."""
    names = SIGNATURE[routine]
    return [
        ("missing", names[:-1], ()),
        ("surplus", names + names[:1], ()),
        ("unknown-keyword", names[:-1], ("weights",)),
        ("unknown-keyword-all-given", (), names + ("weights",)),
        ("given-twice", names[:-1], names[:1]),
        ("given-twice-all-given", names, names[:1]),
    ]


PARSER = [(r, *case) for r in ROUTINES for case in parser_refusals(r)]


@pytest.mark.parametrize("routine, positional, keywords", [(r, p, k) for r, _, p, k in PARSER],
                         ids=[f"{r}-{i}" for r, i, _, _ in PARSER])
def test_parser_refusals_come_before_conversion(routine, positional, keywords, capfd, refcounts):
    # The first argument in conversion order is one that conversion refuses,
    # with a message (and for chi2 a line) of its own.
    args = exact_call(routine)
    first = inputs_in_conversion_order(routine)[0]
    args[first] = refusal_of(routine, first)[0]
    given = [args[n] for n in positional]
    named = {n: args.get(n, [1.0]) for n in keywords}
    refcounts.watch([v for v in given + list(named.values()) if v is not None])
    capfd.readouterr()
    with pytest.raises(TypeError) as info:
        getattr(fitkern, routine)(*given, **named)
    message = str(info.value)
    del info
    assert message.startswith(f"fitkern.{routine}() ")
    assert message != refusal_of(routine, first)[1][1]
    assert capfd.readouterr().err == ""
    assert refcounts.changed() == []


# ---- keywords -----------------------------------------------------------


def keyword_orders(routine):
    """Every order of the keywords, or for a long signature its reverse and a
    seeded sample of orders."""
    names = SIGNATURE[routine]
    if len(names) <= 6:
        return list(itertools.permutations(names))
    rng = np.random.default_rng(len(names))
    return [names[::-1]] + [tuple(rng.permutation(names)) for _ in range(300)]


@pytest.mark.parametrize("routine", ROUTINES)
def test_keywords_in_any_order_match_positional(routine, rng):
    args = random_call(routine, rng)
    names = SIGNATURE[routine]
    expect = getattr(fitkern, routine)(*(args[n] for n in names))
    for order in keyword_orders(routine):
        assert_bitwise(call(routine, {n: args[n] for n in order}), expect)
    # the first k positionally, the others by keyword in reverse order
    for k in range(len(names) + 1):
        rest = {n: args[n] for n in reversed(names[k:])}
        assert_bitwise(getattr(fitkern, routine)(*(args[n] for n in names[:k]), **rest), expect)


# ---- success: reference counts and the results ---------------------------


@pytest.mark.parametrize("as_list", [False, True], ids=["in-place", "made-anew"])
@pytest.mark.parametrize("routine", ROUTINES)
def test_success_keeps_reference_counts(routine, as_list, refcounts, capfd, rng):
    args = random_call(routine, rng)
    if as_list:
        args = {n: v.tolist() if isinstance(v, np.ndarray) else v for n, v in args.items()}
    refcounts.watch(args.values())
    capfd.readouterr()
    for _ in range(3):
        result = call(routine, args)
    del result
    assert refcounts.changed() == []
    assert capfd.readouterr().err == ""


WITH_ARRAYS = [r for r in ROUTINES if HIDDEN[r]]


@pytest.mark.parametrize("routine", WITH_ARRAYS)
def test_result_arrays_go_with_their_last_name(routine, rng):
    result = call(routine, random_call(routine, rng))
    arrays = result if isinstance(result, tuple) else (result,)
    watchers = [weakref.ref(a) for a in arrays]
    del result, arrays
    assert [w() for w in watchers] == [None] * len(watchers)


# ---- the caller's arrays -------------------------------------------------


def with_signed_zeros_and_nans(routine):
    """exact_call(routine) with -0.0 first and NaN last in every array that holds
    values (not chi2's basis indices), so that a write of any kind shows."""
    args = exact_call(routine)
    for name, value in args.items():
        if isinstance(value, np.ndarray) and name not in ("vary", "fixed"):
            value.flat[0] = -0.0
            value.flat[-1] = np.nan
    return args


def refused_last(routine):
    """The last argument in conversion order, one element too long: every
    other argument was taken in place before it is refused."""
    name = CONVERSION_ORDER[routine][-1]
    shape = tuple(SIZES[routine][e] if isinstance(e, str) else e for e in EXTENTS[routine][name])
    return {name: np.ones(shape[:-1] + (shape[-1] + 1,))}


WRITE_PATHS = [(r, "success", lambda r: {}, None) for r in ROUTINES]
WRITE_PATHS += [(r, "refused-at-last-conversion", refused_last, ERROR) for r in ROUTINES]
WRITE_PATHS += [
    ("chi2", "basis-index-refused", lambda r: dict(fixed=np.array([5.0])), IndexError),
    ("kramskron", "empty-grid-refused",
     lambda r: dict(x0=np.empty(0), wb=np.empty(0), dhx=np.empty(0)), ERROR),
]


@pytest.mark.parametrize("routine, changes, refused", [(r, c, e) for r, _, c, e in WRITE_PATHS],
                         ids=[f"{r}-{p}" for r, p, _, _ in WRITE_PATHS])
def test_caller_arrays_are_never_written(routine, changes, refused, capfd):
    args = with_signed_zeros_and_nans(routine) | changes(routine)
    arrays = [a for a in args.values() if isinstance(a, np.ndarray)]
    before = [(a.tobytes(), a.flags.writeable) for a in arrays]
    if refused:
        with pytest.raises(refused):
            call(routine, args)
    else:
        call(routine, args)
    assert [(a.tobytes(), a.flags.writeable) for a in arrays] == before
    capfd.readouterr()


# ---- no array outlives the call -----------------------------------------

N = 1 << 20  # Lists this long are converted anew: 8 MB each, 16 MB as complex128.


def big(value=0.5):
    return [value] * N


# (routine, id, changes to exact_call, bytes the call makes at least, exception or None)
MADE = [
    ("matsum", "at-gr", dict(iom=[], x0=big()), 8 * N, ValueError),
    ("matsum", "at-dh", dict(iom=big(), dh=[1.0, 2.0]), 3 * 8 * N, ERROR),
    ("matsum", "at-wb", dict(iom=big(), dh=[1.0] * 5, wb=[1.0, 2.0]), 3 * 8 * N, ERROR),
    ("matsum", "success", dict(iom=big(), x0=[0.5] * 5), 3 * 8 * N, None),
    ("kramskron", "at-frc", dict(om=[], x0=big()), 8 * N, ValueError),
    ("kramskron", "at-dhx", dict(om=big(), f0=big(1.0), dhx=[1.0, 2.0]), 3 * 8 * N, ERROR),
    ("kramskron", "at-wb", dict(om=big(), f0=big(1.0), wb=[1.0, 2.0]), 4 * 8 * N, ERROR),
    ("kramskron", "empty-grid", dict(om=big(), f0=big(1.0), x0=[], wb=[], dhx=[]), 4 * 8 * N,
     ERROR),
    ("kramskron", "success", dict(om=big(), f0=big(1.0), wb=[1.0] * 5), 4 * 8 * N, None),
]


CHI2_NOM = 3 * 200_000


def chi2_copies():
    """exact_call("chi2") with CHI2_NOM data points: sqmc and ifunr in float32,
    so converted anew, and ifuni in float64, used in place."""
    args = exact_call("chi2")
    reps = CHI2_NOM // 3
    args.update(sqmc=np.tile(args["sqmc"], (reps, 1)).astype(np.float32),
                ifunr=np.tile(args["ifunr"], (1, reps)).astype(np.float32),
                ifuni=np.asfortranarray(np.tile(args["ifuni"], (1, reps))))
    return args


# The float64 copies of sqmc (nom, 4) and ifunr (nal = 4, nom).
CHI2_MADE = 8 * (CHI2_NOM * 4 + 4 * CHI2_NOM)
MADE += [
    # sqmc and ifunr are copied before vary, sixth in conversion order, is refused
    ("chi2", "at-vary", dict(vary=np.ones(3)), CHI2_MADE, ERROR),
    ("chi2", "at-basis-index", dict(fixed=[9.0]), CHI2_MADE, IndexError),
    ("chi2", "success", {}, CHI2_MADE, None),
]


@pytest.mark.parametrize("routine, changes, made, refused",
                         [(r, c, m, e) for r, _, c, m, e in MADE],
                         ids=[f"{r}-{i}" for r, i, _, _, _ in MADE])
def test_no_array_outlives_the_call(routine, changes, made, refused, capfd, traced_calls):
    if routine == "chi2":
        args = chi2_copies() | changes
    else:
        args = exact_call(routine) | changes

    def once():
        try:
            call(routine, args)
        except Exception as e:  # noqa: BLE001 - checked against the case's class
            assert refused is not None and type(e) is refused, e
        else:
            assert refused is None

    peak, kept = traced_calls(once)
    assert peak >= made  # the path did make its arrays
    assert kept < made // 10
    capfd.readouterr()


# ---- converted inputs -----------------------------------------------------


CONVERSIONS = {
    "list": lambda a: a.tolist(),
    "float32": lambda a: a.astype(np.float32),
    "every-second": every_second,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "read-only": read_only,
    "row-major": np.ascontiguousarray,  # the same as column-major for a vector
}


# Row-major order changes only chi2's tables; matsum and kramskron take vectors.
CONVERTED = [(r, k) for r in ROUTINES for k in CONVERSIONS if k != "row-major" or r == "chi2"]


@pytest.mark.parametrize("routine, kind", CONVERTED, ids=[f"{r}-{k}" for r, k in CONVERTED])
def test_converted_inputs_give_the_same_result(routine, kind):
    convert = CONVERSIONS[kind]
    args = exact_call(routine)
    expect = call(routine, args)
    converted = {n: convert(v) if isinstance(v, np.ndarray) else v for n, v in args.items()}
    assert_bitwise(call(routine, converted), expect)


# ---- the exported kernels -------------------------------------------------

KERNEL_SIZES = [
    ("chi2", dict(nom=3, nal=4, nds=2, nvary=2, nfix=1)),
    ("chi2", dict(nom=9, nal=6, nds=4, nvary=5, nfix=2)),
    ("chi2", dict(nom=0, nal=2, nds=1, nvary=1, nfix=1)),
    ("chi2", dict(nom=2, nal=2, nds=0, nvary=0, nfix=0)),
    ("matsum", dict(nom=6, nx=11)),
    ("matsum", dict(nom=4, nx=0)),
    ("kramskron", dict(nom=5, nx=9)),
    ("kramskron", dict(nom=3, nx=1)),
]


@pytest.mark.parametrize("routine, sizes", KERNEL_SIZES,
                         ids=[r + "-" + "-".join(f"{k}{v}" for k, v in s.items())
                              for r, s in KERNEL_SIZES])
def test_kernel_through_ctypes_equals_module_call(routine, sizes, rng):
    args = random_call(routine, rng, **sizes)
    assert_bitwise(call_kernel(routine, args), call(routine, args))


@pytest.mark.parametrize("nom", [0, -3])
@pytest.mark.parametrize("routine", WITH_ARRAYS)
def test_kernel_reads_nothing_when_nom_is_not_positive(routine, nom):
    # Every input is a null pointer; the outputs keep what they held, and
    # every other extent is 5.
    outputs = [np.full(2, 7.0 + 7.0j if code == "D" else 7.0)
               for code in TABLE[routine].hidden.values()]
    before = [o.tobytes() for o in outputs]
    inputs = [None] * len(SIGNATURE[routine])
    extents = [int_ref(nom if v == "nom" else 5) for v in TABLE[routine].kernel_extents]
    kernel(routine)(*(ptr(o) for o in outputs), *inputs, *extents)
    assert [o.tobytes() for o in outputs] == before
