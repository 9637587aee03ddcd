"""Analytic continuation with fitkern: a test problem and a stochastic fit.

The problem: a spectral function A(ω) on a real grid x, seen only through its
Green's function G(iωₙ) = Σⱼ A(xⱼ) dhⱼ / (iωₙ − xⱼ) at imaginary-axis
frequencies, with Gaussian noise, and through a few noisy moments
Σⱼ A(xⱼ) dhⱼ xⱼᵖ. The fit recovers A as a set of weighted poles on the grid
(one basis function per grid point) by simulated annealing followed by
Metropolis sampling, scoring every trial with ``fitkern.chi2``.

The scripts ``continuation.py``, ``batch.py`` and ``cpointer_numba.py`` beside
this file use it; run from this folder, or put the folder on ``sys.path``.
The functions that call a routine take it from ``kernels``: the fitkern
module unless something with the same three routines is passed in its place
(``benchmarks/end_to_end.py`` times the tutorial with NumPy forms of them).
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, List, NamedTuple, Optional, Protocol, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import fitkern

FArray = npt.NDArray[np.float64]
CArray = npt.NDArray[np.complex128]

# The arrays of a chi2 call that stay the same during a fit, in the order in
# which they follow gweigh and vary in the call.
Tables = Tuple[FArray, FArray, FArray, FArray, FArray, FArray, FArray, FArray]
Score = Callable[[FArray, FArray, Tables], Tuple[float, float, float]]
Progress = Callable[[int, int, float], None]
Seed = Union[int, Sequence[int]]


class Kernels(Protocol):
    """The three routines, called as the fitkern module's: the module itself
    is one, and so is any object with stand-ins for them."""

    @property
    def chi2(self) -> Callable[[FArray, FArray, FArray, FArray, FArray, FArray, FArray, FArray,
                                FArray, FArray], Tuple[float, float, float]]: ...

    @property
    def matsum(self) -> Callable[[float, FArray, FArray, FArray, FArray],
                                 Tuple[FArray, FArray]]: ...

    @property
    def kramskron(self) -> Callable[[FArray, FArray, FArray, FArray, FArray, float],
                                    CArray]: ...


# ---- the problem ----------------------------------------------------------

class Peak(NamedTuple):
    centre: float
    width: float
    weight: float


DEFAULT_PEAKS: Tuple[Peak, ...] = (Peak(-1.2, 0.35, 0.45), Peak(1.0, 0.4, 0.55))


class Truth(NamedTuple):
    """A known spectrum on a real grid."""

    x: FArray  # grid points, the pole positions of the basis
    dh: FArray  # integration weight of each grid point
    spectrum: FArray  # A at the grid points
    peaks: Tuple[Peak, ...]  # what it is made of


@dataclass(frozen=True)
class Problem:
    """Everything a fit needs, plus the truth it is measured against."""

    x: FArray  # real grid (nal): pole positions of the basis
    dh: FArray  # integration weight of each grid point (nal)
    spectrum: FArray  # true A on the grid (nal); NaN for measured data
    peaks: Tuple[Peak, ...]  # the true peaks; none for measured data
    iom: FArray  # imaginary-axis frequencies ωₙ (nom)
    sqmc: FArray  # (nom, 4): Re G, Im G, their errors
    ifunr: FArray  # (nal, nom): Re of the basis functions at iωₙ
    ifuni: FArray  # (nal, nom): Im of the basis functions at iωₙ
    ders: FArray  # (nal, nds): moments x**p of each basis function
    expand: FArray  # measured moments (nds)
    expand_sig: FArray  # their errors (nds)

    @property
    def truth_known(self) -> bool:
        """Whether the problem was made from a known spectrum (not measured)."""
        return bool(self.peaks)

    @property
    def nal(self) -> int:
        return int(self.x.size)

    @property
    def spacing(self) -> float:
        return float(self.x[1] - self.x[0])

    @property
    def values(self) -> int:
        """Data values: a real and an imaginary part at each frequency."""
        return 2 * int(self.iom.size)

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

    def misfit(self, chi: float) -> float:
        """chi of chi2 as the mean squared normalised residual per data value."""
        return chi / self.error_scale_squared() / self.values


def matsubara(beta: float, nom: int) -> FArray:
    """Fermionic frequencies (2n + 1) pi / beta, n = 0 .. nom - 1."""
    return (2.0 * np.arange(nom) + 1.0) * math.pi / beta


def trapezoid_weights(x: FArray) -> FArray:
    dh = np.empty_like(x)
    dh[1:-1] = 0.5 * (x[2:] - x[:-2])
    dh[0] = 0.5 * (x[1] - x[0])
    dh[-1] = 0.5 * (x[-1] - x[-2])
    return dh


def gaussian_spectrum(x: FArray, dh: FArray, peaks: Sequence[Peak]) -> FArray:
    """A sum of Gaussians, each scaled so that its grid sum is its weight."""
    a = np.zeros_like(x)
    for p in peaks:
        g = np.exp(-0.5 * ((x - p.centre) / p.width) ** 2)
        a += p.weight * g / float(np.sum(g * dh))
    return a


def true_spectrum(peaks: Sequence[Peak] = DEFAULT_PEAKS,
                  grid: Tuple[float, float, int] = (-5.0, 5.0, 101)) -> Truth:
    """Gaussian peaks on an even grid from grid[0] to grid[1] of grid[2] points."""
    x = np.linspace(*grid, dtype=np.float64)
    dh = trapezoid_weights(x)
    return Truth(x, dh, gaussian_spectrum(x, dh, peaks), tuple(peaks))


def basis_tables(iom: FArray, x: FArray, kernels: Kernels = fitkern) -> Tuple[FArray, FArray]:
    """ifunr, ifuni (nal, nom): basis function b is a unit pole at x[b]."""
    ifunr = np.empty((x.size, iom.size), order="F")
    ifuni = np.empty((x.size, iom.size), order="F")
    one = np.ones(1)
    for b in range(x.size):
        ifunr[b], ifuni[b] = kernels.matsum(0.0, iom, x[b:b + 1], one, one)
    return ifunr, ifuni


def noisy_data(gr: FArray, gi: FArray, noise: float, rng: np.random.Generator) -> FArray:
    """sqmc of chi2: gr and gi with Gaussian noise, and the noise as their errors."""
    sqmc = np.empty((gr.size, 4), order="F")
    sqmc[:, 0] = gr + noise * rng.standard_normal(gr.size)
    sqmc[:, 1] = gi + noise * rng.standard_normal(gi.size)
    sqmc[:, 2:] = noise
    return sqmc


def moment_table(x: FArray, nds: int) -> FArray:
    """ders of chi2: x**p of each grid point, p = 0 .. nds - 1 (p = 0 is the sum rule)."""
    return np.asfortranarray(x[:, None] ** np.arange(nds))


def measure(truth: Truth, iom: FArray, gr: FArray, gi: FArray, *, noise: float = 1e-4,
            moment_noise: float = 1e-3, nds: int = 3, seed: Seed = 0,
            kernels: Kernels = fitkern) -> Problem:
    """The problem of recovering ``truth`` from its G(iωₙ) = gr + i gi.

    ``noise`` is the standard deviation of the Gaussian noise added to the
    real and to the imaginary part of every G(iωₙ) value, ``moment_noise``
    that of the nds moments.
    """
    rng = np.random.default_rng(seed)
    sqmc = noisy_data(gr, gi, noise, rng)
    ders = moment_table(truth.x, nds)
    expand = (truth.spectrum * truth.dh) @ ders + moment_noise * rng.standard_normal(nds)
    ifunr, ifuni = basis_tables(iom, truth.x, kernels)
    return Problem(truth.x, truth.dh, truth.spectrum, truth.peaks, iom, sqmc, ifunr, ifuni,
                   ders, expand, np.full(nds, moment_noise))


def make_problem(peaks: Sequence[Peak] = DEFAULT_PEAKS, *, noise: float = 1e-4,
                 moment_noise: float = 1e-3, beta: float = 20.0, nom: int = 64,
                 grid: Tuple[float, float, int] = (-5.0, 5.0, 101), nds: int = 3,
                 seed: Seed = 0) -> Problem:
    """The continuation problem of the given true peaks, as continuation.py builds it."""
    truth = true_spectrum(peaks, grid)
    iom = matsubara(beta, nom)
    gr, gi = fitkern.matsum(0.0, iom, truth.x, truth.dh, truth.spectrum)
    return measure(truth, iom, gr, gi, noise=noise, moment_noise=moment_noise, nds=nds,
                   seed=seed)


# ---- the Metropolis loop ------------------------------------------------
#
# Written in the subset of Python that numba compiles, so that the same loop
# runs interpreted or compiled (cpointer_numba.py).

def chi2_score(gweigh: FArray, vary: FArray, tables: Tables) -> Tuple[float, float, float]:
    return fitkern.chi2(gweigh, vary, *tables)


def score_with(kernels: Kernels) -> Score:
    """The loop's scoring call through kernels.chi2: chi2_score for fitkern."""
    if kernels is fitkern:
        return chi2_score
    chi2 = kernels.chi2

    def score(gweigh: FArray, vary: FArray, tables: Tables) -> Tuple[float, float, float]:
        return chi2(gweigh, vary, *tables)
    return score


class Chain(NamedTuple):
    """The state of the Markov chain, changed in place by the loop."""

    weights: FArray  # weight of each entry
    indices: FArray  # 1-based basis index of each entry, kept in [1, nal + 1)
    sizes: FArray  # scale of the shift, exchange and scale moves
    tally: FArray  # proposals of move m at 2 m, acceptances at 2 m + 1


class Target(NamedTuple):
    """What a configuration is scored against: its cost is chi / z2 + chi4."""

    tables: Tables
    z2: float


class Draws(NamedTuple):
    """Random numbers for a block of steps, one of each per step."""

    kind: FArray  # uniform [0, 1): which move
    pick: FArray  # uniform [0, 1): the entry moved
    partner: FArray  # uniform [0, 1): the entry that takes weight, or where a jump lands
    step: FArray  # standard normal: size of the move
    accept: FArray  # uniform [0, 1): Metropolis test


Sweep = Callable[[Score, Chain, Target, float, FArray, Draws], float]


def draw(rng: np.random.Generator, n: int) -> Draws:
    return Draws(rng.random(n), rng.random(n), rng.random(n), rng.standard_normal(n),
                 rng.random(n))


# The moves, each chosen with the probability of its span of ``kind``: a
# local shift of one pole, a weight exchange between two poles (keeps the sum
# rule), a change of one weight, a jump of one pole anywhere on the grid.
SHIFT, EXCHANGE, SCALE, JUMP = 0, 1, 2, 3
MOVES = 4
SHIFT_END, EXCHANGE_END, SCALE_END = 0.45, 0.75, 0.95


def cost_of(score: Score, chain: Chain, target: Target) -> float:
    chi, _, chi4 = score(chain.weights, chain.indices, target.tables)
    return chi / target.z2 + chi4


def index_limit(target: Target) -> float:
    """The bound that basis indices stay below, nal + 1.

    chi2 truncates an index, so a pole moves continuously and sits on the
    grid point below it.
    """
    return float(target.tables[3].shape[0]) + 1.0


def move_of(u: float) -> int:
    if u < SHIFT_END:
        return SHIFT
    if u < EXCHANGE_END:
        return EXCHANGE
    if u < SCALE_END:
        return SCALE
    return JUMP


def partner_of(u: float, a: int, n: int) -> int:
    """One of the n entries other than a, chosen by a uniform draw u."""
    b = int(u * (n - 1))
    return b + 1 if b >= a else b


def moved(indices: FArray, a: int, new: float, top: float) -> bool:
    """Puts entry a at basis index ``new`` if that is in [1, top)."""
    if new < 1.0 or new >= top:
        return False
    indices[a] = new
    return True


def exchanged(weights: FArray, a: int, b: int, delta: float) -> bool:
    """Moves weight ``delta`` from entry a to entry b unless one would go negative."""
    old_a, old_b = weights[a], weights[b]
    if old_a - delta < 0.0 or old_b + delta < 0.0:
        return False
    weights[a] = old_a - delta
    weights[b] = old_b + delta
    return True


def rescaled(weights: FArray, a: int, new: float) -> bool:
    """Gives entry a the weight ``new`` unless it is negative."""
    if new < 0.0:
        return False
    weights[a] = new
    return True


def proposed(move: int, chain: Chain, a: int, b: int, u: float, g: float, top: float) -> bool:
    """Makes a move of entry a (with partner b in an exchange) from a uniform
    draw u and a normal draw g. False, with nothing changed, when the move
    leaves the allowed range."""
    if move == SHIFT:
        return moved(chain.indices, a, chain.indices[a] + chain.sizes[SHIFT] * g, top)
    if move == JUMP:
        return moved(chain.indices, a, 1.0 + u * (top - 1.0), top)
    if move == EXCHANGE:
        return exchanged(chain.weights, a, b, chain.sizes[EXCHANGE] * g)
    return rescaled(chain.weights, a, chain.weights[a] + chain.sizes[SCALE] * g)


def accepts(trial: float, cost: float, temp: float, u: float) -> bool:
    """The Metropolis test at temperature ``temp`` with a uniform draw u."""
    return trial <= cost or u < math.exp((cost - trial) / temp)


def metropolis_step(score: Score, chain: Chain, target: Target, cost: float, temp: float,
                    draws: Draws, s: int) -> float:
    """Step s of a block: a move proposed, scored, then kept or undone.

    A move out of range is rejected before it is scored. Returns the cost
    of the configuration the step leaves.
    """
    n = chain.weights.shape[0]
    move = move_of(draws.kind[s])
    chain.tally[2 * move] += 1.0
    a = int(draws.pick[s] * n)
    b = partner_of(draws.partner[s], a, n) if move == EXCHANGE else a
    before = (chain.indices[a], chain.weights[a], chain.weights[b])
    if not proposed(move, chain, a, b, draws.partner[s], draws.step[s], index_limit(target)):
        return cost
    trial = cost_of(score, chain, target)
    if accepts(trial, cost, temp, draws.accept[s]):
        chain.tally[2 * move + 1] += 1.0
        return trial
    chain.indices[a], chain.weights[a], chain.weights[b] = before
    return cost


def sweep(score: Score, chain: Chain, target: Target, cost: float, temps: FArray,
          draws: Draws) -> float:
    """One Metropolis step per temperature; returns the cost it leaves."""
    for s in range(temps.shape[0]):
        cost = metropolis_step(score, chain, target, cost, temps[s], draws, s)
    return cost


# The functions of the loop, callees before callers, for a compiler that
# needs every function that compiled code calls (cpointer_numba.py).
LOOP = (cost_of, index_limit, move_of, partner_of, moved, exchanged, rescaled, proposed,
        accepts, metropolis_step, sweep)


# ---- the fit --------------------------------------------------------------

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


class Schedule(NamedTuple):
    """Temperatures falling geometrically from ``start`` to ``end`` over the
    first ``annealing`` steps, then staying at ``end``."""

    start: float
    end: float
    annealing: int

    def temperatures(self, first: int, count: int) -> FArray:
        ratio = self.end / self.start
        # math.pow rather than NumPy's vector power, whose last bits may
        # depend on the CPU's vector instructions.
        return np.array([self.start * math.pow(ratio, min(s / self.annealing, 1.0))
                         for s in range(first, first + count)])


# Acceptance rate that the annealing tunes each move's size towards.
TARGET_RATE = 0.4


class SizeRange(NamedTuple):
    """Bounds of the move sizes (shift, exchange, scale) during tuning."""

    smallest: FArray
    largest: FArray


def move_sizes(total: float, entries: int, nal: int) -> Tuple[FArray, SizeRange]:
    """Starting sizes of the shift, exchange and scale moves, and their bounds."""
    share = total / entries
    return (np.array([2.0, 0.5 * share, 0.5 * share]),
            SizeRange(np.array([0.05, 1e-9 * total, 1e-9 * total]),
                      np.array([nal / 4.0, share, share])))


def tuned(sizes: FArray, counts: FArray, bounds: SizeRange) -> FArray:
    """Sizes scaled towards TARGET_RATE from a block's proposal and acceptance
    counts: larger where the block accepted more, smaller where it accepted less."""
    tried, accepted = counts[0:2 * JUMP:2], counts[1:2 * JUMP:2]
    rate = np.divide(accepted, tried, out=np.full(JUMP, TARGET_RATE), where=tried > 0)
    factor = np.where(rate > TARGET_RATE, 1.25, np.where(rate < TARGET_RATE, 0.8, 1.0))
    clipped: FArray = np.clip(sizes * factor, bounds.smallest, bounds.largest)
    return clipped


def entries_spectrum(weights: FArray, indices: FArray, dh: FArray) -> FArray:
    """The spectrum on the grid that a set of weighted poles stands for."""
    bins = indices.astype(np.int64) - 1
    per_point: FArray = np.bincount(bins, weights=weights, minlength=dh.size) / dh
    return per_point


def score_spectrum(problem: Problem, spectrum: FArray,
                   kernels: Kernels = fitkern) -> Tuple[float, float, float]:
    """chi, nrm, chi4 of a spectrum on the grid: one pole per grid point."""
    everywhere = np.arange(1.0, problem.nal + 1.0)
    return kernels.chi2(spectrum * problem.dh, everywhere, *problem.tables())


def check_fit(problem: Problem, steps: int, entries: int, block: int, anneal: float) -> None:
    """Refuses what would make the fit fail or mean nothing."""
    if steps < 2 * block:
        raise ValueError(f"steps must be at least {2 * block}, got {steps}")
    if entries < 2:
        raise ValueError(f"entries must be at least 2 (an exchange moves weight between two), "
                         f"got {entries}")
    if not 0.0 <= anneal < 1.0:
        raise ValueError(f"anneal must leave steps for sampling: 0 <= anneal < 1, got {anneal}")
    if not np.all(np.isfinite(problem.sqmc)) or np.any(problem.sqmc[:, 2:] <= 0.0):
        raise ValueError("sqmc holds a data value or error bar that is not finite and positive")
    if not np.all(np.isfinite(problem.expand_sig)) or np.any(problem.expand_sig <= 0.0):
        raise ValueError("expand_sig holds an error that is not finite and positive")


def total_weight(problem: Problem) -> float:
    """The total weight a fit starts from: the measured sum rule (moment 0),
    or without moments the tail of the data, where G(iωₙ) -> total / (iωₙ)."""
    if problem.expand.size:
        measured = float(problem.expand[0])
    else:
        measured = -float(problem.iom[-1] * problem.sqmc[-1, 1])
    return measured if measured > 0 else 1.0


def start_chain(problem: Problem, entries: int, rng: np.random.Generator
                ) -> Tuple[Chain, SizeRange]:
    """Equal weights that add up to the measured sum rule, at random indices."""
    total = total_weight(problem)
    weights = np.full(entries, total / entries)
    indices = rng.uniform(1.0, problem.nal + 1.0, entries)
    sizes, bounds = move_sizes(total, entries, problem.nal)
    return Chain(weights, indices, sizes, np.zeros(2 * MOVES)), bounds


# The fit's defaults: steps per block (the chain's mean spectrum takes one
# sample a block) and the share of the blocks that anneal.
BLOCK = 1000
ANNEAL = 0.6


def annealing_blocks(blocks: int, anneal: float) -> int:
    """How many of the fit's blocks anneal: at least one, and one less than all."""
    return min(max(1, int(blocks * anneal)), blocks - 1)


def fit(problem: Problem, *, steps: int = 200_000, entries: int = 40, seed: Seed = 0,
        anneal: float = ANNEAL, t_start: float = 1e3, t_end: float = 1.0, block: int = BLOCK,
        progress: Optional[Progress] = None, kernels: Kernels = fitkern,
        score: Optional[Score] = None, sweeper: Sweep = sweep) -> FitResult:
    """Stochastic fit of ``problem``: anneal, then sample and average.

    The temperature falls geometrically from ``t_start`` to ``t_end`` over the
    first ``anneal`` fraction of the steps, while the move sizes are tuned
    towards an acceptance rate of TARGET_RATE. The rest is a plain
    Metropolis chain at ``t_end`` whose spectrum is averaged once per block
    of ``block`` steps (``steps`` is rounded down to whole blocks).
    Deterministic for a given seed. kernels.chi2 scores the trials and, at
    the end, the mean spectrum. ``score`` and ``sweeper`` let compiled
    versions of the loop's scoring call and of the loop stand in for the
    interpreted ones.
    """
    check_fit(problem, steps, entries, block, anneal)
    scored = score_with(kernels) if score is None else score
    rng = np.random.default_rng(seed)
    target = Target(problem.tables(), problem.error_scale_squared())
    chain, bounds = start_chain(problem, entries, rng)
    cost = cost_of(scored, chain, target)
    blocks = steps // block
    annealing = annealing_blocks(blocks, anneal)
    schedule = Schedule(t_start, t_end, annealing * block)

    def run_block(k: int) -> FArray:
        """Block k of the chain; returns its proposal and acceptance counts."""
        nonlocal cost
        before = chain.tally.copy()
        cost = sweeper(scored, chain, target, cost, schedule.temperatures(k * block, block),
                       draw(rng, block))
        if progress is not None:
            progress((k + 1) * block, blocks * block, cost / problem.values)
        counts: FArray = chain.tally - before
        return counts

    for k in range(annealing):
        chain.sizes[:] = tuned(chain.sizes, run_block(k), bounds)
    mean = np.zeros(problem.nal)
    for k in range(annealing, blocks):
        run_block(k)
        mean += entries_spectrum(chain.weights, chain.indices, problem.dh)
    mean /= blocks - annealing

    chi, nrm, chi4 = score_spectrum(problem, mean, kernels)
    return FitResult(mean, chain.weights, chain.indices, chi, nrm, chi4, problem.misfit(chi),
                     float(np.sum(chain.tally[1::2])) / (blocks * block))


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


def model_data(problem: Problem, spectrum: FArray) -> Tuple[FArray, FArray]:
    """Re and Im of G(iωₙ) of a spectrum on the grid."""
    return fitkern.matsum(0.0, problem.iom, problem.x, problem.dh, spectrum)


def misfit_limit(values: int) -> float:
    """The misfit per data value above which a fit has not come down to the noise.

    A fit at the noise level has a misfit near 1, with a spread of about
    sqrt(2 / values) over noise draws; the limit is four of those above 1
    (1.5 for 64 frequencies, 128 values).
    """
    return 1.0 + 4.0 * math.sqrt(2.0 / values)


def residuals(problem: Problem, spectrum: FArray) -> Tuple[FArray, FArray]:
    """(data − model) / error of the real and of the imaginary parts, the
    model being G(iωₙ) of a spectrum on the grid."""
    gr, gi = model_data(problem, spectrum)
    s = problem.sqmc
    re: FArray = (s[:, 0] - gr) / s[:, 2]
    im: FArray = (s[:, 1] - gi) / s[:, 3]
    return re, im

