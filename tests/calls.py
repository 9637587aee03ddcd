"""Valid calls of the three routines, built in one place for every test file:
argument names, conversion orders, extents, messages and argument sets."""
import numpy as np

ROUTINES = ("chi2", "matsum", "kramskron")

# Python signature order.
SIGNATURE = {
    "chi2": ("gweigh", "vary", "gwfix", "fixed", "sqmc", "ifunr", "ifuni", "ders", "expand",
             "expand_sig"),
    "matsum": ("en", "iom", "x0", "dh", "wb"),
    "kramskron": ("om", "f0", "wb", "x0", "dhx", "en"),
}

# The wrapper's conversion order, hidden outputs included.
CONVERSION_ORDER = {
    "chi2": ("sqmc", "gweigh", "gwfix", "expand", "ifunr", "expand_sig", "vary", "fixed", "ifuni",
             "ders"),
    "matsum": ("en", "iom", "x0", "gr", "gi", "dh", "wb"),
    "kramskron": ("en", "x0", "om", "frc", "dhx", "f0", "wb"),
}

HIDDEN = {"chi2": (), "matsum": ("gr", "gi"), "kramskron": ("frc",)}
SCALARS = {"chi2": (), "matsum": ("en",), "kramskron": ("en",)}

# Each argument's axes: dimension variables by name, constants as numbers.
EXTENTS = {
    "chi2": dict(gweigh=("nvary",), vary=("nvary",), gwfix=("nfix",), fixed=("nfix",),
                 sqmc=("nom", 4), ifunr=("nal", "nom"), ifuni=("nal", "nom"),
                 ders=("nal", "nds"), expand=("nds",), expand_sig=("nds",)),
    "matsum": dict(en=(), iom=("nom",), x0=("nx",), gr=("nom",), gi=("nom",), dh=("nx",),
                   wb=("nx",)),
    "kramskron": dict(om=("nom",), f0=("nom",), wb=("nx",), x0=("nx",), frc=("nom",),
                      dhx=("nx",), en=()),
}

# The extents of exact_call(); random_call() takes these unless told otherwise.
SIZES = {
    "chi2": dict(nom=3, nal=4, nds=2, nvary=2, nfix=1),
    "matsum": dict(nom=3, nx=5),
    "kramskron": dict(nom=3, nx=5),
}

# ---- messages ---------------------------------------------------------

ORDINALS = ("", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th", "10th")

EMPTY_FREQUENCIES = (
    "failed to create intent(cache|hide)|optional array-- must have defined dimensions but got (0,)"
)
EMPTY_GRID = (
    "fitkern.kramskron: the grid `x0' is empty; the transform needs at least one grid point"
)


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


def index_message(name, entry, text, nal):
    """chi2's message for a basis index outside 1..nal; `text` is the value as repr shows it."""
    return (f"fitkern.chi2() {ORDINALS[position('chi2', name)]} argument `{name}': "
            f"{name}[{entry}] = {text} is outside the basis index range 1..{nal}")


# ---- argument sets ----------------------------------------------------

def exact_call(routine):
    """A valid call at SIZES[routine], in signature order: float64 arrays in
    column-major order, used in place, holding whole numbers (chi2) or short
    binary fractions, which float32 (and for chi2 integer) versions hold
    exactly. The scalar `en` is a new float object, so that its reference
    count is the call's own. New objects every time."""
    f = np.asfortranarray
    if routine == "chi2":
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
    if routine == "matsum":
        return dict(en=float("0.5"), iom=np.array([1.0, 2.0, 3.0]),
                    x0=np.array([-1.0, 0.25, 0.5, 1.5, 2.0]),
                    dh=np.array([1.0, 0.5, 0.25, 0.5, 1.0]),
                    wb=np.array([2.0, 1.0, 0.0, -1.0, 3.0]))
    # Shifted grid 0.125 ... 3.125: every om lies between two grid points.
    return dict(om=np.array([0.5, 1.5, 2.5]), f0=np.array([1.0, 2.0, 0.5]),
                wb=np.array([1.0, 2.0, 3.0, 4.0, 5.0]),
                x0=np.array([0.0, 0.75, 1.5, 2.25, 3.0]), dhx=np.full(5, 0.75),
                en=float("0.125"))


def random_call(routine, rng, **sizes):
    """A valid call of general values drawn from rng, in signature order, at
    SIZES[routine] but for the extents given. chi2's basis indices carry
    fractions, which truncation drops; kramskron's grid is sorted."""
    n = {**SIZES[routine], **sizes}
    f = np.asfortranarray
    if routine == "chi2":
        nom, nal, nds, nvary, nfix = n["nom"], n["nal"], n["nds"], n["nvary"], n["nfix"]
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
    nom, nx = n["nom"], n["nx"]
    if routine == "matsum":
        return dict(en=float(rng.normal()), iom=rng.uniform(-4.0, 4.0, nom),
                    x0=rng.normal(size=nx), dh=rng.uniform(0.0, 1.0, nx), wb=rng.normal(size=nx))
    return dict(om=rng.uniform(-1.0, 4.0, nom), f0=rng.normal(size=nom), wb=rng.normal(size=nx),
                x0=np.sort(rng.uniform(0.0, 3.0, nx)), dhx=rng.uniform(0.1, 1.0, nx),
                en=float(rng.normal()))


def extents_of(routine, args):
    """The dimension variables that a valid call's arguments bind."""
    bound = {}
    for name in SIGNATURE[routine]:
        for axis, var in enumerate(EXTENTS[routine][name]):
            if isinstance(var, str):
                bound.setdefault(var, np.shape(args[name])[axis])
    return bound
