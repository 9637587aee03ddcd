"""Comparisons and expectations shared by the routine tests."""
import ctypes
import sys

import numpy as np

import fitkern


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_bitwise(actual, expected):
    """Equal bit for bit; NaN matches NaN whatever its sign or payload.

    Complex arrays are compared as their pairs of doubles.
    """
    actual, expected = np.ascontiguousarray(actual), np.ascontiguousarray(expected)
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    if np.iscomplexobj(expected):
        actual, expected = actual.view(np.float64), expected.view(np.float64)
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    np.testing.assert_array_equal(bits(actual)[~nan], bits(expected)[~nan])


def numpy_error(obj):
    """The class and message NumPy itself raises converting obj to float64."""
    try:
        np.asarray(obj, dtype=np.float64)
    except Exception as e:  # noqa: BLE001 - whatever NumPy raises is the expectation
        return type(e), str(e)
    raise AssertionError(f"NumPy converts {obj!r}")


def _error_class():
    # The module keeps its exception class out of its namespace.
    try:
        fitkern.kramskron([1.0], [1.0], [], [], [], 0.0)
    except Exception as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("an empty grid must be refused")


ERROR = _error_class()


def reference_counts(objects):
    """sys.getrefcount of each object in a sequence.

    Compare only counts taken through this function from the same sequence:
    what the counting itself adds, or leaves out where the interpreter lends
    references, is then the same on both sides. No count means anything
    on its own.
    """
    return [sys.getrefcount(o) for o in objects]


def assert_refused(capfd, refcounts, routine, args, expected, line, keywords=False):
    """Calls routine with the dict args, positionally or by keyword in
    reverse order, and checks the exception, the stderr line and that no
    reference count of the arguments changed."""
    cls, message = expected
    # None is shared by the whole interpreter; its count tells nothing
    refcounts.watch([a for a in args.values() if a is not None])
    capfd.readouterr()
    try:
        if keywords:
            routine(**dict(reversed(list(args.items()))))
        else:
            routine(*args.values())
    except Exception as e:  # noqa: BLE001 - the class is checked below
        error = e
    else:
        raise AssertionError("the call was not refused")
    assert type(error) is cls
    assert str(error) == message
    assert capfd.readouterr().err == line
    del error
    assert refcounts.changed() == []


def kernel(name, doubles, ints):
    """An exported kernel through ctypes: `doubles` pointers to float64
    followed by `ints` pointers to 32-bit integers."""
    f = getattr(ctypes.CDLL(fitkern.__file__), name)
    dp, ip = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
    f.argtypes = [dp] * doubles + [ip] * ints
    f.restype = None
    return f


def ptr(a):
    """The data of a float64 array as a kernel argument; None stays null."""
    return None if a is None else a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
