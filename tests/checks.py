"""Comparisons and witnesses shared by the tests: bit patterns, the module's
error class, reference counts, refusals, and the kernels called through ctypes."""
import contextlib
import ctypes
import os
import sys

import numpy as np

import fitkern
from calls import ROUTINES, TABLE, exact_call, extents_of, lengthened, too_long


def bits(x):
    """The IEEE bit patterns of a float or a float64 array, as unsigned 64-bit integers."""
    return np.asarray(x, dtype=np.float64).view(np.uint64)


def assert_bitwise(actual, expected):
    """Equal bit for bit; NaN matches NaN whatever its sign or payload, which
    IEEE leaves to the hardware.

    Takes what the routines return: floats, arrays (complex ones compared as
    their pairs of doubles), and tuples of either.
    """
    if isinstance(expected, tuple):
        assert type(actual) is tuple and len(actual) == len(expected), (actual, expected)
        for a, e in zip(actual, expected):
            assert_bitwise(a, e)
        return
    if isinstance(expected, float):
        assert type(actual) is float, (actual, expected)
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


@contextlib.contextmanager
def stderr_discarded():
    """The process's stderr, where the extent test writes, sent nowhere."""
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


def _error_class():
    # The module keeps its exception class out of its namespace.
    routine = ROUTINES[0]
    try:
        with stderr_discarded():
            getattr(fitkern, routine)(**lengthened(exact_call(routine), too_long(routine)))
    except Exception as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("a call with an argument too long must be refused")


# fitkern.error, the class of the module's own refusals.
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


# ---- the exported kernels through ctypes -------------------------------

# ---- the exported kernels through ctypes -------------------------------


def kernel(routine):
    """The exported kernel of routine (chi2_, matsum_, kramskron_) through
    ctypes: every result, array and scalar by a pointer to double (a
    complex128 result as its pairs), then the extents by pointers to int."""
    row = TABLE[routine]
    f = getattr(ctypes.CDLL(fitkern.__file__), routine + "_")
    doubles = len(row.results) + len(row.hidden) + len(row.signature)
    f.argtypes = ([ctypes.POINTER(ctypes.c_double)] * doubles
                  + [ctypes.POINTER(ctypes.c_int)] * len(row.kernel_extents))
    f.restype = None
    return f


def ptr(a):
    """The data of a float64 (or complex128) array as a kernel argument; None stays null."""
    if a is None:
        return None
    if np.iscomplexobj(a):
        a = a.view(np.float64)
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def int_ref(n):
    return ctypes.byref(ctypes.c_int(n))


def call_kernel(routine, args):
    """The routine's kernel called directly with the arguments of a valid
    call (float64 arrays in column-major order, floats for scalars); gives
    the results as the routine returns them. The outputs start as NaN, so an
    output that the kernel leaves alone shows."""
    row = TABLE[routine]
    n = extents_of(routine, args)
    floats = [ctypes.c_double(np.nan) for _ in row.results]
    arrays = [np.full([n[v] for v in row.extents[name]], np.nan,
                      dtype=np.complex128 if code == "D" else np.float64)
              for name, code in row.hidden.items()]
    inputs = []
    for name in row.signature:
        value = args[name]
        if isinstance(value, np.ndarray):
            assert value.dtype == np.float64 and value.flags.f_contiguous, name
            inputs.append(ptr(value))
        else:
            inputs.append(ctypes.byref(ctypes.c_double(value)))
    kernel(routine)(*(ctypes.byref(f) for f in floats), *(ptr(a) for a in arrays), *inputs,
                    *(int_ref(n[var]) for var in row.kernel_extents))
    results = tuple(f.value for f in floats) + tuple(arrays)
    return results if len(results) > 1 else results[0]


# Arrays that hold the same values as `a` but cannot be used in place.

def every_second(a):
    """A view of every second element of a longer array."""
    longer = np.zeros((2 * a.shape[0],) + a.shape[1:], order="F")
    longer[::2] = a
    return longer[::2]


def read_only(a):
    a = a.copy(order="F")
    a.flags.writeable = False
    return a
