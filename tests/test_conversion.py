"""Argument conversion as callers see it through the routines: arrays used in
place or copied, the extent test and its stderr lines, hidden output arrays,
the scalar conversion and the exceptions of each failure."""
import re
import subprocess
import sys
import tracemalloc
import warnings
import weakref

import numpy as np
import pytest

import fitkern
from calls import EMPTY_FREQUENCIES, conversion_message, exact_call, scalar_message
from checks import ERROR, every_second, numpy_error, read_only


def message(name):
    return conversion_message("chi2", name)


def call_chi2(**overrides):
    return fitkern.chi2(**(exact_call("chi2") | overrides))


def peak_bytes(call):
    """Peak of memory traced (NumPy's array data included) during call()."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        try:
            call()
        except Exception:
            pass
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


def snapshot(objects):
    return [(o.copy(), o.flags.writeable) if isinstance(o, np.ndarray) else None for o in objects]


def assert_untouched(objects, saved):
    for o, s in zip(objects, saved):
        if s is not None:
            assert np.array_equal(o, s[0], equal_nan=True) and o.flags.writeable == s[1]


class Sub(np.ndarray):
    pass


# ---- in place or made anew ------------------------------------------------

COPIED = {
    "list": lambda a: a.tolist(),
    "int64": lambda a: a.astype(np.int64),
    "float32": lambda a: a.astype(np.float32),
    "read-only": read_only,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "every-second": every_second,
    "buffer": lambda a: memoryview(np.ascontiguousarray(a)),
}


@pytest.mark.parametrize("transform", COPIED.values(), ids=COPIED.keys())
@pytest.mark.parametrize("name", ["gweigh", "vary", "sqmc", "ifuni"])
def test_converted_copy_gives_the_same_result(name, transform, refcounts):
    expected = call_chi2()
    given = transform(exact_call("chi2")[name])
    saved = snapshot([given])
    refcounts.watch([given])
    assert call_chi2(**{name: given}) == expected
    assert refcounts.changed() == []
    assert_untouched([given], saved)


def test_in_place_arrays_are_neither_released_nor_written(refcounts):
    args = exact_call("chi2")
    saved = snapshot(args.values())
    refcounts.watch(args.values())
    first = fitkern.chi2(**args)
    assert fitkern.chi2(**args) == first
    assert refcounts.changed() == []
    assert_untouched(args.values(), saved)


def test_conversion_holds_no_reference_to_the_float64_type(refcounts):
    # Checking an array for use in place must not keep what it looked up.
    args = exact_call("chi2")
    refcounts.watch([np.dtype(np.float64)])
    for _ in range(10):
        fitkern.chi2(**args)
    assert refcounts.changed() == []


def big_ifunr_args():
    args = exact_call("chi2")
    # Whole numbers still, so that a float32 version holds the same values.
    args["ifunr"] = np.asfortranarray(args["ifunr"].repeat(100, axis=0).repeat(1000, axis=1))
    args["ifuni"] = np.zeros((400, 3000), order="F")
    args["sqmc"] = np.asfortranarray(np.tile(args["sqmc"], (1000, 1)))
    args["ders"] = np.zeros((400, 2), order="F")
    return args


IN_PLACE = {
    "column-major": lambda a: a,
    "subclass": lambda a: a.view(Sub),
}
COPIED_ARRAYS = {
    "row-major": np.ascontiguousarray,
    "float32": lambda a: a.astype(np.float32),
    "read-only": read_only,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "every-second": every_second,
}


@pytest.mark.parametrize("transform", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_in_place_use_makes_no_copy(transform):
    args = big_ifunr_args()
    args["ifunr"] = transform(args["ifunr"])
    expected = fitkern.chi2(**big_ifunr_args())
    assert fitkern.chi2(**args) == expected
    assert peak_bytes(lambda: fitkern.chi2(**args)) < args["ifunr"].nbytes // 10


@pytest.mark.parametrize("transform", COPIED_ARRAYS.values(), ids=COPIED_ARRAYS.keys())
def test_one_copy_for_an_array_that_does_not_conform(transform):
    args = big_ifunr_args()
    expected = fitkern.chi2(**args)
    nbytes = args["ifunr"].nbytes
    args["ifunr"] = transform(args["ifunr"])
    assert fitkern.chi2(**args) == expected
    assert nbytes <= peak_bytes(lambda: fitkern.chi2(**args)) < 1.5 * nbytes


def test_refused_array_costs_no_copy(capfd):
    args = big_ifunr_args()
    nbytes = args["ifunr"].nbytes
    args["ifunr"] = args["ifunr"][:, :-1].astype(np.float32)
    assert peak_bytes(lambda: fitkern.chi2(**args)) < nbytes // 10
    assert capfd.readouterr().err == "1-th dimension must be fixed to 3000 but got 2999\n"


def test_row_major_2d_is_read_by_element_index():
    args = exact_call("chi2")
    expected = fitkern.chi2(**args)
    rows = {name: np.ascontiguousarray(args[name]) for name in ("sqmc", "ifunr", "ifuni", "ders")}
    assert not any(a.flags.f_contiguous for a in rows.values())
    assert fitkern.chi2(**dict(args, **rows)) == expected
    # The same memory read as column-major would give another result.
    transposed = {name: a.ravel(order="C").reshape(a.shape, order="F") for name, a in rows.items()}
    assert fitkern.chi2(**dict(args, **transposed)) != expected


# ---- shapes that the extent test accepts ----------------------------------

def test_2d_list_for_free_rank1_reads_column_major():
    vary = [1.0, 2.0, 3.0, 4.0]
    column_order = call_chi2(gweigh=[1.0, 3.0, 2.0, 4.0], vary=vary)
    assert call_chi2(gweigh=[[1, 2], [3, 4]], vary=vary) == column_order
    assert call_chi2(gweigh=[1.0, 2.0, 3.0, 4.0], vary=vary) != column_order


@pytest.mark.parametrize("shape", [(5, 1), (1, 5), (1, 5, 1)])
@pytest.mark.parametrize("name", ["gweigh", "vary"])
def test_length_one_axes_are_passed_over(name, shape):
    flat = dict(gweigh=np.array([1.0, -2.0, 0.5, 3.0, 2.0]), vary=np.array([4.0, 1.0, 2.0, 2.0, 3.0]))
    expected = call_chi2(**flat)
    assert call_chi2(**dict(flat, **{name: flat[name].reshape(shape)})) == expected


def test_vector_serves_rank2_as_one_column():
    args = exact_call("chi2")
    one_column = dict(args, ders=args["ders"][:, :1], expand=args["expand"][:1],
                      expand_sig=args["expand_sig"][:1])
    expected = fitkern.chi2(**one_column)
    assert fitkern.chi2(**dict(one_column, ders=args["ders"][:, 0])) == expected


@pytest.mark.parametrize("scalar", [0.5, np.float64(0.5), np.array(0.5)], ids=["float", "float64", "0-d"])
def test_scalar_for_free_rank1_is_one_element(scalar, capfd):
    assert call_chi2(gweigh=scalar, vary=[2.0]) == call_chi2(gweigh=np.array([0.5]), vary=np.array([2.0]))
    # The dimension variable it bound is 1.
    with pytest.raises(ERROR, match=r"^failed in converting 2nd argument `vary'"):
        call_chi2(gweigh=scalar, vary=[2.0, 3.0])
    assert capfd.readouterr().err == "0-th dimension must be fixed to 1 but got 2\n"


@pytest.mark.parametrize("one", [np.array([7.0]), 7.0, [[7.0]]], ids=["1-d", "scalar", "1x1"])
def test_empty_list_binds_zero_and_one_element_passes_zero(one, capfd):
    expected = call_chi2(gweigh=[], vary=[])
    assert call_chi2(gweigh=[], vary=one) == expected
    assert expected[1] == 5.0  # nrm: the fixed weight alone
    assert capfd.readouterr().err == ""


# ---- shapes that the extent test refuses ----------------------------------

def nom1(**overrides):
    args = exact_call("chi2")
    args.update(sqmc=args["sqmc"][:1], ifunr=args["ifunr"][:, :1], ifuni=args["ifuni"][:, :1])
    args.update(overrides)
    return args


REFUSED = [
    # Too many axes.
    pytest.param(dict(gweigh=[1.0, 2.0, 3.0, 4.0], vary=[[1, 2], [3, 4]]), "vary",
                 "too many axes: 2 (effrank=2), expected rank=1\n", id="too-many-axes"),
    # Element count against the product of the extents.
    pytest.param(dict(expand=np.ones(10), expand_sig=np.ones((1, 1))), "expand_sig",
                 "confused: size=10, arr_size=1, rank=1, effrank=0, arr.nd=2, dims=[ 10 ],"
                 " arr.dims=[ 1 1 ]\n", id="confused"),
    # Missing axes.
    pytest.param(dict(gweigh=np.ones(3), vary=2.0), "vary",
                 "0-th dimension must be 3 but got 0 (not defined).\n", id="scalar-for-3"),
    pytest.param(dict(sqmc=np.ones(5)), "sqmc",
                 "1-th dimension must be 4 but got 0 (not defined).\n", id="vector-sqmc"),
    pytest.param(dict(ifunr=np.ones(4)), "ifunr",
                 "1-th dimension must be 3 but got 0 (not defined).\n", id="vector-ifunr"),
    # Lengths against asked extents.
    pytest.param(dict(gweigh=np.ones(5), vary=np.ones(4)), "vary",
                 "0-th dimension must be fixed to 5 but got 4\n", id="4-for-5"),
    pytest.param(dict(sqmc=np.ones((3, 3))), "sqmc",
                 "1-th dimension must be fixed to 4 but got 3\n", id="sqmc-3-columns"),
    pytest.param(dict(sqmc=np.ones((3, 5))), "sqmc",
                 "1-th dimension must be fixed to 4 but got 5\n", id="sqmc-5-columns"),
    pytest.param(dict(ifunr=np.ones((4, 2))), "ifunr",
                 "1-th dimension must be fixed to 3 but got 2\n", id="ifunr-nom"),
    pytest.param(dict(ders=np.ones((3, 2))), "ders",
                 "0-th dimension must be fixed to 4 but got 3\n", id="ders-nal"),
    # Pairing with the given array's axes longer than 1.
    pytest.param(dict(vary=np.ones((1, 3))), "vary",
                 "0-th dimension must be fixed to 2 but got 3 (real index=1)\n", id="real-index-1"),
    pytest.param(dict(ifuni=np.ones((4, 1, 5))), "ifuni",
                 "1-th dimension must be fixed to 3 but got 5 (real index=2)\n", id="real-index-2"),
    # Axes of length 0 or 1 under a larger asked extent hold too few elements.
    pytest.param(dict(gweigh=np.ones(3), vary=np.array([2.0])), "vary",
                 "0-th dimension must be fixed to 3 but got 1\n", id="short-1"),
    pytest.param(dict(vary=np.array([])), "vary",
                 "0-th dimension must be fixed to 2 but got 0\n", id="short-0"),
    pytest.param(dict(sqmc=np.ones((3, 1))), "sqmc",
                 "1-th dimension must be fixed to 4 but got 1\n", id="sqmc-1-column"),
    pytest.param(dict(ifuni=np.ones((4, 0))), "ifuni",
                 "1-th dimension must be fixed to 3 but got 0\n", id="ifuni-no-columns"),
    pytest.param(dict(ders=np.ones((1, 2))), "ders",
                 "0-th dimension must be fixed to 4 but got 1\n", id="ders-1-row"),
    pytest.param(nom1(ifunr=np.zeros(0)), "ifunr",
                 "1-th dimension must be fixed to 1 but got 0\n", id="empty-vector-for-nom-1"),
]


@pytest.mark.parametrize("overrides, name, line", REFUSED)
def test_refused_shape(overrides, name, line, capfd, refcounts):
    args = exact_call("chi2")
    args.update(overrides)
    saved = snapshot(args.values())
    capfd.readouterr()
    refcounts.watch(args.values())
    with pytest.raises(ERROR) as info:
        fitkern.chi2(**args)
    assert str(info.value) == message(name)
    assert capfd.readouterr() == ("", line)
    assert refcounts.changed() == []
    assert_untouched(args.values(), saved)


LARGE = [
    pytest.param("gweigh", (2**31,), id="free-2**31"),
    pytest.param("gweigh", (2**16, 2**16), id="free-folded-2**32"),
    pytest.param("ifunr", (2**31, 3), id="free-2d-2**31"),
    pytest.param("vary", (2**31,), id="asked-2**31"),
]


@pytest.mark.parametrize("name, shape", LARGE)
def test_extent_of_2_31_or_more_is_refused(name, shape, capfd):
    huge = np.broadcast_to(np.zeros(1), shape)
    capfd.readouterr()
    with pytest.raises(ERROR) as info:
        call_chi2(**{name: huge})
    assert str(info.value) == message(name)
    err = capfd.readouterr().err
    assert err.endswith("\n") and err.count("\n") == 1


# ---- NumPy's own failures pass through ------------------------------------

class Sentinel(Exception):
    pass


SENTINEL = Sentinel("from __float__")


class Unconvertible:
    def __float__(self):
        raise SENTINEL


PASSED_THROUGH = [
    pytest.param("gweigh", ["abc"], id="list-of-text"),
    # A string of its own: the interned constant's count is shared with
    # whatever else in the process uses it.
    pytest.param("sqmc", "".join(["ab", "c"]), id="text"),
    pytest.param("vary", np.array(["1.0", "x"]), id="text-array"),
    pytest.param("ifuni", np.array([[object()] * 3] * 4, dtype=object), id="object-array"),
]


@pytest.mark.parametrize("name, value", PASSED_THROUGH)
def test_numpy_exception_passes_through(name, value, capfd, refcounts):
    args = exact_call("chi2")
    args[name] = value
    refcounts.watch(args.values())
    with pytest.raises(Exception) as info:
        fitkern.chi2(**args)
    assert (type(info.value), str(info.value)) == numpy_error(value)
    assert capfd.readouterr().err == ""
    assert refcounts.changed() == []


@pytest.mark.parametrize("value", [[Unconvertible(), 1.0],
                                   np.array([Unconvertible(), 1.0], dtype=object)],
                         ids=["list", "object-array"])
def test_numpy_exception_is_the_very_same(value):
    with pytest.raises(Sentinel) as info:
        call_chi2(gweigh=value)
    assert info.value is SENTINEL


# ---- hidden output arrays -------------------------------------------------

@pytest.mark.parametrize("iom", [[], np.array([])], ids=["list", "array"])
def test_empty_iom_fails_at_the_hidden_array(iom, capfd, refcounts):
    # dh is refused too, but it comes later than the hidden outputs.
    x0, dh, wb = np.ones(2), np.ones(3), "junk"
    refcounts.watch([iom, x0, dh, wb])
    with pytest.raises(ValueError) as info:
        fitkern.matsum(1.0, iom, x0, dh, wb)
    assert type(info.value) is ValueError
    assert str(info.value) == EMPTY_FREQUENCIES
    assert capfd.readouterr().err == ""
    assert refcounts.changed() == []


def test_hidden_arrays_are_new_and_float64():
    iom, x0 = np.array([1.0, 2.0]), np.array([0.5])
    gr, gi = fitkern.matsum(1.0, iom, x0, x0, x0)
    for out in (gr, gi):
        assert out.dtype == np.float64 and out.shape == (2,) and out.flags.f_contiguous
        assert out.flags.owndata and out.flags.writeable
        assert not np.shares_memory(out, iom) and not np.shares_memory(out, x0)
    # The result tuple passed its references on and is gone: the names here
    # are all that keep the arrays.
    watchers = [weakref.ref(gr), weakref.ref(gi)]
    del gr, gi, out
    assert [w() for w in watchers] == [None, None]


# ---- scalar conversion ----------------------------------------------------

def matsum_at(en):
    return fitkern.matsum(**(exact_call("matsum") | {"en": en}))


class FloatSub(float):
    def __float__(self):
        return 99.0


class HasFloat:
    def __float__(self):
        return 4.25


def own_list():
    a = []
    a.append(a)
    return a


SCALARS = [
    pytest.param(2.5, 2.5, id="float"),
    pytest.param(2, 2.0, id="int"),
    pytest.param("2.5", 2.5, id="text"),
    pytest.param(b"2.5", 2.5, id="bytes"),
    pytest.param(3 + 4j, 3.0, id="complex"),
    pytest.param([2.5, 7], 2.5, id="list"),
    pytest.param([[1.5], 9], 1.5, id="nested-list"),
    pytest.param((0.75,), 0.75, id="tuple"),
    pytest.param([3 + 4j], 3.0, id="list-of-complex"),
    pytest.param(FloatSub(1.25), 1.25, id="float-subclass-value-not-__float__"),
    pytest.param(HasFloat(), 4.25, id="__float__"),
    pytest.param(np.float32(0.5), 0.5, id="float32"),
    pytest.param(np.array([1.75, 2.0]), 1.75, id="array"),
    pytest.param([[[[[[[[[[0.125]]]]]]]]]], 0.125, id="depth-10"),
]


@pytest.mark.parametrize("value, expected", SCALARS)
def test_scalar_conversion(value, expected):
    got, want = matsum_at(value), matsum_at(expected)
    assert all(np.array_equal(g, w) for g, w in zip(got, want))


class FloatRaises:
    def __float__(self):
        raise KeyError("inner")


SCALAR_FAILURES = [
    pytest.param(None, TypeError, id="None"),
    pytest.param(b"abc", ValueError, id="bytes"),
    pytest.param("abc", ValueError, id="text"),
    pytest.param([], IndexError, id="empty-list"),
    pytest.param((), IndexError, id="empty-tuple"),
    pytest.param([None], TypeError, id="list-of-None"),
    pytest.param([[]], IndexError, id="list-of-empty-list"),
    pytest.param(FloatRaises(), KeyError, id="__float__-raises"),
    pytest.param(object(), TypeError, id="object"),
    pytest.param(2**1024, OverflowError, id="huge-int"),
    pytest.param([[2**1024], 1.0], OverflowError, id="huge-int-inside"),
    pytest.param(np.array([]), IndexError, id="empty-array"),
]

EN_MESSAGE = scalar_message("matsum")


@pytest.mark.parametrize("value, cls", SCALAR_FAILURES)
def test_scalar_conversion_failure(value, cls, capfd):
    with pytest.raises(Exception) as info:
        matsum_at(value)
    assert type(info.value) is cls
    assert info.value.args == (EN_MESSAGE,)
    assert capfd.readouterr().err == ""


def test_list_holding_itself_fails_cleanly():
    with pytest.raises(Exception) as info:
        matsum_at(own_list())
    assert info.value.args == (EN_MESSAGE,)
    assert not isinstance(info.value, RecursionError)


# Interrupts, exits and failed allocations are no verdict on a value: they
# reach the caller as raised, whatever would have been tried next.

class Raises:
    """Raises the given exception from __float__."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class ListRaises(list):
    """A list whose own __float__ raises; its item 0 would give a value."""

    def __init__(self, error):
        super().__init__([2.5])
        self.error = error

    def __float__(self):
        raise self.error


class ItemRaises:
    """float() refuses it, and fetching its item 0 raises."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.error


class RealRaises(complex):
    @property
    def real(self):
        raise self.error


def real_raises(error):
    value = RealRaises(1.0)
    value.error = error
    return value


def object_0d(error):
    holder = np.empty((), dtype=object)
    holder[()] = Raises(error)
    return holder


PROPAGATING = [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError]
CARRIERS = [
    pytest.param(Raises, id="__float__"),
    pytest.param(ListRaises, id="list-subclass-__float__"),
    pytest.param(object_0d, id="0d-object-array"),
    pytest.param(lambda error: [[Raises(error)]], id="nested-item"),
    pytest.param(ItemRaises, id="item-0-fetch"),
    pytest.param(real_raises, id="complex-real"),
]


@pytest.mark.parametrize("carrier", CARRIERS)
@pytest.mark.parametrize("cls", PROPAGATING, ids=lambda c: c.__name__)
def test_interrupts_and_exits_propagate_unchanged(cls, carrier):
    error = cls("raised", 3)
    with pytest.raises(cls) as info:
        matsum_at(carrier(error))
    assert info.value is error and info.value.args == ("raised", 3)
    # Raised where it was raised: the frame that raised it is still on the
    # traceback, not replaced by the routine's.
    assert info.traceback[-1].name in {"__float__", "__getitem__", "real"}


class ListValueError(list):
    def __float__(self):
        raise ValueError("not this way")


def test_ordinary_exceptions_still_fall_back_to_item_0():
    got, want = matsum_at(ListValueError([2.5])), matsum_at(2.5)
    assert all(np.array_equal(g, w) for g, w in zip(got, want))


def test_exit_from_float_exits_with_its_status():
    code = """
import numpy as np, sys, fitkern
class Exits:
    def __float__(self):
        sys.exit(3)
fitkern.matsum(Exits(), np.ones(1), np.ones(1), np.ones(1), np.ones(1))
print("returned")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (3, "", "")


class OwnFloat(np.ndarray):
    def __float__(self):
        return 42.0


def float_or_error(value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return float(value)
        except TypeError:
            return TypeError


def test_array_with_its_own_float_conversion_gets_float():
    got, want = matsum_at(np.array([1.0, 2.0]).view(OwnFloat)), matsum_at(42.0)
    assert all(np.array_equal(g, w) for g, w in zip(got, want))


def test_one_element_matrix_gets_float():
    # Its items keep two axes, so only float() can give its value; NumPy
    # gives it (with a deprecation warning) before 2.4 and refuses it since.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        matrix = np.matrix([[2.5]])
    expected = float_or_error(matrix)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if expected is TypeError:
            with pytest.raises(TypeError, match=re.escape(EN_MESSAGE)):
                matsum_at(matrix)
            return
        got, want = matsum_at(matrix), matsum_at(expected)
    assert all(np.array_equal(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("value", [np.array([1.75]), np.array([[1.75]]), np.array([1.75]).view(Sub)],
                         ids=["1d", "2d", "subclass"])
def test_plain_arrays_convert_without_a_warning(value):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = matsum_at(value)
    assert caught == []
    assert all(np.array_equal(g, w) for g, w in zip(got, matsum_at(1.75)))
