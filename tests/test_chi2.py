"""fitkern.chi2: all three results bit for bit against the plain-Python
reference, the rounding that a fused multiply-add would change, the edge cases
of its arithmetic, its basis index refusals and offsets beyond 32 bits.

What every routine's wrapper promises, and chi2_ called directly, are tested
in test_contract.py."""
import math
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import fitkern
import reference
from calls import exact_call, index_message, random_call
from checks import assert_bitwise, bits


def assert_matches_reference(result, args):
    """chi, nrm and chi4 are each formed in one fixed order: bit for bit."""
    assert_bitwise(result, reference.chi2(**args))


SHAPES = [  # nom, nal, nds, nvary, nfix
    (3, 4, 2, 2, 1),
    (1, 1, 1, 1, 0),
    (7, 5, 3, 4, 3),
    (60, 25, 7, 12, 5),
    (0, 3, 2, 2, 1),
    (4, 3, 0, 2, 2),
    (5, 3, 2, 0, 0),
    (3, 0, 2, 0, 0),
]


@pytest.mark.parametrize("shape", SHAPES, ids=["x".join(map(str, s)) for s in SHAPES])
def test_matches_reference_bitwise(shape, rng):
    sizes = dict(zip(("nom", "nal", "nds", "nvary", "nfix"), shape))
    for _ in range(5):
        args = random_call("chi2", rng, **sizes)
        assert_matches_reference(fitkern.chi2(**args), args)


def test_matches_reference_on_wide_range_of_magnitudes(rng):
    args = random_call("chi2", rng, nom=20, nal=6, nds=4, nvary=5, nfix=3)
    for name in ("gweigh", "gwfix", "ifunr", "ifuni", "ders"):
        args[name] = args[name] * np.exp2(rng.integers(-40, 40, size=args[name].shape))
    assert_matches_reference(fitkern.chi2(**args), args)


# ---- the order of the sums ------------------------------------------------

BIG = 2.0**53  # 1.0 is half its ulp: BIG + 1.0 rounds back to BIG, BIG + 2.0 is exact


def weights_only(gweigh, gwfix):
    """A call in which only the weights matter: one data point, no expansion quantities."""
    return dict(gweigh=gweigh, vary=[1.0] * len(gweigh), gwfix=gwfix, fixed=[1.0] * len(gwfix),
                sqmc=[[0.0, 0.0, 1.0, 1.0]], ifunr=np.zeros((1, 1)), ifuni=np.zeros((1, 1)),
                ders=np.zeros((1, 0)), expand=[], expand_sig=[])


# nrm = sum(gwfix) + sum(gweigh), each summed from 0.0 in list order. Each
# case gives other bits in any other order.
NRM_ORDER = [
    # one running sum over both lists loses the two 1.0s where BIG comes first:
    # a sum over gweigh first in the first case, over gwfix first in the second
    pytest.param([BIG], [1.0, 1.0], BIG + 2.0, id="two-sums-added-varied-small"),
    pytest.param([1.0, 1.0], [BIG], BIG + 2.0, id="two-sums-added-fixed-small"),
    # a sum from the end, or in pairs, would keep them
    pytest.param([BIG, 1.0, 1.0], [], BIG, id="varied-in-list-order"),
    pytest.param([], [BIG, 1.0, 1.0], BIG, id="fixed-in-list-order"),
    # from the first element instead of 0.0 the sums would stay -0.0
    pytest.param([-0.0], [-0.0], 0.0, id="sums-start-at-positive-zero"),
]


@pytest.mark.parametrize("gweigh, gwfix, nrm", NRM_ORDER)
def test_nrm_is_summed_in_its_fixed_order(gweigh, gwfix, nrm):
    args = weights_only(gweigh, gwfix)
    result = fitkern.chi2(**args)
    assert bits(result[1]) == bits(nrm)
    assert_matches_reference(result, args)


# chi4 = sum over j of t(j)**2, t(j) = (E(j) - expand(j)) / expand_sig(j),
# from 0.0 in order of j. With no model E(j) = 0 and t(j) = -expand(j).
CHI4_ORDER = [
    # 2**54 + 1.0 rounds back to 2**54, while 1 + 1 + 1 + 2**54 rounds up to 2**54 + 4:
    # summed from the last j, each case gives the other's result
    pytest.param([-(2.0**27), -1.0, -1.0, -1.0], 2.0**54, id="in-order-of-j"),
    pytest.param([-1.0, -1.0, -1.0, -(2.0**27)], 2.0**54 + 4.0, id="small-terms-first"),
]


@pytest.mark.parametrize("expand, chi4", CHI4_ORDER)
def test_chi4_is_summed_in_order_of_j(expand, chi4):
    nds = len(expand)
    args = dict(weights_only([], []), ders=np.zeros((1, nds)), expand=expand,
                expand_sig=[1.0] * nds)
    result = fitkern.chi2(**args)
    assert bits(result[2]) == bits(chi4)
    assert_matches_reference(result, args)


# ---- no fused multiply-add ------------------------------------------------

def exact_fma(a, b, c):
    # Fractions are exact and float() of one rounds once, to nearest even.
    return float(Fraction(a) * Fraction(b) + Fraction(c))


fma = getattr(math, "fma", exact_fma)


def chi_variant(args, fused=()):
    """chi and chi4 in the kernel's order, with a*b+c rounded once at the
    sites named in `fused` and twice everywhere else."""

    def muladd(site, a, b, c):
        return fma(a, b, c) if site in fused else a * b + c

    f = {k: np.asarray(v, dtype=np.float64) for k, v in args.items()}
    entries = [(float(w), int(k) - 1) for w, k in zip(f["gweigh"], f["vary"])]
    entries += [(float(w), int(k) - 1) for w, k in zip(f["gwfix"], f["fixed"])]
    sqmc = f["sqmc"]

    def model(table, col, site):
        g = 0.0
        for w, k in entries:
            g = muladd(site, w, float(table[k, col]), g)
        return g

    chi = 0.0
    if sqmc.shape[0]:
        s13, s14 = float(sqmc[0, 2]), float(sqmc[0, 3])
        z = math.sqrt(muladd("z", s13, s13, s14) * 0.5)
        for i, (re, im, sr, si) in enumerate(sqmc.tolist()):
            a = ((im - model(f["ifuni"], i, "model")) * z) / si
            b = ((re - model(f["ifunr"], i, "model")) * z) / sr
            if "squares-a" in fused:
                chi = chi + fma(a, a, b * b)
            elif "squares-b" in fused:
                chi = chi + fma(b, b, a * a)
            else:
                chi = chi + (a * a + b * b)
    chi4 = 0.0
    for j, (e, s) in enumerate(zip(f["expand"].tolist(), f["expand_sig"].tolist())):
        t = (model(f["ders"], j, "expansion") - e) / s
        chi4 = muladd("chi4-sum", t, t, chi4)
    return chi, chi4


H = 2.0**-30  # (1 + H)**2 = 1 + 2H + H*H: the H*H is lost when rounded
TINY = 2.0**-60  # H*H, as an error that scales the lost part up to 1


def cancelling(table, **extra):
    """Point 2 of two carries -(1+2H) + (1+H)*(1+H) in `table`, which is
    0 rounded twice and TINY rounded once; point 1 only sets Z = 1."""
    args = dict(gweigh=[-1.0], vary=[1.0], gwfix=[1.0 + H], fixed=[2.0],
                sqmc=[[0.0, 0.0, 1.0, 1.0], [0.0, 0.0, 1.0, 1.0]],
                ifunr=np.zeros((2, 2)), ifuni=np.zeros((2, 2)), ders=np.zeros((2, 0)),
                expand=[], expand_sig=[])
    args[table] = np.array([[0.0, 1.0 + 2 * H], [0.0, 1.0 + H]])
    args.update(extra)
    return args


A_BIG, B_SMALL = 1.0 + 2.0**-27, 2.0**-27 + 2.0**-47  # A*A + B*B sits just past a tie

FMA_CASES = [
    pytest.param(cancelling("ifunr", sqmc=[[0.0, 0.0, 1.0, 1.0], [0.0, 0.0, TINY, 1.0]]),
                 "model", id="real-model-sum"),
    pytest.param(cancelling("ifuni", sqmc=[[0.0, 0.0, 1.0, 1.0], [0.0, 0.0, 1.0, TINY]],
                            gweigh=[-1.0, 1.0 + H], vary=[1.0, 2.0], gwfix=[], fixed=[]),
                 "model", id="imaginary-model-sum"),
    pytest.param(dict(gweigh=[], vary=[], gwfix=[], fixed=[],
                      sqmc=[[2.0**30, 0.0, 1.0 + H, -(1.0 + 2 * H)]],
                      ifunr=np.zeros((1, 1)), ifuni=np.zeros((1, 1)), ders=np.zeros((1, 0)),
                      expand=[], expand_sig=[]),
                 "z", id="error-scale"),
    pytest.param(dict(gweigh=[], vary=[], gwfix=[], fixed=[],
                      sqmc=[[B_SMALL, A_BIG, 1.0, 1.0]],
                      ifunr=np.zeros((1, 1)), ifuni=np.zeros((1, 1)), ders=np.zeros((1, 0)),
                      expand=[], expand_sig=[]),
                 "squares-a", id="imaginary-square"),
    pytest.param(dict(gweigh=[], vary=[], gwfix=[], fixed=[],
                      sqmc=[[A_BIG, B_SMALL, 1.0, 1.0]],
                      ifunr=np.zeros((1, 1)), ifuni=np.zeros((1, 1)), ders=np.zeros((1, 0)),
                      expand=[], expand_sig=[]),
                 "squares-b", id="real-square"),
    pytest.param(cancelling("ders", sqmc=np.zeros((0, 4)), ifunr=np.zeros((2, 0)),
                            ifuni=np.zeros((2, 0)), ders=np.array([[1.0 + 2 * H], [1.0 + H]]),
                            expand=[0.0], expand_sig=[TINY]),
                 "expansion", id="expansion-sum"),
    pytest.param(dict(gweigh=[], vary=[], gwfix=[], fixed=[], sqmc=np.zeros((0, 4)),
                      ifunr=np.zeros((1, 0)), ifuni=np.zeros((1, 0)), ders=np.zeros((1, 2)),
                      expand=[B_SMALL, A_BIG], expand_sig=[1.0, 1.0]),
                 "chi4-sum", id="chi4-sum"),
]


@pytest.mark.parametrize("args, site", FMA_CASES)
def test_each_product_is_rounded_before_it_is_added(args, site):
    chi, _, chi4 = fitkern.chi2(**args)
    plain = chi_variant(args)
    fused = chi_variant(args, fused={site})
    assert plain != fused  # the case does tell the two apart
    ref = reference.chi2(**args)
    assert (bits(plain[0]), bits(plain[1])) == (bits(ref[0]), bits(ref[2]))
    assert (bits(chi), bits(chi4)) == (bits(plain[0]), bits(plain[1]))


def test_fused_model_sum_would_change_chi_visibly():
    args = FMA_CASES[0].values[0]
    assert chi_variant(args) == (0.0, 0.0)
    assert chi_variant(args, fused={"model"}) == (1.0, 0.0)
    assert fitkern.chi2(**args)[0] == 0.0


# ---- the arithmetic's edge cases ------------------------------------------

def test_no_data_points(rng):
    args = random_call("chi2", rng, nom=0)
    chi, nrm, chi4 = fitkern.chi2(**args)
    assert bits(chi) == bits(0.0)
    assert_matches_reference((chi, nrm, chi4), args)
    assert chi4 > 0.0


def test_no_entries(rng):
    args = random_call("chi2", rng, nvary=0, nfix=0)
    chi, nrm, chi4 = fitkern.chi2(**args)
    assert bits(nrm) == bits(0.0)
    expected = sum((e / s) ** 2 for e, s in zip(args["expand"], args["expand_sig"]))
    assert math.isclose(chi4, expected, rel_tol=1e-14)
    z = math.sqrt((args["sqmc"][0, 2] ** 2 + args["sqmc"][0, 3]) * 0.5)
    data = sum(((im * z) / si) ** 2 + ((re * z) / sr) ** 2 for re, im, sr, si in args["sqmc"])
    assert math.isclose(chi, data, rel_tol=1e-14)
    assert_matches_reference((chi, nrm, chi4), args)


def test_no_expansion_quantities(rng):
    args = random_call("chi2", rng, nds=0)
    result = fitkern.chi2(**args)
    assert bits(result[2]) == bits(0.0)
    assert_matches_reference(result, args)


def test_basis_index_is_truncated(rng):
    args = random_call("chi2", rng, nvary=1, nfix=1)
    results = {v: fitkern.chi2(**dict(args, vary=[v], fixed=[1.5])) for v in (2.0, 2.9, 3.0)}
    assert results[2.9] == results[2.0] != results[3.0]


def test_error_scale_adds_fourth_column_unsquared():
    args = dict(gweigh=[], vary=[], gwfix=[], fixed=[], sqmc=[[1.0, 1.0, 2.0, 2.0]],
                ifunr=np.zeros((1, 1)), ifuni=np.zeros((1, 1)), ders=np.zeros((1, 0)),
                expand=[], expand_sig=[])
    z = math.sqrt(3.0)
    a = (1.0 * z) / 2.0
    assert fitkern.chi2(**args) == (a * a + a * a, 0.0, 0.0)
    assert a * a + a * a != 2.0  # what Z = 2 would give


def test_negative_radicand_makes_chi_nan(rng):
    args = random_call("chi2", rng)
    args["sqmc"][0, 2:] = [1.0, -5.0]
    result = fitkern.chi2(**args)
    assert math.isnan(result[0])
    assert not math.isnan(result[1]) and not math.isnan(result[2])
    assert_matches_reference(result, args)


ZERO_DIVISORS = [
    pytest.param("sqmc", (1, 2), 0, math.inf, id="real-error-0"),
    pytest.param("sqmc", (2, 3), 0, math.inf, id="imaginary-error-0"),
    pytest.param("expand_sig", 1, 2, math.inf, id="expansion-error-0"),
]


@pytest.mark.parametrize("name, where, result_index, expected", ZERO_DIVISORS)
def test_zero_divisor_gives_infinity(name, where, result_index, expected, rng):
    args = random_call("chi2", rng)
    args[name][where] = 0.0
    result = fitkern.chi2(**args)
    assert result[result_index] == expected
    assert_matches_reference(result, args)


def test_zero_over_zero_gives_nan():
    args = exact_call("chi2")
    args["sqmc"][1] = [0.0, 0.0, 0.0, 0.0]  # data equals the model nowhere but 0/0
    args["ifunr"][:, 1] = args["ifuni"][:, 1] = 0.0
    args["expand_sig"][0] = 0.0
    args["ders"][:, 0] = 0.0
    args["expand"][0] = 0.0
    chi, nrm, chi4 = fitkern.chi2(**args)
    assert math.isnan(chi) and math.isnan(chi4) and nrm == 4.0


def test_entry_in_both_lists_counts_twice(rng):
    args = random_call("chi2", rng, nvary=1, nfix=1)
    args["fixed"] = args["vary"].copy()
    both = fitkern.chi2(**args)
    twice_varied = fitkern.chi2(**dict(args, gweigh=np.r_[args["gweigh"], args["gwfix"]],
                                       vary=np.r_[args["vary"], args["vary"]], gwfix=[], fixed=[]))
    assert both == twice_varied
    assert both[1] == args["gweigh"][0] + args["gwfix"][0]
    assert_matches_reference(both, args)


# ---- basis indices outside the table ---------------------------------------

BAD_INDICES = [
    (0.5, "0.5"),
    (0.9999999999999999, "0.9999999999999999"),
    (0.0, "0.0"),
    (-0.5, "-0.5"),
    (5.0, "5.0"),
    (math.nan, "nan"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (2.0**40, "1099511627776.0"),
    (2.0**32 + 2.0, "4294967298.0"),
]


@pytest.mark.parametrize("value, text", BAD_INDICES, ids=[t for _, t in BAD_INDICES])
@pytest.mark.parametrize("name", ["vary", "fixed"])
def test_basis_index_outside_the_table_is_refused(name, value, text, capfd, refcounts):
    args = dict(exact_call("chi2"), gwfix=np.array([5.0, 1.0]), fixed=np.array([2.0, 4.0]))
    args[name] = args[name].copy()
    args[name][1] = value
    refcounts.watch(args.values())
    with pytest.raises(IndexError) as info:
        fitkern.chi2(**args)
    assert str(info.value) == index_message(name, 1, text, nal=4)
    assert capfd.readouterr().err == ""
    assert refcounts.changed() == []


def test_basis_index_range_bounds_are_accepted():
    args = dict(exact_call("chi2"), vary=np.array([1.0, 4.999]))
    assert fitkern.chi2(**args) == fitkern.chi2(**dict(args, vary=np.array([1.0, 4.0])))


def test_no_basis_table_refuses_every_index():
    args = dict(exact_call("chi2"), ifunr=np.zeros((0, 3)), ifuni=np.zeros((0, 3)),
                ders=np.zeros((0, 2)))
    with pytest.raises(IndexError) as info:
        fitkern.chi2(**args)
    assert str(info.value) == index_message("vary", 0, "1.0", nal=0)


# ---- large offsets --------------------------------------------------------

LARGE_OFFSET = """
import os, sys, tempfile
import numpy as np
import fitkern

# ders(2, 3) lies 2**31 + 1 elements into the table: a 32-bit offset wraps.
nal, nds = 2**30, 3
with tempfile.TemporaryDirectory() as folder:
    ders = np.memmap(os.path.join(folder, "ders"), dtype=np.float64, mode="w+",
                     shape=(nal, nds), order="F")
    ders[1, :] = [1.0, 2.0, 3.0]
    empty = np.zeros((nal, 0), order="F")
    print(fitkern.chi2([1.0], [2.0], [], [], np.zeros((0, 4)), empty, empty, ders,
                       np.zeros(nds), np.ones(nds)))
    del ders
"""


def test_offsets_beyond_32_bits():
    # A sparse file holds the table, so that only the touched pages exist.
    done = subprocess.run([sys.executable, "-c", LARGE_OFFSET], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "(0.0, 1.0, 14.0)\n", "")
