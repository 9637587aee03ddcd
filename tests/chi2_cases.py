"""Argument sets and messages for fitkern.chi2, shared by its tests."""
import numpy as np

# Python signature order.
NAMES = ("gweigh", "vary", "gwfix", "fixed", "sqmc", "ifunr", "ifuni", "ders", "expand", "expand_sig")
# The wrapper's conversion order.
CONVERSION_ORDER = ("sqmc", "gweigh", "gwfix", "expand", "ifunr", "expand_sig", "vary", "fixed",
                    "ifuni", "ders")

_ORDINALS = ("1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th", "10th")


def message(name):
    position = _ORDINALS[NAMES.index(name)]
    return f"failed in converting {position} argument `{name}' of fitkern.chi2 to C/Fortran array"


def whole_args():
    """nom=3, nal=4, nds=2, nvary=2, nfix=1; small whole numbers, so that
    integer and float32 versions hold the same values."""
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


def random_args(rng, nom=3, nal=4, nds=2, nvary=2, nfix=1):
    """Column-major float64 arrays of general values; basis indices carry
    fractions, which truncation drops."""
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
