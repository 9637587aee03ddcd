"""The routine table of the tests: for every routine its argument names,
conversion order, extents, valid calls, the checks it makes before its
kernel runs, its reference kernel and its documentation text. Every helper
and generic test takes its routines from here, so a routine added to TABLE
is converted, soaked, raced, lane-tested, swept with hostile values and has
its documentation and kernel pointer checked with no other test edit."""
import dataclasses
from typing import Callable

import numpy as np

import reference

ORDINALS = ("", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th", "10th")

EMPTY_FREQUENCIES = (
    "failed to create intent(cache|hide)|optional array-- must have defined dimensions but got (0,)"
)
EMPTY_GRID = (
    "fitkern.kramskron: the grid `x0' is empty; the transform needs at least one grid point"
)


@dataclasses.dataclass(frozen=True)
class Refusal:
    """A check that a routine makes before its kernel runs, and a change to a
    valid call that the check refuses (the class raised; "error" for
    fitkern.error, whose message the check's own test gives)."""
    name: str
    change: Callable[[dict], dict]
    raises: object


@dataclasses.dataclass(frozen=True)
class Routine:
    name: str
    signature: tuple  # Python order
    conversion_order: tuple  # the wrapper's, hidden outputs included
    extents: dict  # each argument's axes: dimension variables by name, constants as numbers
    exact: Callable  # exact_call's values at sizes["exact"]
    random: Callable  # random_call's values, given rng and the extents
    reference: Callable  # the plain-Python kernel, called with the signature's arguments
    kernel_extents: tuple  # the dimension variables the kernel takes, in its order
    doc: tuple  # the routine object's documentation text, line by line
    sizes: dict  # extents of calls by purpose; "exact" at least (see sizes_for)
    scalars: tuple = ()
    hidden: dict = dataclasses.field(default_factory=dict)  # output name -> "d" or "D"
    results: tuple = ()  # the float results, before the hidden outputs
    lanes: tuple = ("nom",)  # the axes that the kernel's lanes run along
    largest: int = 40  # the largest extent of the threads' random calls
    # (bound extents, flat arrays) -> (class, message) of the refusal, or None
    check: Callable = lambda bound, arrays: None
    refusals: tuple = ()
    # A valid call changed so that its arithmetic still raises no
    # floating-point flag, but a lane holding zeros would: matsum with a pole
    # at zero, kramskron with a grid point at zero (divisors X*X + w*w and
    # om - y that a zero frequency makes zero). chi2's misfit terms would
    # divide 0 by 0 in any call.
    zero_in_dead_lanes: Callable = lambda args: args


def sizes_for(routine, purpose):
    """The extents of a routine's calls for `purpose`, its exact_call's where
    it names none of its own: "soak", "hostile" (every extent at least 2, so
    that lengths 0 and 1 are odd), "tails" (those of the axes that lanes do
    not run along), "big" (large enough that a kernel reading an old extent
    from a one-element buffer leaves the heap)."""
    sizes = TABLE[routine].sizes
    return sizes.get(purpose, sizes["exact"])


# ---- chi2 ---------------------------------------------------------------


def _chi2_exact():
    f = np.asfortranarray
    return dict(
        gweigh=np.array([2.0, -3.0]),
        vary=np.array([1.0, 3.0]),
        gwfix=np.array([5.0]),
        fixed=np.array([2.0]),
        sqmc=f([[7.0, -2.0, 2.0, 3.0], [1.0, 4.0, 1.0, 2.0], [-5.0, 6.0, 4.0, 1.0]]),
        ifunr=f(np.arange(12.0).reshape(4, 3) - 5.0),
        ifuni=f((np.arange(12.0) * 7.0 % 11.0).reshape(4, 3) - 3.0),
        ders=f([[1.0, 2.0], [3.0, -1.0], [0.0, 4.0], [2.0, 2.0]]),
        expand=np.array([3.0, -4.0]),
        expand_sig=np.array([2.0, 5.0]),
    )


def _chi2_random(rng, nom, nal, nds, nvary, nfix):
    f = np.asfortranarray
    sqmc = rng.normal(size=(nom, 4))
    sqmc[:, 2:] = rng.uniform(0.5, 2.0, size=(nom, 2))
    return dict(
        gweigh=rng.normal(size=nvary),
        vary=rng.uniform(1.0, nal + 1.0, size=nvary) if nal else np.zeros(nvary),
        gwfix=rng.normal(size=nfix),
        fixed=rng.uniform(1.0, nal + 1.0, size=nfix) if nal else np.zeros(nfix),
        sqmc=f(sqmc),
        ifunr=f(rng.normal(size=(nal, nom))),
        ifuni=f(rng.normal(size=(nal, nom))),
        ders=f(rng.normal(size=(nal, nds))),
        expand=rng.normal(size=nds),
        expand_sig=rng.uniform(0.5, 2.0, size=nds),
    )


def index_message(name, entry, text, nal):
    """chi2's message for a basis index outside 1..nal; `text` is the value as repr shows it."""
    return (f"fitkern.chi2() {ORDINALS[position('chi2', name)]} argument `{name}': "
            f"{name}[{entry}] = {text} is outside the basis index range 1..{nal}")


def _chi2_check(bound, arrays):
    for name, count in (("vary", "nvary"), ("fixed", "nfix")):
        for i, v in enumerate(arrays[name][: bound[count]]):
            if not 1.0 <= v < bound["nal"] + 1.0:
                return IndexError, index_message(name, i, repr(float(v)), bound["nal"])
    return None


def _index_past_the_table(args):
    vary = args["vary"].copy()
    vary[-1] = np.shape(args["ifunr"])[0] + 1.0
    return {**args, "vary": vary}


CHI2 = Routine(
    name="chi2",
    signature=("gweigh", "vary", "gwfix", "fixed", "sqmc", "ifunr", "ifuni", "ders", "expand",
               "expand_sig"),
    conversion_order=("sqmc", "gweigh", "gwfix", "expand", "ifunr", "expand_sig", "vary",
                      "fixed", "ifuni", "ders"),
    extents=dict(gweigh=("nvary",), vary=("nvary",), gwfix=("nfix",), fixed=("nfix",),
                 sqmc=("nom", 4), ifunr=("nal", "nom"), ifuni=("nal", "nom"),
                 ders=("nal", "nds"), expand=("nds",), expand_sig=("nds",)),
    exact=_chi2_exact,
    random=_chi2_random,
    reference=reference.chi2,
    kernel_extents=("nvary", "nfix", "nal", "nom", "nds"),
    results=("chi", "nrm", "chi4"),
    lanes=("nom", "nds"),
    largest=12,
    sizes=dict(exact=dict(nom=3, nal=4, nds=2, nvary=2, nfix=1),
               soak=dict(nom=6, nal=5, nds=3, nvary=4, nfix=2),
               hostile=dict(nom=3, nal=4, nds=2, nvary=3, nfix=2),
               tails=dict(nal=6, nvary=4, nfix=3),
               big=dict(nom=4000, nal=8, nds=4000, nvary=40000, nfix=40000)),
    check=_chi2_check,
    refusals=(Refusal("basis index past the table", _index_past_the_table, IndexError),),
    doc=(
        "Function signature:",
        "  chi,nrm,chi4 = chi2(gweigh,vary,gwfix,fixed,sqmc,ifunr,ifuni,ders,expand,expand_sig)",
        "Required arguments:",
        "  gweigh : input rank-1 array('d') with bounds (nvary)",
        "  vary : input rank-1 array('d') with bounds (nvary)",
        "  gwfix : input rank-1 array('d') with bounds (nfix)",
        "  fixed : input rank-1 array('d') with bounds (nfix)",
        "  sqmc : input rank-2 array('d') with bounds (nom,4)",
        "  ifunr : input rank-2 array('d') with bounds (nal,nom)",
        "  ifuni : input rank-2 array('d') with bounds (nal,nom)",
        "  ders : input rank-2 array('d') with bounds (nal,nds)",
        "  expand : input rank-1 array('d') with bounds (nds)",
        "  expand_sig : input rank-1 array('d') with bounds (nds)",
        "Return objects:",
        "  chi : float",
        "  nrm : float",
        "  chi4 : float",
    ),
)

# ---- matsum -------------------------------------------------------------


def _pole_at_zero(args):
    x0 = args["x0"].copy()
    x0[0] = -args["en"]
    return {**args, "x0": x0}


def _matsum_exact():
    return dict(en=float("0.5"), iom=np.array([1.0, 2.0, 3.0]),
                x0=np.array([-1.0, 0.25, 0.5, 1.5, 2.0]),
                dh=np.array([1.0, 0.5, 0.25, 0.5, 1.0]),
                wb=np.array([2.0, 1.0, 0.0, -1.0, 3.0]))


def _matsum_random(rng, nom, nx):
    return dict(en=float(rng.normal()), iom=rng.uniform(-4.0, 4.0, nom),
                x0=rng.normal(size=nx), dh=rng.uniform(0.0, 1.0, nx), wb=rng.normal(size=nx))


MATSUM = Routine(
    name="matsum",
    signature=("en", "iom", "x0", "dh", "wb"),
    conversion_order=("en", "iom", "x0", "gr", "gi", "dh", "wb"),
    extents=dict(en=(), iom=("nom",), x0=("nx",), gr=("nom",), gi=("nom",), dh=("nx",),
                 wb=("nx",)),
    exact=_matsum_exact,
    random=_matsum_random,
    reference=reference.matsum,
    kernel_extents=("nom", "nx"),
    scalars=("en",),
    hidden=dict(gr="d", gi="d"),
    zero_in_dead_lanes=_pole_at_zero,
    sizes=dict(exact=dict(nom=3, nx=5), soak=dict(nom=7, nx=9), hostile=dict(nom=3, nx=4),
               tails=dict(nx=5), big=dict(nom=40000, nx=40000)),
    doc=(
        "Function signature:",
        "  gr,gi = matsum(en,iom,x0,dh,wb)",
        "Required arguments:",
        "  en : input float",
        "  iom : input rank-1 array('d') with bounds (nom)",
        "  x0 : input rank-1 array('d') with bounds (nx)",
        "  dh : input rank-1 array('d') with bounds (nx)",
        "  wb : input rank-1 array('d') with bounds (nx)",
        "Return objects:",
        "  gr : rank-1 array('d') with bounds (nom)",
        "  gi : rank-1 array('d') with bounds (nom)",
    ),
)

# ---- kramskron ----------------------------------------------------------


def _kramskron_exact():
    # Shifted grid 0.125 ... 3.125: every om lies between two grid points.
    return dict(om=np.array([0.5, 1.5, 2.5]), f0=np.array([1.0, 2.0, 0.5]),
                wb=np.array([1.0, 2.0, 3.0, 4.0, 5.0]),
                x0=np.array([0.0, 0.75, 1.5, 2.25, 3.0]), dhx=np.full(5, 0.75),
                en=float("0.125"))


def _kramskron_random(rng, nom, nx):
    # The grid sorted, as a caller's grid is.
    return dict(om=rng.uniform(-1.0, 4.0, nom), f0=rng.normal(size=nom), wb=rng.normal(size=nx),
                x0=np.sort(rng.uniform(0.0, 3.0, nx)), dhx=rng.uniform(0.1, 1.0, nx),
                en=float(rng.normal()))


def _kramskron_check(bound, arrays):
    return ("error", EMPTY_GRID) if bound["nx"] < 1 else None


def _empty_grid(args):
    return {**args, "x0": np.empty(0), "wb": np.empty(0), "dhx": np.empty(0)}


KRAMSKRON = Routine(
    name="kramskron",
    signature=("om", "f0", "wb", "x0", "dhx", "en"),
    conversion_order=("en", "x0", "om", "frc", "dhx", "f0", "wb"),
    extents=dict(om=("nom",), f0=("nom",), wb=("nx",), x0=("nx",), frc=("nom",),
                 dhx=("nx",), en=()),
    exact=_kramskron_exact,
    random=_kramskron_random,
    reference=reference.kramskron,
    kernel_extents=("nom", "nx"),
    scalars=("en",),
    hidden=dict(frc="D"),
    zero_in_dead_lanes=_pole_at_zero,
    sizes=dict(exact=dict(nom=3, nx=5), soak=dict(nom=7, nx=9), hostile=dict(nom=3, nx=4),
               tails=dict(nx=5), big=dict(nom=40000, nx=40000)),
    check=_kramskron_check,
    refusals=(Refusal("empty grid", _empty_grid, "error"),),
    doc=(
        "Function signature:",
        "  frc = kramskron(om,f0,wb,x0,dhx,en)",
        "Required arguments:",
        "  om : input rank-1 array('d') with bounds (nom)",
        "  f0 : input rank-1 array('d') with bounds (nom)",
        "  wb : input rank-1 array('d') with bounds (nx)",
        "  x0 : input rank-1 array('d') with bounds (nx)",
        "  dhx : input rank-1 array('d') with bounds (nx)",
        "  en : input float",
        "Return objects:",
        "  frc : rank-1 array('D') with bounds (nom)",
    ),
)

# ---- the table, in the module's order -------------------------------------

TABLE = {r.name: r for r in (CHI2, MATSUM, KRAMSKRON)}
ROUTINES = tuple(TABLE)

SIGNATURE = {r.name: r.signature for r in TABLE.values()}
CONVERSION_ORDER = {r.name: r.conversion_order for r in TABLE.values()}
HIDDEN = {r.name: tuple(r.hidden) for r in TABLE.values()}
SCALARS = {r.name: r.scalars for r in TABLE.values()}
EXTENTS = {r.name: r.extents for r in TABLE.values()}
# The extents of exact_call(); random_call() takes these unless told otherwise.
SIZES = {r.name: r.sizes["exact"] for r in TABLE.values()}

# ---- messages ---------------------------------------------------------


def position(routine, name):
    """Place of an argument in the Python signature, from 1."""
    return SIGNATURE[routine].index(name) + 1


def conversion_message(routine, name):
    """The message of a refused array argument."""
    return (f"failed in converting {ORDINALS[position(routine, name)]} argument `{name}' of "
            f"fitkern.{routine} to C/Fortran array")


def scalar_message(routine, name="en"):
    return (f"fitkern.{routine}() {ORDINALS[position(routine, name)]} argument ({name}) "
            "can't be converted to double")


def doc_text(routine):
    """The routine object's __doc__."""
    return routine + " - " + "\n".join(TABLE[routine].doc) + "\n"


def signature_line(routine):
    """The routine's line in the module's documentation text."""
    return TABLE[routine].doc[1]


# ---- argument sets ----------------------------------------------------

def exact_call(routine):
    """A valid call at SIZES[routine], in signature order: float64 arrays in
    column-major order, used in place, holding whole numbers (chi2) or short
    binary fractions, which float32 (and for chi2 integer) versions hold
    exactly. A scalar is a new float object, so that its reference count is
    the call's own. New objects every time."""
    return TABLE[routine].exact()


def random_call(routine, rng, **sizes):
    """A valid call of general values drawn from rng, in signature order, at
    SIZES[routine] but for the extents given. chi2's basis indices carry
    fractions, which truncation drops."""
    return TABLE[routine].random(rng, **{**SIZES[routine], **sizes})


def extents_of(routine, args):
    """The dimension variables that a valid call's arguments bind."""
    bound = {}
    for name in SIGNATURE[routine]:
        for axis, var in enumerate(EXTENTS[routine][name]):
            if isinstance(var, str):
                bound.setdefault(var, np.shape(args[name])[axis])
    return bound


def too_long(routine):
    """The last vector input in conversion order whose length a dimension
    variable bound before it fixes: a valid call with that argument two
    elements longer is refused with fitkern.error and one line
    "0-th dimension must be fixed to N but got N+2"."""
    seen = set()
    last = None
    for name in CONVERSION_ORDER[routine]:
        axes = EXTENTS[routine][name]
        if name not in HIDDEN[routine] and len(axes) == 1 and axes[0] in seen:
            last = name
        seen.update(axes)
    return last


def lengthened(args, name):
    """args with `name` two elements longer."""
    return {**args, name: np.append(args[name], [0.5, 0.5])}
