#!/usr/bin/env python3
"""Coverage-guided fuzzing of the routines' argument conversion and call path.

Each input of the fuzzer (atheris, libFuzzer's engine) decodes to a plan: a
routine, its extents and values, and for every argument the form it reaches
the call in: an array of some dtype, layout, rank and extent, a view, a
subclass, an exporter of the array interface or of its C struct, a buffer, a
list, a tuple, a scalar of some kind, or a hook object whose `__array__`,
`__len__` or `__float__` does something when the call converts it: raises,
or resizes (checked or not), writes, frees or replaces another argument's
array. The call must never crash (the sanitizer build reports any bad memory
access), and then:

- with no hook that changed anything, the call gives what the routine's
  model gives (conversion_model.predict, the kernels of reference.py): the
  same bits, or the same exception class and message and the same line on
  stderr;
- with a hook that changed an argument, the call raises, or gives what the
  model gives for the arguments as the kernel read them (the changed array
  as it was before the hook or after it, whichever the call had bound);
- no call writes to the caller's arrays, and none raises SystemError.

A failed check raises, which atheris reports as a finding with the input
that caused it. Run with the sanitizer runtimes preloaded; .ci/fuzz has the
environment. `--describe FILE...` prints the calls that inputs decode to.
"""
import dataclasses
import decimal
import fractions
import os
import sys
import tempfile
import warnings
from pathlib import Path

import atheris
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

# The model's branches (the extent test's cases, the scalar fallbacks) guide
# the fuzzer along with this file's own.
with atheris.instrument_imports(include=["calls", "conversion_model", "reference", "checks"]):
    import calls
    import conversion_model

import fitkern  # noqa: E402

# Extents small enough that each execution is quick; 130 doubles pass NumPy's
# cache of small data buffers (1024 bytes), so that a read past a freed or
# shrunk buffer of that size reaches the sanitizer.
EXTENTS = (0, 1, 2, 3, 5, 130)
DTYPES = ("float64", "float32", "float16", "int64", "int32", "int8", "uint8", "bool",
          "complex128", "complex64", "longdouble", ">f8", "object")
LAYOUTS = ("as-made", "C", "F", "every-second", "reversed", "transposed", "read-only",
           "subclass")
SHAPES = ("as-made", "leading-axis", "trailing-axis", "flat", "0-d", "longer", "shorter",
          "empty", "huge-view")
FORMS = ("direct", "hook", "interface", "struct", "memoryview", "list", "tuple", "sequence",
         "scalar", "none")
SCALAR_FORMS = ("float", "int", "float64", "float32", "int64", "bool", "complex", "fraction",
                "decimal", "str", "0-d", "1-element", "list", "nested", "tuple", "none",
                "hook", "empty", "bytes", "float-of-other-type")
ACTIONS = ("none", "raise", "shrink", "grow", "grow-far", "write", "free", "replace")
RESIZES = ("shrink", "grow", "grow-far")
SPECIAL = (np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, 1e308, -1e308)
# Not KeyError, whose str() quotes its message, which the messages compared
# as str() would then differ in.
RAISED = (ValueError, TypeError, RuntimeError, ArithmeticError, LookupError)
# The forms that hand the call the base array object itself: only these may
# resize it unchecked. Unchecked resizes under the other forms' views and
# exporters would leave the caller's own objects dangling, which NumPy
# leaves to the caller.
OWN_OBJECT_FORMS = ("direct", "hook")
HOOK_FORMS = ("hook", "sequence")


class Sub(np.ndarray):
    pass


@dataclasses.dataclass
class Action:
    kind: str = "none"
    victim: str = ""
    refcheck: bool = True
    raised: int = 0


@dataclasses.dataclass
class ArgPlan:
    name: str
    form: str
    dtype: str = "float64"
    layout: str = "as-made"
    shape: str = "as-made"
    special: tuple = ()  # (flat index, value) written before the transforms
    action: Action = dataclasses.field(default_factory=Action)


@dataclasses.dataclass
class Plan:
    routine: str
    sizes: dict
    seed: int
    args: list

    def describe(self):
        lines = [f"fitkern.{self.routine} at {self.sizes}, values from seed {self.seed}"]
        for a in self.args:
            act = a.action
            how = "" if act.kind == "none" else (
                f"; its hook raises {RAISED[act.raised].__name__}" if act.kind == "raise" else
                f"; its hook does {act.kind} on {act.victim} (refcheck={act.refcheck})")
            made = a.form if a.name in calls.TABLE[self.routine].scalars else \
                f"{a.form}, {a.dtype}, {a.layout}, {a.shape}"
            special = f", element {a.special[0]} set to {a.special[1]}" if a.special else ""
            lines.append(f"  {a.name}: {made}{special}{how}")
        return "\n".join(lines)


# ---- decoding the fuzzer's bytes -----------------------------------------


class Choices:
    """The fuzzer's bytes read as a series of choices, one byte each (the
    seed two), the first of each list when the bytes run out: an input
    written by hand lists its choices in the order that decode() makes them."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        self.at += 1
        return self.data[self.at - 1] if self.at <= len(self.data) else 0

    def pick(self, choices):
        return choices[self.byte() % len(choices)]

    def number(self, limit):
        return (self.byte() << 8 | self.byte()) % limit


@atheris.instrument_func
def decode(data):
    take = Choices(data)
    routine = take.pick(calls.ROUTINES)
    row = calls.TABLE[routine]
    sizes = {var: take.pick(EXTENTS) for var in row.kernel_extents}
    seed = take.number(2**16)
    names = row.signature
    args = []
    for name in names:
        scalar = name in row.scalars
        plan = ArgPlan(name, take.pick(SCALAR_FORMS if scalar else FORMS))
        if not scalar:
            plan.dtype, plan.layout, plan.shape = (take.pick(DTYPES), take.pick(LAYOUTS),
                                                   take.pick(SHAPES))
        special = take.byte()
        if special % 4 == 3:
            plan.special = (special // 4, take.pick(SPECIAL))
        if plan.form in HOOK_FORMS:
            plan.action = Action(take.pick(ACTIONS), take.pick([n for n in names if n != name]),
                                 take.pick((True, False)), take.byte() % len(RAISED))
        args.append(plan)
    plan = Plan(routine, sizes, seed, args)
    forms = {a.name: a.form for a in args}
    order = calls.CONVERSION_ORDER[routine]
    for a in args:
        victim = a.action.victim
        if victim and forms[victim] not in OWN_OBJECT_FORMS:
            a.action.refcheck = True
        # NumPy resizes an array whose buffer a memoryview exports (it
        # counts references only), which leaves the caller's own memoryview
        # dangling: not a call the module could make sound, unless the
        # memoryview was converted before the resize.
        if (forms.get(victim) == "memoryview" and a.action.kind in RESIZES
                and order.index(victim) > order.index(a.name)):
            a.action.kind = "write"
    # One hook at most changes anything, so that the arguments the kernel
    # read are one of two states of one array.
    acting = [a for a in plan.args if a.action.kind not in ("none", "raise")]
    for a in acting[1:]:
        a.action = Action()
    return plan


# ---- the arguments --------------------------------------------------------


@atheris.instrument_func
def transformed(values, a):
    """The array that argument plan `a` makes from the valid call's values."""
    x = np.array(values, dtype=np.float64, order="F")
    if a.special and x.size:
        x.reshape(-1, order="A")[a.special[0] % x.size] = a.special[1]
    shape = a.shape
    if shape == "leading-axis":
        x = x[None, ...]
    elif shape == "trailing-axis":
        x = x[..., None]
    elif shape == "flat":
        x = x.ravel(order="F")
    elif shape == "0-d":
        x = np.array(x.ravel()[0] if x.size else 0.5)
    elif shape == "longer":
        x = np.concatenate([x, x[-1:] if x.size else np.full((1,) + x.shape[1:], 0.5)])
    elif shape == "shorter":
        x = x[:-1]
    elif shape == "empty":
        x = x[:0]
    elif shape == "huge-view" and x.ndim == 1:
        # An extent past a signed 32-bit dimension variable, refused before
        # any element is read: a view of one element.
        x = np.broadcast_to(x[:1] if x.size else np.ones(1), (2**31,))
    if shape == "huge-view" and x.ndim == 1:
        return x
    # A base of its own, which a hook can resize, but for the layouts below
    # that make views.
    x = np.array(x, dtype=np.dtype(a.dtype), order="K")
    layout = a.layout
    if layout == "C":
        x = np.ascontiguousarray(x)
    elif layout == "F":
        x = np.asfortranarray(x)
    elif layout == "every-second" and x.ndim:
        longer = np.zeros((2 * x.shape[0],) + x.shape[1:], dtype=x.dtype)
        longer[::2] = x
        x = longer[::2]
    elif layout == "reversed" and x.ndim:
        x = x[::-1].copy()[::-1]
    elif layout == "transposed" and x.ndim == 2:
        x = np.ascontiguousarray(x.T).T
    elif layout == "read-only":
        x = x.copy(order="K")
        x.flags.writeable = False
    elif layout == "subclass" and x.base is None:
        # Owns its data, so that it can be resized like a plain array.
        sub = Sub(x.shape, dtype=x.dtype, order="F" if x.flags.f_contiguous else "C")
        sub[...] = x
        x = sub
    return x


class Box:
    """The one holder of an array that a hook object hands over."""

    def __init__(self, array):
        self.items = [array]


class Hook:
    """Does its action once, on the first conversion hook the call runs."""

    def __init__(self, action, run):
        self._action, self._run = action, run

    def fire(self):
        """A raising hook raises every time; any other acts once."""
        action = self._action
        if action is not None:
            if action.kind != "raise":
                self._action = None
            self._run(action)


class ArrayHook(Hook):
    def __init__(self, box, action, run):
        super().__init__(action, run)
        self.box = box

    def __array__(self, dtype=None, copy=None):
        self.fire()
        return self.box.items[0]


class SequenceHook(Hook):
    def __init__(self, items, action, run):
        super().__init__(action, run)
        self.items = items

    def __len__(self):
        self.fire()
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class FloatHook(Hook):
    def __init__(self, value, action, run):
        super().__init__(action, run)
        self.value = value

    def __float__(self):
        self.fire()
        return self.value


class InterfaceExporter:
    def __init__(self, base):
        self.base = base

    @property
    def __array_interface__(self):
        return self.base.__array_interface__


class StructExporter:
    def __init__(self, base):
        self.base = base

    @property
    def __array_struct__(self):
        return self.base.__array_struct__


class OtherFloat(float):
    pass


@atheris.instrument_func
def scalar_argument(value, form, action, run):
    v = float(value)
    makers = {
        "float": lambda: v, "int": lambda: int(v) if np.isfinite(v) else 7,
        "float64": lambda: np.float64(v), "float32": lambda: np.float32(v),
        "int64": lambda: np.int64(int(v) if abs(v) < 2.0**62 else 7), "bool": lambda: v > 0,
        "complex": lambda: complex(v, 1.5), "fraction": lambda: fractions.Fraction(v)
        if np.isfinite(v) else v, "decimal": lambda: decimal.Decimal(v), "str": lambda: repr(v),
        "0-d": lambda: np.array(v), "1-element": lambda: np.array([v]), "list": lambda: [v],
        "nested": lambda: [[v, 2.0]], "tuple": lambda: (v,), "none": lambda: None,
        "hook": lambda: FloatHook(v, action, run), "empty": lambda: [], "bytes": lambda: b"1.5",
        "float-of-other-type": lambda: OtherFloat(v),
    }
    return makers[form]()


@atheris.instrument_func
def array_argument(base, form, action, run):
    """The argument that reaches the call, and the box that holds the base
    array where a hook hands it over."""
    if form == "hook":
        box = Box(base)
        return ArrayHook(box, action, run), box
    if form == "interface":
        return InterfaceExporter(base), None
    if form == "struct":
        return StructExporter(base), None
    if form == "memoryview":
        try:
            return memoryview(base), None
        except (ValueError, TypeError, BufferError):
            return base, None
    if form in ("list", "tuple", "sequence"):
        items = base.tolist() if base.ndim else [base.item()]
        if form == "tuple":
            return tuple(items), None
        if form == "sequence":
            return SequenceHook(items, action, run), None
        return items, None
    if form == "scalar":
        return (base.ravel()[:1].tolist()[0] if base.size else 0.5), None
    if form == "none":
        return None, None
    return base, None


# ---- states of the arrays ------------------------------------------------


def resized(array, n):
    """What ndarray.resize(n) leaves: the data in memory order, cut or zero-filled."""
    flat = array.ravel(order="F" if array.flags.f_contiguous and not array.flags.c_contiguous
                       else "C")
    out = np.zeros(n, dtype=array.dtype)
    out[:min(n, flat.size)] = flat[:n]
    return out


def written(array):
    """The values a writing hook leaves."""
    return np.asarray(array * 2 + 1).astype(array.dtype)


def new_size(kind, array):
    return {"shrink": min(1, array.size - 1) if array.size else 0, "grow": array.size + 3,
            "grow-far": array.size + 4096}[kind]


# ---- one execution ------------------------------------------------------


class Call:
    """The plan made into objects. The caller-side holders are exactly a
    caller's: the argument tuple, and a hook's box for the array it hands
    over; pre holds copies of every base array."""

    def __init__(self, plan, states=None, passive=False):
        row = calls.TABLE[plan.routine]
        values = row.random(np.random.default_rng(plan.seed),
                            **{**calls.SIZES[plan.routine], **plan.sizes})
        self.plan, self.pre, self.boxes = plan, {}, {}
        self.changed = False
        self.fault = None
        self.args = None
        made = []
        for a in plan.args:
            # The model's calls keep the raising hooks, not the changing ones.
            kind = a.action.kind
            action = None if kind == "none" or (passive and kind != "raise") else a.action
            if a.name in row.scalars:
                v = values[a.name]
                if a.special:
                    v = a.special[1]
                made.append(scalar_argument(v, a.form, action, self.run))
                continue
            base = transformed(values[a.name], a)
            # A view of 2^31 elements goes in as it is: any other form
            # would be copied whole, by the call and by the model alike.
            form = "direct" if base.size > 2**20 else a.form
            if states and a.name in states:
                base = states[a.name]
            self.pre[a.name] = base.copy(order="K") if base.base is None else None
            obj, box = array_argument(base, form, action, self.run)
            if box is not None:
                self.boxes[a.name] = box
            made.append(obj)
            del base, obj, box
        self.args = tuple(made)
        del made

    def plan_of(self, name):
        return next(a for a in self.plan.args if a.name == name)

    def index(self, name):
        return calls.SIGNATURE[self.plan.routine].index(name)

    @atheris.instrument_func
    def run(self, action):
        """A hook's action on another argument's array. An exception that
        the action did not mean to raise is this file's fault: it is kept
        for check() to report, not passed to the conversion."""
        if action.kind == "raise":
            raise RAISED[action.raised]("the fuzzer's hook refused")
        try:
            self.act(action)
        except Exception as e:  # noqa: BLE001 - reported by check()
            self.fault = e

    def act(self, action):
        victim = action.victim
        if victim not in self.pre or self.pre[victim] is None:
            return  # a scalar, a view, or not an array the caller holds
        form = self.plan_of(victim).form
        if form not in OWN_OBJECT_FORMS + ("interface", "struct", "memoryview"):
            return
        if action.kind in RESIZES:
            self.resize(victim, form, action)
        elif action.kind == "write":
            target = self.target(victim, form)
            if target is not None and target.flags.writeable:
                target[...] = written(target)
                self.changed = True
        elif action.kind == "free" and victim in self.boxes:
            self.boxes[victim].items.clear()
            self.changed = True
        elif action.kind == "replace" and form in ("hook", "interface", "struct"):
            # The holder takes another array of the same shape; the one it
            # held is left to whoever else holds it.
            replacement = written(self.pre[victim])
            if form == "hook":
                self.boxes[victim].items[:] = [replacement]
            else:
                self.args[self.index(victim)].base = replacement
            self.changed = True

    def target(self, victim, form):
        if form == "hook":
            return self.boxes[victim].items[0] if self.boxes[victim].items else None
        obj = self.args[self.index(victim)]
        if form == "direct":
            return obj
        return obj.obj if isinstance(obj, memoryview) else getattr(obj, "base", None)

    def resize(self, victim, form, action):
        refcheck = action.refcheck
        before = self.pre[victim]
        n = new_size(action.kind, before)
        # NumPy neither clears the memory it adds to a read-only array nor
        # fills it with objects: what the array then holds is undefined,
        # and for objects a crash of NumPy's own whatever the call does.
        read_only = self.plan_of(victim).layout == "read-only"
        if read_only and (n > before.size or before.dtype.hasobject):
            return
        try:
            # No local name holds the array: the count that the check reads
            # is the holder's (none for a hook's array, which the caller
            # drops first, as in a pop from a list), the call's and this
            # expression's.
            if form == "hook":
                if not self.boxes[victim].items:
                    return
                # The caller's hold is gone, whether NumPy resizes or not.
                self.changed = True
                self.boxes[victim].items.pop().resize(n, refcheck=refcheck)
            elif form == "direct":
                self.args[self.index(victim)].resize(n, refcheck=refcheck)
            elif form == "memoryview":
                self.args[self.index(victim)].obj.resize(n, refcheck=refcheck)
            else:
                self.args[self.index(victim)].base.resize(n, refcheck=refcheck)
        except ValueError:  # NumPy's refusal
            return
        self.changed = True


class StderrCapture:
    """The process's stderr, where the extent test writes, read back per call."""

    def __init__(self):
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)

    def __enter__(self):
        sys.stderr.flush()
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)

    def take(self):
        self.file.seek(0)
        text = self.file.read().decode(errors="replace")
        self.file.seek(0)
        self.file.truncate()
        return text


CAPTURE = None


def observe(routine, args):
    out = conversion_model.Outcome()
    with CAPTURE:
        try:
            out.result = getattr(fitkern, routine)(*args)
        except Exception as e:  # noqa: BLE001 - the class is compared
            out.exc_type, out.message = type(e), str(e)
    out.stderr = CAPTURE.take()
    return out


def predicted(plan, states=None):
    """The model's outcome for the plan with passive hooks, the arrays in `states`."""
    call = Call(plan, states, passive=True)
    want = conversion_model.predict(plan.routine, dict(zip(calls.SIGNATURE[plan.routine],
                                                           call.args)))
    return want


def unchanged(call):
    """The base arrays that no hook touched hold what they held before the call."""
    touched = {a.action.victim for a in call.plan.args if a.action.kind not in ("none", "raise")}
    for name, before in call.pre.items():
        if before is None or name in touched:
            continue
        form = call.plan_of(name).form
        if form not in OWN_OBJECT_FORMS:
            continue
        now = call.target(name, form)
        if now is not None:
            assert now.dtype == before.dtype and now.shape == before.shape, name
            if now.dtype.hasobject:
                # The copy holds the same objects.
                same = all(x is y for x, y in zip(now.ravel(order="K").tolist(),
                                                  before.ravel(order="K").tolist()))
            else:
                same = now.tobytes(order="A") == before.tobytes(order="A")
            assert same, f"the call wrote to `{name}'"


@atheris.instrument_func
def check(plan):
    call = Call(plan)
    routine = plan.routine
    got = observe(routine, call.args)
    assert call.fault is None, f"the fuzzer's own hook failed: {call.fault!r}"
    assert got.exc_type is not SystemError, got.describe()
    unchanged(call)
    if not call.changed:
        del call
        want = predicted(plan)
        assert conversion_model.same_outcome(routine, got, want), (
            f"got {got.describe()}\nmodel {want.describe()}\n{plan.describe()}")
        return
    if got.failed:
        return
    acting = next(a.action for a in plan.args if a.action.kind not in ("none", "raise"))
    before = call.pre[acting.victim]
    del call
    states = [before]
    if acting.kind in RESIZES:
        states.append(resized(before, new_size(acting.kind, before)))
    elif acting.kind in ("write", "replace"):
        states.append(written(before))
    wants = [predicted(plan, {acting.victim: state}) for state in states]
    assert any(conversion_model.same_outcome(routine, got, w) for w in wants), (
        f"got {got.describe()}\nthe model, the array as before and after the hook: "
        + " | ".join(w.describe() for w in wants) + f"\n{plan.describe()}")


def test_one_input(data):
    check(decode(data))


def main(argv):
    global CAPTURE
    if len(argv) > 1 and argv[1] == "--describe":
        for name in argv[2:]:
            print(f"{name}:\n{decode(Path(name).read_bytes()).describe()}")
        return
    # NumPy's warnings (complex parts dropped, overflow in a cast) are the
    # same for the call and the model; an error they would be the same too.
    warnings.simplefilter("ignore")
    CAPTURE = StderrCapture()
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
