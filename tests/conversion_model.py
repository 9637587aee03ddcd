"""A plain-Python model of what a caller sees of argument conversion.

It follows the documented rules, not the module's code: the extent test with
its diagnostic lines, the binding of dimension variables in each routine's
conversion order, hidden output arrays, the scalar conversion, the checks
made before a kernel runs, and (on success) the kernels of `reference`, all
as the routine table of `calls` gives them.
`predict` gives the Outcome of a whole call; `observe` gives the Outcome of
a real call, for comparison.
"""
import dataclasses
import math

import numpy as np

import fitkern
from calls import (CONVERSION_ORDER, EMPTY_FREQUENCIES, EXTENTS, HIDDEN, SCALARS, SIGNATURE, TABLE,
                   conversion_message, scalar_message)
from checks import ERROR, assert_bitwise

# Free extents must fit a signed 32-bit dimension variable.
EXTENT_LIMIT = 2**31


# ---- the extent test --------------------------------------------------


def _fixed(k, asked, got):
    return f"{k}-th dimension must be fixed to {asked} but got {got}\n"


def fit_extents(shape, asked):
    """The extent test for an array of `shape` against the extents `asked`
    (-1 free). Gives (extents, None) when the shape fits, else (None, line)."""
    shape, ext = list(shape), list(asked)
    n, r = len(shape), len(ext)
    free = [e < 0 for e in ext]
    size = math.prod(shape)
    if n == r:
        for k in range(r):
            if free[k]:
                ext[k] = shape[k]
            elif shape[k] != ext[k] and not (shape[k] == 1 and ext[k] == 0):
                # Includes a length of 0 or 1 under a larger asked extent.
                return None, _fixed(k, ext[k], shape[k])
    elif n < r:
        for k in range(n):
            if free[k]:
                ext[k] = shape[k] or 1
            elif shape[k] != ext[k]:
                return None, _fixed(k, ext[k], shape[k])
        for k in range(n, r):
            if not free[k] and ext[k] > 1:
                return None, f"{k}-th dimension must be {ext[k]} but got 0 (not defined).\n"
        if size == 0 and not free[n] and ext[n] == 1:
            return None, _fixed(n, 1, 0)
        ext[n] = 0 if size == 0 else 1
        for k in range(n + 1, r):
            ext[k] = 1
    else:
        effrank = sum(1 for length in shape if length > 1)
        if not free[r - 1] and effrank > r:
            return None, f"too many axes: {n} (effrank={effrank}), expected rank={r}\n"
        long_axes = iter([(a, length) for a, length in enumerate(shape) if length > 1])
        for k in range(r):
            axis, length = next(long_axes, (n, 1))
            if free[k]:
                ext[k] = length
            else:
                if length > 1 and length != ext[k]:
                    return None, (f"{k}-th dimension must be fixed to {ext[k]} but got "
                                  f"{length} (real index={axis})\n")
                if ext[k] == 0:
                    ext[k] = 1
        for _ in range(n - r):
            ext[r - 1] *= next(long_axes, (n, 1))[1]
        if math.prod(ext) != size:
            return None, (f"confused: size={math.prod(ext)}, arr_size={size}, rank={r}, "
                          f"effrank={effrank}, arr.nd={n}, dims=["
                          + "".join(f" {e}" for e in ext) + " ], arr.dims=["
                          + "".join(f" {length}" for length in shape) + " ]\n")
    for k in range(r):
        if free[k] and ext[k] >= EXTENT_LIMIT:
            return None, f"{k}-th dimension must be below {EXTENT_LIMIT} but got {ext[k]}\n"
    return ext, None


# ---- the scalar conversion --------------------------------------------

# The descent through first items stops somewhere within a few dozen levels;
# callers of this model keep well away from that depth.
SCALAR_DEPTH = 32


def _is_sequence(x):
    return hasattr(type(x), "__getitem__") and not isinstance(x, dict)


def scalar_value(x, depth=0):
    """(value, None) on success, else (None, class of the exception)."""
    if isinstance(x, float):
        return float.__float__(x), None
    pending = None
    if not (isinstance(x, np.ndarray) and x.ndim > 0):
        try:
            return float(x), None
        except Exception as e:  # noqa: BLE001 - every class is passed on
            pending = type(e)
    if depth < SCALAR_DEPTH and not isinstance(x, (str, bytes)):
        try:
            if isinstance(x, complex):
                return scalar_value(x.real, depth + 1)
            if _is_sequence(x):
                return scalar_value(type(x).__getitem__(x, 0), depth + 1)
        except Exception as e:  # noqa: BLE001 - the failed fetch's class
            return None, type(e)
    return None, pending or ERROR


# ---- the routines, in conversion order ----------------------------------

@dataclasses.dataclass(frozen=True)
class Step:
    name: str
    extents: tuple  # dimension variable names or integer constants
    kind: str = "in"  # "in", "scalar" or "hidden"


def _steps(routine):
    kinds = {**{n: "hidden" for n in HIDDEN[routine]}, **{n: "scalar" for n in SCALARS[routine]}}
    return tuple(Step(n, EXTENTS[routine][n], kinds.get(n, "in"))
                 for n in CONVERSION_ORDER[routine])


ROUTINES = {routine: _steps(routine) for routine in CONVERSION_ORDER}


def message(routine, step):
    if step.kind == "scalar":
        return scalar_message(routine, step.name)
    return conversion_message(routine, step.name)


# ---- outcomes -----------------------------------------------------------


@dataclasses.dataclass
class Outcome:
    result: object = None
    exc_type: type = None
    message: str = None
    stderr: str = ""

    @property
    def failed(self):
        return self.exc_type is not None

    def describe(self):
        if self.failed:
            return f"{self.exc_type.__name__}({self.message!r}) stderr={self.stderr!r}"
        return f"result {self.result!r} stderr={self.stderr!r}"


def observe(routine, kwargs, capfd):
    """Calls the routine and records what the caller sees."""
    capfd.readouterr()
    try:
        result = getattr(fitkern, routine)(**kwargs)
    except Exception as e:  # noqa: BLE001 - the class is what is compared
        out = Outcome(exc_type=type(e), message=str(e))
    else:
        out = Outcome(result=result)
    out.stderr = capfd.readouterr().err
    return out


def _plain(value):
    """What NumPy's conversion of a non-array gives: a float64 array."""
    return np.array(value, dtype=np.float64, order="F")


def predict(routine, kwargs):
    """The Outcome that the rules give for this call."""
    bound, arrays, scalars = {}, {}, {}
    for step in ROUTINES[routine]:
        if step.kind == "scalar":
            value, cls = scalar_value(kwargs[step.name])
            if cls is not None:
                return Outcome(exc_type=cls, message=message(routine, step))
            scalars[step.name] = value
            continue
        asked = [e if isinstance(e, int) else bound.get(e, -1) for e in step.extents]
        if step.kind == "hidden":
            if any(e <= 0 for e in asked):
                assert asked == [0]  # every hidden output is a vector of nom elements
                return Outcome(exc_type=ValueError, message=EMPTY_FREQUENCIES)
            continue
        given = kwargs[step.name]
        try:
            if isinstance(given, np.ndarray):
                # The shape of an array is tested before any element is cast.
                extents, line = fit_extents(given.shape, asked)
                plain = _plain(given) if line is None else None
            else:
                plain = _plain(given)
                extents, line = fit_extents(plain.shape, asked)
        except Exception as e:  # noqa: BLE001 - NumPy's exception stands
            return Outcome(exc_type=type(e), message=str(e))
        if line is not None:
            return Outcome(exc_type=ERROR, message=message(routine, step), stderr=line)
        for e, value in zip(step.extents, extents):
            if isinstance(e, str) and e not in bound:
                bound[e] = value
        arrays[step.name] = plain.ravel(order="F")
    return _after_conversion(routine, bound, arrays, scalars)


def _shaped(arrays, bound, routine):
    """Each argument cut to the extents the kernel reads, column-major."""
    out = {}
    for step in ROUTINES[routine]:
        if step.kind != "in":
            continue
        ext = [e if isinstance(e, int) else bound[e] for e in step.extents]
        out[step.name] = arrays[step.name][: math.prod(ext)].reshape(ext, order="F")
    return out


def _after_conversion(routine, bound, arrays, scalars):
    refused = TABLE[routine].check(bound, arrays)
    if refused is not None:
        cls, text = refused
        return Outcome(exc_type=ERROR if cls == "error" else cls, message=text)
    a = {**_shaped(arrays, bound, routine), **scalars}
    return Outcome(result=TABLE[routine].reference(*(a[n] for n in SIGNATURE[routine])))


# ---- comparing results --------------------------------------------------


def _same_bits(got, want):
    try:
        assert_bitwise(got, want)
    except AssertionError:
        return False
    return True


def same_result(routine, got, want):
    """Bit for bit, as the kernels of `reference` keep the compiled order; the
    result a tuple where the routine returns several values, its arrays new
    and in column-major order."""
    row = TABLE[routine]
    several = len(row.results) + len(row.hidden) > 1
    if isinstance(got, tuple) != several:
        return False
    arrays = got[len(row.results):] if several else (got,) if row.hidden else ()
    return (all(type(g) is np.ndarray and g.flags.f_contiguous for g in arrays)
            and _same_bits(got, want))


def same_outcome(routine, got, want):
    if got.failed or want.failed:
        return (got.exc_type is want.exc_type and got.message == want.message
                and got.stderr == want.stderr)
    return got.stderr == want.stderr == "" and same_result(routine, got.result, want.result)
