"""Hostile and odd values for every argument of every routine.

Each case replaces one argument of an otherwise valid call. What the call
gives (result, or exception class and message, and the line on stderr) must
be what the documented rules give (conversion_model.predict), and where the
value has a plain float64 equivalent, what the call with that equivalent
gives. The process must not crash, the caller's objects must be bitwise
unchanged, and nothing made during the call may outlive it.
"""
import contextlib
import tracemalloc
import warnings

import numpy as np
import pytest

import fitkern
from calls import ROUTINES, SCALARS, random_call, sizes_for
from checks import reference_counts
from conversion_model import observe, predict, same_outcome

ComplexWarning = np.exceptions.ComplexWarning if hasattr(np, "exceptions") else np.ComplexWarning


# ---- valid calls: every extent at least 2, so that lengths 0 and 1 are odd --

def valid_arguments(routine):
    """Tables (two-axis arguments) come in row-major order, so they are
    converted anew on every call and every refusal after them has copies to
    release."""
    args = random_call(routine, np.random.default_rng(2), **sizes_for(routine, "hostile"))
    return {n: np.ascontiguousarray(v) if np.ndim(v) == 2 else v for n, v in args.items()}


ARRAY_ARGUMENTS = [(r, name) for r in ROUTINES
                   for name, v in valid_arguments(r).items() if isinstance(v, np.ndarray)]
SCALAR_ARGUMENTS = [(r, name) for r in ROUTINES for name in SCALARS[r]]


# ---- odd objects --------------------------------------------------------


class ArrayLike:
    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.array(self.values, dtype=dtype)


class ArrayRaises(ArrayLike):
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("__array__ refused")


class ArrayGivesList(ArrayLike):
    def __array__(self, dtype=None, copy=None):
        return list(self.values.flat)


class ArrayGivesOtherShape(ArrayLike):
    """Claims one length, converts to another shape."""

    def __len__(self):
        return 99

    def __array__(self, dtype=None, copy=None):
        return np.array(self.values, dtype=np.int16 if dtype is None else dtype)[None, ..., None]


class Sequence:
    def __init__(self, values):
        self.values = list(np.asarray(values).flat)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


class LenRaises(Sequence):
    def __len__(self):
        raise RuntimeError("__len__ refused")


class LenLies(Sequence):
    def __len__(self):
        return len(self.values) + 3


class GetitemRaises(Sequence):
    def __getitem__(self, i):
        raise RuntimeError("__getitem__ refused")


class FloatRaises:
    def __float__(self):
        raise RuntimeError("__float__ refused")


class FloatLies:
    def __float__(self):
        return "2.5"


class FloatSubclassResult:
    def __float__(self):
        return Float(2.5)


class Float(float):
    def __float__(self):
        return 9.0  # not consulted for a float instance


class Complex(complex):
    @property
    def real(self):
        raise RuntimeError("real refused")


class Index:
    def __index__(self):
        return 3


class Subarray(np.ndarray):
    pass


def self_list(first=None):
    lst = [] if first is None else [first]
    lst.append(lst)
    return lst


def nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


def with_element(v, value, where=0):
    w = v.copy()
    w.flat[where] = value
    return w


def strided(v):
    w = np.zeros(v.shape[:-1] + (2 * v.shape[-1],))
    w[..., ::2] = v
    return w[..., ::2]


def flipped(v):
    index = tuple(slice(None, None, -1) for _ in v.shape)
    return v[index].copy()[index]


def read_only(v):
    w = v.copy()
    w.flags.writeable = False
    return w


def misaligned(v):
    buffer = bytearray(v.nbytes + 1)
    w = np.frombuffer(buffer, dtype=np.float64, count=v.size, offset=1).reshape(v.shape)
    w[...] = v
    return w


def memmap(v, path, mode):
    m = np.memmap(path / "values.dat", dtype=np.float64, mode="w+", shape=v.shape, order="F")
    m[...] = v
    m.flush()
    return m if mode == "w+" else np.memmap(path / "values.dat", dtype=np.float64, mode=mode,
                                            shape=v.shape, order="F")


def matrix(v):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(v)


def masked(v):
    mask = np.zeros(v.shape, dtype=bool)
    mask.flat[0] = True
    return np.ma.masked_array(v.copy(), mask=mask)


def ragged(v):
    rows = np.atleast_2d(v).tolist()
    return rows[:-1] + [rows[-1][:-1]] if len(rows) > 1 else [rows[0], rows[0][:1]]


def object_with(v, item):
    w = v.astype(object)
    w.flat[-1] = item
    return w


# Each kind: name -> (factory(valid value, tmp_path), warning category to
# ignore during the call or None). The factory makes a fresh object per case.
ARRAY_KINDS = {
    "None": lambda v, p: None,
    "str-letters": lambda v, p: "abc",
    "str-number": lambda v, p: "2.5",
    "bytes-letters": lambda v, p: b"abc",
    "bytes-number": lambda v, p: b"2.5",
    "bytearray": lambda v, p: bytearray(range(1, v.size + 1)),
    "memoryview": lambda v, p: memoryview(np.ascontiguousarray(v)),
    "dict": lambda v, p: {},
    "set": lambda v, p: {1.0, 2.0},
    "object": lambda v, p: object(),
    "nested-list": lambda v, p: v.tolist(),
    "nested-tuple": lambda v, p: tuple(map(tuple, np.atleast_2d(v).tolist())),
    "list-of-columns": lambda v, p: v[..., None].tolist(),
    "ragged-list": lambda v, p: ragged(v),
    "empty-list": lambda v, p: [],
    "list-of-empty": lambda v, p: [[]],
    "deep-list": lambda v, p: nested(float(v.flat[0]), 20),
    "0-d-array": lambda v, p: np.array(v.flat[1]),
    "numpy-scalar": lambda v, p: np.float64(v.flat[1]),
    "python-float": lambda v, p: float(v.flat[1]),
    "python-int": lambda v, p: 3,
    "object-array": lambda v, p: v.astype(object),
    "object-array-None": lambda v, p: object_with(v, None),
    "object-array-str": lambda v, p: object_with(v, "x"),
    "object-array-list": lambda v, p: object_with(v, [1.0, 2.0]),
    "complex-array": lambda v, p: v + 0.5j,
    "complex-array-warning-raised": lambda v, p: v + 0.5j,
    "complex-list": lambda v, p: [complex(x, 1.0) for x in v.flat],
    "bool-array": lambda v, p: v > np.median(v),
    "int64-array": lambda v, p: np.round(v * 4).astype(np.int64),
    "uint8-array": lambda v, p: np.arange(1, v.size + 1, dtype=np.uint8).reshape(v.shape),
    "float32-array": lambda v, p: v.astype(np.float32),
    "float16-array": lambda v, p: v.astype(np.float16),
    "longdouble-array": lambda v, p: v.astype(np.longdouble),
    "nan-first": lambda v, p: with_element(v, np.nan, 0),
    "nan-last": lambda v, p: with_element(v, np.nan, -1),
    "inf": lambda v, p: with_element(v, np.inf, 1),
    "-inf": lambda v, p: with_element(v, -np.inf, -1),
    "huge-values": lambda v, p: np.full(v.shape, 1e308),
    "subnormal-values": lambda v, p: np.full(v.shape, 5e-324),
    "zeros": lambda v, p: np.zeros(v.shape),
    "negative-zeros": lambda v, p: np.full(v.shape, -0.0),
    "zero-length-first-axis": lambda v, p: np.empty((0,) + v.shape[1:]),
    "zero-length-last-axis": lambda v, p: np.empty(v.shape[:-1] + (0,)),
    "zero-length-extra-axis": lambda v, p: np.empty(v.shape + (0,)),
    "extra-axis-front": lambda v, p: v.copy()[None],
    "extra-axis-back": lambda v, p: v.copy()[..., None],
    "extra-axes-both": lambda v, p: v.copy()[None, ..., None, None],
    "one-element": lambda v, p: v.flat[:1].copy(),
    "one-element-2d": lambda v, p: v.flat[:1].copy().reshape(1, 1),
    "one-more-element": lambda v, p: np.append(v.ravel(), 1.0),
    "non-contiguous": lambda v, p: strided(v),
    "negative-strides": lambda v, p: flipped(v),
    "read-only": lambda v, p: read_only(v),
    "byte-swapped": lambda v, p: v.astype(v.dtype.newbyteorder()),
    "misaligned": lambda v, p: misaligned(v),
    "C-ordered": lambda v, p: np.ascontiguousarray(v),
    "Fortran-ordered": lambda v, p: np.asfortranarray(v),
    "transposed": lambda v, p: v.T.copy(),
    "broadcast": lambda v, p: np.broadcast_to(v.flat[1], v.shape),
    "broadcast-2**31": lambda v, p: np.broadcast_to(1.0, (2**31,) + v.shape[1:]),
    "broadcast-2**32+2": lambda v, p: np.broadcast_to(1.0, (2**32 + 2,) + v.shape[1:]),
    "masked-array": lambda v, p: masked(v),
    "memmap-writeable": lambda v, p: memmap(v, p, "r+"),
    "memmap-read-only": lambda v, p: memmap(v, p, "r"),
    "memmap-copy-on-write": lambda v, p: memmap(v, p, "c"),
    "matrix": lambda v, p: matrix(v),
    "ndarray-subclass": lambda v, p: np.asfortranarray(v).view(Subarray),
    "__array__": lambda v, p: ArrayLike(v),
    "__array__-raises": lambda v, p: ArrayRaises(v),
    "__array__-gives-list": lambda v, p: ArrayGivesList(v),
    "__array__-gives-other-shape": lambda v, p: ArrayGivesOtherShape(v),
    "sequence": lambda v, p: Sequence(v),
    "__len__-raises": lambda v, p: LenRaises(v),
    "__len__-lies": lambda v, p: LenLies(v),
    "__getitem__-raises": lambda v, p: GetitemRaises(v),
    "__float__-raises": lambda v, p: FloatRaises(),
    "__float__-lies": lambda v, p: FloatLies(),
    "__index__": lambda v, p: Index(),
    "list-holding-itself": lambda v, p: self_list(),
    "list-holding-itself-later": lambda v, p: self_list(1.0),
}
IGNORED_WARNING = {"complex-array": ComplexWarning}

SCALAR_KINDS = {
    "None": lambda p: None,
    "str-letters": lambda p: "abc",
    "str-number": lambda p: " 2.5 ",
    "str-subclass": lambda p: type("Text", (str,), {})("1.5"),
    "bytes-letters": lambda p: b"abc",
    "bytes-number": lambda p: b"2.5",
    "bytearray-number": lambda p: bytearray(b"2.5"),
    "python-int": lambda p: 2,
    "int-beyond-double": lambda p: 10**400,
    "bool": lambda p: True,
    "complex": lambda p: 3 + 4j,
    "complex-real-raises": lambda p: Complex(3, 4),
    "float-subclass": lambda p: Float(1.75),
    "nan": lambda p: float("nan"),
    "inf": lambda p: float("inf"),
    "-inf": lambda p: float("-inf"),
    "negative-zero": lambda p: -0.0,
    "list": lambda p: [2.5, 7],
    "nested-list": lambda p: [[1.5], 9],
    "ragged-list": lambda p: [[1.0, 2.0], [3.0]],
    "empty-list": lambda p: [],
    "empty-tuple": lambda p: (),
    "list-of-empty": lambda p: [[]],
    "list-of-None": lambda p: [None],
    "list-of-str": lambda p: ["abc"],
    "deep-list": lambda p: nested(0.5, 10),
    "too-deep-list": lambda p: nested(0.5, 200),
    "0-d-array": lambda p: np.array(1.25),
    "1-d-array": lambda p: np.array([1.25, 2.0]),
    "2-d-array": lambda p: np.array([[0.75, 2.0], [3.0, 4.0]]),
    "empty-array": lambda p: np.empty(0),
    "empty-2-d-array": lambda p: np.empty((0, 3)),
    "object-array": lambda p: np.array([None, 1.0], dtype=object),
    "complex-array": lambda p: np.array([3 + 4j]),
    "bool-array": lambda p: np.array([True, False]),
    "byte-swapped-array": lambda p: np.array([1.5], dtype=">f8"),
    "masked-array": lambda p: np.ma.masked_array([1.5, 2.0], mask=[True, False]),
    "memmap": lambda p: memmap(np.array([0.625]), p, "r"),
    "float32-scalar": lambda p: np.float32(0.1),
    "complex128-scalar": lambda p: np.complex128(2 - 1j),
    "longdouble-scalar": lambda p: np.longdouble(1.5),
    "dict": lambda p: {0: 1.0},
    "set": lambda p: {1.0},
    "object": lambda p: object(),
    "__float__-raises": lambda p: FloatRaises(),
    "__float__-lies": lambda p: FloatLies(),
    "__float__-gives-float-subclass": lambda p: FloatSubclassResult(),
    "__index__": lambda p: Index(),
    "__array__": lambda p: ArrayLike(np.array([2.0])),
    "__getitem__-raises": lambda p: GetitemRaises([1.0]),
    "__len__-raises": lambda p: LenRaises([1.0]),
    "sequence": lambda p: Sequence([0.5, 1.0]),
    "list-holding-itself": lambda p: self_list(),
    "list-holding-itself-later": lambda p: self_list(1.0),
}


# ---- what is checked for every case --------------------------------------


def fingerprint(obj, seen=None):
    """Everything a call could change about obj, down to the bits."""
    seen = {} if seen is None else seen
    if id(obj) in seen:
        return ("seen", seen[id(obj)])
    seen[id(obj)] = len(seen)
    if isinstance(obj, np.ndarray):
        root = obj
        while isinstance(root.base, np.ndarray):
            root = root.base
        parts = [type(obj), obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable,
                 root.tobytes(order="A")]
        if obj.size <= 2**20:  # a huge broadcast view is all in its small root
            parts.append(obj.tobytes(order="A"))
        if isinstance(obj, np.ma.MaskedArray):
            parts.append(np.ma.getmaskarray(obj).tobytes())
        if isinstance(root.base, bytearray):
            parts.append(bytes(root.base))
        return tuple(parts)
    if isinstance(obj, (list, tuple)):
        return (type(obj), tuple(fingerprint(o, seen) for o in obj))
    if isinstance(obj, dict):
        return (dict, tuple((k, fingerprint(v, seen)) for k, v in obj.items()))
    if isinstance(obj, float):
        return (type(obj), float.hex(obj))
    if isinstance(obj, (bytearray, memoryview)):
        return (type(obj), bytes(obj))
    if isinstance(obj, (str, bytes, int, complex, set, type(None), np.generic)):
        return (type(obj), repr(obj))
    attributes = sorted(getattr(obj, "__dict__", {}).items())
    return (type(obj), id(obj), tuple((k, fingerprint(v, seen)) for k, v in attributes))


@pytest.fixture(scope="module")
def traced():
    already = tracemalloc.is_tracing()
    if not already:
        tracemalloc.start()
    yield
    if not already:
        tracemalloc.stop()


SHARED_TYPES = (type(None), bool, int, str, bytes)

# Caches of the interpreter and of NumPy (free lists, shape blocks) fill
# during the first calls and then hold a bounded amount; a leak grows with
# every call. A leaked array costs well over 100 bytes (object, shape, data),
# so REPEATS calls of one that leaks keep several times LEAK_BUDGET.
WARM_UP, REPEATS, LEAK_BUDGET = 16, 64, 2048


def traced_growth(call):
    """Traced memory kept by REPEATS further calls, after a warm-up."""
    for _ in range(WARM_UP):
        call()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(REPEATS):
        call()
    return tracemalloc.get_traced_memory()[0] - before


@contextlib.contextmanager
def ignoring(category):
    """Warnings of `category` ignored (None: the test run's filters stand)."""
    with warnings.catch_warnings():
        if category:
            warnings.simplefilter("ignore", category)
        yield


def check_case(routine, kwargs, hostile_name, capfd, ignored_warning=None):
    """Runs one hostile call and checks everything the rules promise."""
    with ignoring(ignored_warning):
        objects = list(kwargs.values())
        prints = [fingerprint(o) for o in objects]
        # Shared constants and singletons have refcounts that others move.
        counted = [o for o in objects if not isinstance(o, SHARED_TYPES)]
        counts = reference_counts(counted)

        got = observe(routine, kwargs, capfd)
        want = predict(routine, kwargs)
        assert same_outcome(routine, got, want), (
            f"{hostile_name}: got {got.describe()}, rules give {want.describe()}")

        function = getattr(fitkern, routine)

        def call():
            try:
                function(**kwargs)
            except Exception:  # noqa: BLE001 - the outcome was checked above
                pass

        grown = traced_growth(call)
        if grown >= LEAK_BUDGET:  # a first use can still fill a cache: look again
            grown = traced_growth(call)
        capfd.readouterr()
        assert grown < LEAK_BUDGET, f"{hostile_name}: {REPEATS} calls kept {grown} bytes"
        del got, want
        assert reference_counts(counted) == counts, f"{hostile_name}: refcounts"
        assert [fingerprint(o) for o in objects] == prints, f"{hostile_name}: objects changed"


def plain_equivalent(value, ignored_warning):
    """The plain float64 array that NumPy makes of value, if it makes one
    (and it is small enough to make)."""
    if isinstance(value, np.ndarray) and value.size > 2**20:
        return None
    with ignoring(ignored_warning):
        try:
            return np.array(value, dtype=np.float64)
        except Exception:  # noqa: BLE001 - no equivalent
            return None


# ---- the sweep ------------------------------------------------------------


@pytest.mark.parametrize("kind", list(ARRAY_KINDS))
@pytest.mark.parametrize("routine,name", ARRAY_ARGUMENTS, ids=lambda x: x)
def test_hostile_array_argument(routine, name, kind, capfd, tmp_path, traced):
    kwargs = valid_arguments(routine)
    hostile = ARRAY_KINDS[kind](kwargs[name], tmp_path)
    ignored = IGNORED_WARNING.get(kind)
    kwargs[name] = hostile
    check_case(routine, kwargs, f"{routine}({name}={kind})", capfd, ignored)

    # The same call with the plain float64 array that the value stands for.
    plain = plain_equivalent(hostile, ignored)
    if plain is not None:
        with ignoring(ignored):
            got = observe(routine, kwargs, capfd)
            want = observe(routine, {**kwargs, name: plain}, capfd)
            assert same_outcome(routine, got, want), (
                f"got {got.describe()}, the plain equivalent gives {want.describe()}")


@pytest.mark.parametrize("kind", list(SCALAR_KINDS))
@pytest.mark.parametrize("routine,name", SCALAR_ARGUMENTS, ids=lambda x: x)
def test_hostile_scalar_argument(routine, name, kind, capfd, tmp_path, traced):
    kwargs = valid_arguments(routine)
    kwargs[name] = SCALAR_KINDS[kind](tmp_path)
    check_case(routine, kwargs, f"{routine}({name}={kind})", capfd)

