"""Analytic continuation with fitkern: a test problem and a stochastic fit.

The problem: a spectral function A(x) on a real grid, seen only through its
Green's function G(iw) = sum_j A(x_j) dh_j / (iw - x_j) at imaginary-axis
frequencies, with Gaussian noise, and through a few noisy moments
sum_j A(x_j) dh_j x_j**p. The fit recovers A as a set of weighted poles on
the grid (one basis function per grid point) by simulated annealing followed
by Metropolis sampling, scoring every trial with ``fitkern.chi2``.

The scripts ``continuation.py``, ``batch.py`` and ``cpointer_numba.py`` beside
this file use it; run from this folder, or put the folder on ``sys.path``.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import fitkern

FArray = npt.NDArray[np.float64]

# The arrays of a chi2 call that stay the same during a fit, in the order in
# which they follow gweigh and vary in the call.
Tables = Tuple[FArray, FArray, FArray, FArray, FArray, FArray, FArray, FArray]
Score = Callable[[FArray, FArray, Tables], Tuple[float, float, float]]
Progress = Callable[[int, int, float], None]
Seed = Union[int, Sequence[int]]


class Peak(NamedTuple):
    centre: float
    width: float
    weight: float


DEFAULT_PEAKS: Tuple[Peak, ...] = (Peak(-1.2, 0.35, 0.45), Peak(1.0, 0.4, 0.55))


@dataclass(frozen=True)
class Problem:
    """Everything a fit needs, plus the truth it is measured against."""

    x: FArray  # real grid (nal): pole positions of the basis
    dh: FArray  # integration weight of each grid point (nal)
    spectrum: FArray  # true A on the grid (nal)
    peaks: Tuple[Peak, ...]
    iom: FArray  # imaginary-axis frequencies (nom)
    sqmc: FArray  # (nom, 4): Re G, Im G, their errors
    ifunr: FArray  # (nal, nom): Re of the basis functions at iom
    ifuni: FArray  # (nal, nom): Im of the basis functions at iom
    ders: FArray  # (nal, nds): moments x**p of each basis function
    expand: FArray  # measured moments (nds)
    expand_sig: FArray  # their errors (nds)

    @property
    def nal(self) -> int:
        return int(self.x.size)

    @property
    def spacing(self) -> float:
        return float(self.x[1] - self.x[0])

    def tables(self) -> Tables:
        """The chi2 arguments after gweigh and vary, with no fixed entries."""
        none = np.empty(0)
        return (none, none, self.sqmc, self.ifunr, self.ifuni, self.ders, self.expand,
                self.expand_sig)

    def error_scale_squared(self) -> float:
        """Z**2, the factor by which chi2 scales every data term.

        chi2 takes Z from the first data point, adding the error of the
        imaginary part unsquared; dividing chi by this gives the plain sum
        of squared normalised residuals.
        """
        s_re, s_im = float(self.sqmc[0, 2]), float(self.sqmc[0, 3])
        return (s_re * s_re + s_im) * 0.5


def matsubara(beta: float, nom: int) -> FArray:
    """Fermionic frequencies (2n + 1) pi / beta, n = 0 .. nom - 1."""
    return (2.0 * np.arange(nom) + 1.0) * math.pi / beta


def gaussian_spectrum(x: FArray, dh: FArray, peaks: Sequence[Peak]) -> FArray:
    """A sum of Gaussians, each scaled so that its grid sum is its weight."""
    a = np.zeros_like(x)
    for p in peaks:
        g = np.exp(-0.5 * ((x - p.centre) / p.width) ** 2)
        a += p.weight * g / float(np.sum(g * dh))
    return a


def trapezoid_weights(x: FArray) -> FArray:
    dh = np.empty_like(x)
    dh[1:-1] = 0.5 * (x[2:] - x[:-2])
    dh[0] = 0.5 * (x[1] - x[0])
    dh[-1] = 0.5 * (x[-1] - x[-2])
    return dh


def basis_tables(iom: FArray, x: FArray) -> Tuple[FArray, FArray]:
    """ifunr, ifuni (nal, nom): basis function b is a unit pole at x[b]."""
    ifunr = np.empty((x.size, iom.size), order="F")
    ifuni = np.empty((x.size, iom.size), order="F")
    one = np.ones(1)
    for b in range(x.size):
        ifunr[b], ifuni[b] = fitkern.matsum(0.0, iom, x[b:b + 1], one, one)
    return ifunr, ifuni


def make_problem(peaks: Sequence[Peak] = DEFAULT_PEAKS, *, noise: float = 1e-4,
                 moment_noise: float = 1e-3, beta: float = 20.0, nom: int = 64,
                 grid: Tuple[float, float, int] = (-5.0, 5.0, 101), nds: int = 3,
                 seed: Seed = 0) -> Problem:
    """Builds the continuation problem for the given true spectrum.

    ``noise`` is the standard deviation of the Gaussian noise added to the
    real and to the imaginary part of every G(iw) value, ``moment_noise`` that
    of the moments p = 0 .. nds - 1 (p = 0 is the sum rule).
    """
    rng = np.random.default_rng(seed)
    x = np.linspace(*grid)
    dh = trapezoid_weights(x)
    spectrum = gaussian_spectrum(x, dh, peaks)
    iom = matsubara(beta, nom)

    gr, gi = fitkern.matsum(0.0, iom, x, dh, spectrum)
    sqmc = np.empty((nom, 4), order="F")
    sqmc[:, 0] = gr + noise * rng.standard_normal(nom)
    sqmc[:, 1] = gi + noise * rng.standard_normal(nom)
    sqmc[:, 2] = noise
    sqmc[:, 3] = noise

    ifunr, ifuni = basis_tables(iom, x)
    powers = np.arange(nds)
    ders = np.asfortranarray(x[:, None] ** powers)
    true_moments = (spectrum * dh) @ ders
    expand_sig = np.full(nds, moment_noise)
    expand = true_moments + moment_noise * rng.standard_normal(nds)
    return Problem(x, dh, spectrum, tuple(peaks), iom, sqmc, ifunr, ifuni, ders, expand,
                   expand_sig)


# ---- the fit ------------------------------------------------------------

def chi2_score(gweigh: FArray, vary: FArray, tables: Tables) -> Tuple[float, float, float]:
    return fitkern.chi2(gweigh, vary, *tables)


class Draws(NamedTuple):
    """Random numbers for a block of steps, one of each per step."""

    kind: FArray  # uniform [0, 1): which move
    pick: FArray  # uniform [0, 1): the entry moved
    partner: FArray  # uniform [0, 1): the entry that takes weight, or where a jump lands
    step: FArray  # standard normal: size of the move
    accept: FArray  # uniform [0, 1): Metropolis test


def draw(rng: np.random.Generator, n: int) -> Draws:
    return Draws(rng.random(n), rng.random(n), rng.random(n), rng.standard_normal(n),
                 rng.random(n))


# The moves, each chosen with the probability of its span of ``kind``: a
# local shift of one pole, a weight exchange between two poles (keeps the sum
# rule), a change of one weight, a jump of one pole anywhere on the grid.
SHIFT, EXCHANGE, SCALE, JUMP = 0, 1, 2, 3
MOVES = 4
SHIFT_END, EXCHANGE_END, SCALE_END = 0.45, 0.75, 0.95


def sweep(score: Score, weights: FArray, indices: FArray, tables: Tables, z2: float,
          cost: float, temps: FArray, kind: FArray, pick: FArray, partner: FArray,
          step: FArray, accept: FArray, sizes: FArray, tally: FArray) -> float:
    """Runs one Metropolis step per temperature, changing weights and indices.

    indices are 1-based basis indices kept in [1, nal + 1): chi2 truncates
    them, so each pole moves continuously and sits on the grid point below.
    A proposal outside that range or with a negative weight is rejected
    before it is scored. sizes holds the scale of the shift, exchange and
    scale moves; tally(2 m) and tally(2 m + 1) count the proposals and the
    acceptances of move m. Written in the subset of Python that numba
    compiles, so that the same loop runs interpreted or compiled.
    Returns the cost, chi / z2 + chi4, of the configuration it leaves.
    """
    n = weights.shape[0]
    top = tables[3].shape[0] + 1.0
    for s in range(temps.shape[0]):
        u = kind[s]
        if u < SHIFT_END:
            move = SHIFT
        elif u < EXCHANGE_END:
            move = EXCHANGE
        elif u < SCALE_END:
            move = SCALE
        else:
            move = JUMP
        tally[2 * move] += 1.0
        a = int(pick[s] * n)
        b = a
        old_index = indices[a]
        old_a = weights[a]
        old_b = weights[b]
        if move == SHIFT or move == JUMP:
            if move == SHIFT:
                new = old_index + sizes[SHIFT] * step[s]
            else:
                new = 1.0 + partner[s] * (top - 1.0)
            if new < 1.0 or new >= top:
                continue
            indices[a] = new
        elif move == EXCHANGE:
            b = int(partner[s] * (n - 1))
            if b >= a:
                b += 1
            old_b = weights[b]
            delta = sizes[EXCHANGE] * step[s]
            if old_a - delta < 0.0 or old_b + delta < 0.0:
                continue
            weights[a] = old_a - delta
            weights[b] = old_b + delta
        else:
            new = old_a + sizes[SCALE] * step[s]
            if new < 0.0:
                continue
            weights[a] = new
        chi, nrm, chi4 = score(weights, indices, tables)
        trial = chi / z2 + chi4
        if trial <= cost or accept[s] < math.exp((cost - trial) / temps[s]):
            cost = trial
            tally[2 * move + 1] += 1.0
        else:
            indices[a] = old_index
            weights[a] = old_a
            weights[b] = old_b
    return cost


@dataclass(frozen=True)
class FitResult:
    spectrum: FArray  # mean recovered A on the grid over the sampling stage (nal)
    weights: FArray  # last configuration: weight of each entry
    indices: FArray  # last configuration: basis index of each entry
    chi: float  # chi2 of the mean spectrum as a model: data misfit
    nrm: float  # its total weight
    chi4: float  # its moment misfit
    misfit: float  # chi / Z**2 per data value (2 nom values)
    acceptance: float  # accepted fraction of all steps


def entries_spectrum(weights: FArray, indices: FArray, dh: FArray) -> FArray:
    """The spectrum on the grid that a set of weighted poles stands for."""
    bins = indices.astype(np.int64) - 1
    per_point: FArray = np.bincount(bins, weights=weights, minlength=dh.size) / dh
    return per_point


# Acceptance rate that the annealing tunes each move's size towards.
TARGET = 0.4


def _tune(counts: FArray) -> FArray:
    """Factors for the move sizes from a block's proposal and acceptance counts."""
    tried, accepted = counts[0:2 * JUMP:2], counts[1:2 * JUMP:2]
    rate = np.divide(accepted, tried, out=np.full(JUMP, TARGET), where=tried > 0)
    return np.where(rate > TARGET, 1.25, np.where(rate < TARGET, 0.8, 1.0))


def fit(problem: Problem, *, steps: int = 200_000, entries: int = 40, seed: Seed = 0,
        anneal: float = 0.6, t_start: float = 1e3, t_end: float = 1.0, block: int = 1000,
        progress: Optional[Progress] = None, score: Score = chi2_score,
        sweeper: Callable[..., float] = sweep) -> FitResult:
    """Stochastic fit of ``problem``: anneal, then sample and average.

    The temperature falls geometrically from ``t_start`` to ``t_end`` over the
    first ``anneal`` fraction of the steps and stays at ``t_end`` for the
    rest, during which the spectrum is averaged once per block of ``block``
    steps (``steps`` is rounded down to whole blocks). Deterministic for a
    given seed. ``score`` and ``sweeper`` let compiled versions of the
    scoring call and the loop stand in for the interpreted ones.
    """
    if steps < 2 * block:
        raise ValueError(f"steps must be at least {2 * block}, got {steps}")
    if not np.all(np.isfinite(problem.sqmc)) or np.any(problem.sqmc[:, 2:] <= 0.0):
        raise ValueError("sqmc holds a data value or error bar that is not finite and positive")
    if not np.all(np.isfinite(problem.expand_sig)) or np.any(problem.expand_sig <= 0.0):
        raise ValueError("expand_sig holds an error that is not finite and positive")

    rng = np.random.default_rng(seed)
    tables = problem.tables()
    z2 = problem.error_scale_squared()
    total = float(problem.expand[0]) if problem.expand[0] > 0 else 1.0
    weights = np.full(entries, total / entries)
    indices = rng.uniform(1.0, problem.nal + 1.0, entries)
    chi, _, chi4 = score(weights, indices, tables)
    cost = chi / z2 + chi4

    nblocks = steps // block
    nanneal = max(1, int(nblocks * anneal))
    ratio = t_end / t_start
    # Move sizes, tuned during the annealing towards the acceptance rate
    # TARGET and then held, so that the sampling stage is a plain Metropolis
    # chain.
    sizes = np.array([2.0, 0.5 * total / entries, 0.5 * total / entries])
    smallest = np.array([0.05, 1e-9 * total, 1e-9 * total])
    largest = np.array([problem.nal / 4.0, total / entries, total / entries])
    tally = np.zeros(2 * MOVES)
    mean = np.zeros(problem.nal)
    samples = 0
    for k in range(nblocks):
        # math.pow rather than NumPy's vector power, whose last bits may
        # depend on the CPU's vector instructions.
        temps = np.array([t_start * math.pow(ratio, min(s / (nanneal * block), 1.0))
                          for s in range(k * block, (k + 1) * block)])
        before = tally.copy()
        cost = sweeper(score, weights, indices, tables, z2, cost, temps, *draw(rng, block),
                       sizes, tally)
        if k < nanneal:
            sizes = np.clip(sizes * _tune(tally - before), smallest, largest)
        else:
            mean += entries_spectrum(weights, indices, problem.dh)
            samples += 1
        if progress is not None:
            progress((k + 1) * block, nblocks * block, cost / (2 * problem.iom.size))
    mean /= max(samples, 1)

    everywhere = np.arange(1.0, problem.nal + 1.0)
    chi, nrm, chi4 = fitkern.chi2(mean * problem.dh, everywhere, *tables)
    return FitResult(mean, weights, indices, chi, nrm, chi4,
                     chi / z2 / (2 * problem.iom.size),
                     float(np.sum(tally[1::2])) / (nblocks * block))


# ---- judging the result ------------------------------------------------

def _owned_parts(x: FArray, centres: Sequence[float]) -> List[npt.NDArray[np.intp]]:
    """For each centre, the grid points nearer to it than to any other centre."""
    c = np.asarray(centres, dtype=float)
    owner = np.argmin(np.abs(x[:, None] - c[None, :]), axis=1)
    return [np.flatnonzero(owner == p) for p in range(c.size)]


def peak_positions(x: FArray, spectrum: FArray, centres: Sequence[float]) -> FArray:
    """The grid point where ``spectrum`` is largest near each centre."""
    return np.array([x[part[np.argmax(spectrum[part])]] for part in _owned_parts(x, centres)])


def peak_centres(x: FArray, spectrum: FArray, centres: Sequence[float]) -> FArray:
    """The centre of weight of ``spectrum`` near each centre."""
    return np.array([np.sum(x[part] * spectrum[part]) / np.sum(spectrum[part])
                     for part in _owned_parts(x, centres)])


def broaden(problem: Problem, spectrum: FArray, width: float) -> FArray:
    """``spectrum`` smoothed with a Gaussian of standard deviation ``width``.

    Each grid point's weight spectrum * dh is spread over the grid with a
    kernel normalised on the grid, so the total weight stays the same. The
    exponentials come from the C library and the sums from NumPy's own
    reductions, not from BLAS or NumPy's CPU-dispatched vector maths, so the
    bits of the result depend neither on threads nor on vector instructions.
    """
    x, dh = problem.x, problem.dh
    z = (x[:, None] - x[None, :]) / width
    kernel = np.array([math.exp(-0.5 * v * v) for v in z.ravel()]).reshape(z.shape)
    kernel /= np.sum(kernel * dh[:, None], axis=0)  # column j sums to 1 against dh
    smoothed: FArray = np.sum(kernel * (spectrum * dh)[None, :], axis=1)
    return smoothed


def real_axis(problem: Problem,
              spectrum: FArray) -> Tuple[FArray, npt.NDArray[np.complex128]]:
    """G(w + i0) of a grid spectrum at the midpoints between grid points.

    The midpoints keep every frequency off the grid, where a term of the
    transform would divide by zero; the value there is interpolated.
    """
    x = problem.x
    om = 0.5 * (x[1:] + x[:-1])
    f0 = 0.5 * (spectrum[1:] + spectrum[:-1])
    return om, fitkern.kramskron(om, f0, spectrum, x, problem.dh, 0.0)
