"""fitkern's kernels on many threads at once, called from numba-compiled code.

    python examples/parallel_numba.py [--threads N] [--walkers 4] [--steps 50000] [--models 2000]
                                       [--nom 4000]

A routine of fitkern runs on the calling thread and holds the interpreter
lock; its kernel, reached through the routine's `_cpointer` as in
cpointer_numba.py, keeps no state and may run on many threads at once. Here
a `prange` runs the kernels on numba's threads in the ways below, each giving
the serial results bit for bit; the script times and checks all four
patterns (walkers, trial models, matsum and kramskron in blocks):

- walkers: independent runs of the tutorial's fit, each with a seed of its
  own, whose blocks of Metropolis steps (a chi2_ call each) are swept side by
  side, one walker per iteration of the prange; walkers whose misfit stays
  above the noise are named in a warning;
- trial models: chi2 of many models on the same tables, one chi2_ call per
  model;
- blocks: one large matsum or kramskron split into contiguous blocks of
  frequencies, one kernel call per block. Each frequency's sum is its own and
  runs in the same order whatever block holds it. (chi2's misfit sums over
  all data points, so chi2 is not split this way.)

Walkers rather than parallel tempering: each walker is the tutorial's fit
unchanged, so the fit run alone is what it must equal, and the walkers meet
only at the end of a block, where the fit returns to Python to tune and
average anyway. The mean of their spectra has the statistical error of one
walker over sqrt(walkers), and a feature that one walker alone shows stands
out. Tempering would replace the annealing by a ladder of temperatures and
tie the chains together by their swaps; the tutorial's two-peak problem
anneals to its minimum without that.

numba's threads: NUMBA_NUM_THREADS, or numba.set_num_threads (--threads).
A bad option ends the script before any work, with argparse's usage and a
one-line error; a failure, Ctrl-C or SIGTERM ends every walker and the
script in one line.
"""
from __future__ import annotations

import argparse
import sys
import threading
import time
from typing import Any, Callable, List, Optional, Sequence, Tuple, TypeVar, cast

import numpy as np
import numpy.typing as npt

import cli

try:
    import numba
    from numba import njit, prange
except ImportError as missing:
    cli.missing_extra(missing, "numba", "parallel_numba.py")
import fitkern
import spectral_fit as sf
from cpointer_numba import compiled_chi2, compiled_sweep, kramskron_kernel, matsum_kernel, same

SCRIPT = "parallel_numba.py"
IArray = npt.NDArray[np.int32]
F = TypeVar("F", bound=Callable[..., Any])
# The widest vector of the kernels holds 8 doubles: blocks of a multiple of
# 8 frequencies leave no lane of a vector empty before the last block.
LANES = 8


def compiled(fn: F, parallel: bool = True) -> F:
    """fn compiled by numba, its prange loops on numba's threads if parallel."""
    return cast(F, njit(parallel=parallel)(fn))


# ---- blocks of frequencies ------------------------------------------------

def block_bounds(n: int, blocks: int) -> IArray:
    """Where each of at most `blocks` contiguous blocks of n frequencies
    starts, then n: every block but the last holds a multiple of LANES."""
    size = -(-n // max(1, blocks))
    size = max(LANES, -(-size // LANES) * LANES)
    return np.array([*range(0, n, size), n], dtype=np.int32)


def block_extents(bounds: IArray, nx: int) -> IArray:
    """The kernels' extents: each block's nom, then nx, as 32-bit ints."""
    return np.append(np.diff(bounds), np.int32(nx)).astype(np.int32)


# Each frequency block is one kernel call on the block's part of the
# frequency arrays and of the results (8 bytes a double, 16 a complex).
# Blocks are handed out one at a time to whichever thread is free, so that
# a thread that the system holds up for a while delays no other's blocks.

@compiled
def matsum_blocks(en: float, iom: sf.FArray, x0: sf.FArray, dh: sf.FArray, wb: sf.FArray,
                  bounds: IArray, extents: IArray) -> Tuple[sf.FArray, sf.FArray]:
    gr = np.empty(iom.size)
    gi = np.empty(iom.size)
    scalar = np.full(1, en)
    nx = extents.ctypes.data + 4 * (bounds.size - 1)
    with numba.parallel_chunksize(1):
        for b in prange(bounds.size - 1):
            at = 8 * bounds[b]
            matsum_kernel(gr.ctypes.data + at, gi.ctypes.data + at, scalar.ctypes.data,
                          iom.ctypes.data + at, x0.ctypes.data, dh.ctypes.data, wb.ctypes.data,
                          extents.ctypes.data + 4 * b, nx)
    return gr, gi


@compiled
def kramskron_blocks(om: sf.FArray, f0: sf.FArray, wb: sf.FArray, x0: sf.FArray,
                     dhx: sf.FArray, en: float, bounds: IArray, extents: IArray) -> sf.CArray:
    frc = np.empty(om.size, np.complex128)
    scalar = np.full(1, en)
    nx = extents.ctypes.data + 4 * (bounds.size - 1)
    with numba.parallel_chunksize(1):
        for b in prange(bounds.size - 1):
            at = 8 * bounds[b]
            kramskron_kernel(frc.ctypes.data + 2 * at, om.ctypes.data + at, f0.ctypes.data + at,
                             wb.ctypes.data, x0.ctypes.data, dhx.ctypes.data, scalar.ctypes.data,
                             extents.ctypes.data + 4 * b, nx)
    return frc


def vectors(*arrays: Any) -> List[sf.FArray]:
    """The arrays as the kernels read them: contiguous float64, one axis."""
    out = [np.ascontiguousarray(a, dtype=np.float64) for a in arrays]
    if any(a.ndim != 1 for a in out):
        raise ValueError("every array must have one axis")
    return out


def default_blocks() -> int:
    """Eight blocks a thread: enough to even out threads that the system slows."""
    return 8 * int(numba.get_num_threads())


def matsum_split(en: float, iom: Any, x0: Any, dh: Any, wb: Any,
                 blocks: Optional[int] = None) -> Tuple[sf.FArray, sf.FArray]:
    """fitkern.matsum(en, iom, x0, dh, wb), its frequencies in blocks on numba's threads."""
    iom, x0, dh, wb = vectors(iom, x0, dh, wb)
    if not dh.size == wb.size == x0.size:
        raise ValueError("dh and wb must have the length of x0")
    bounds = block_bounds(iom.size, blocks or default_blocks())
    return matsum_blocks(float(en), iom, x0, dh, wb, bounds, block_extents(bounds, x0.size))


def kramskron_split(om: Any, f0: Any, wb: Any, x0: Any, dhx: Any, en: float,
                    blocks: Optional[int] = None) -> sf.CArray:
    """fitkern.kramskron(om, f0, wb, x0, dhx, en), its frequencies in blocks on numba's threads."""
    om, f0, wb, x0, dhx = vectors(om, f0, wb, x0, dhx)
    if f0.size != om.size or not wb.size == dhx.size == x0.size:
        raise ValueError("f0 must have the length of om, wb and dhx that of x0")
    if om.size and not x0.size:
        raise ValueError("the grid x0 is empty")
    bounds = block_bounds(om.size, blocks or default_blocks())
    return kramskron_blocks(om, f0, wb, x0, dhx, float(en), bounds,
                            block_extents(bounds, x0.size))


# ---- many trial models ------------------------------------------------------

def models_chi2(score: sf.Score, parallel: bool = True
                ) -> Callable[[sf.FArray, sf.FArray, sf.Tables], sf.FArray]:
    """A compiled function of (gweigh, vary, tables) that scores with score
    (a compiled function) the models whose entries are the rows of gweigh
    and vary, all on the same tables: a row of (chi, nrm, chi4) per model,
    one model per iteration of a prange (a plain range when not parallel)."""

    def scores(gweigh: sf.FArray, vary: sf.FArray, tables: sf.Tables) -> sf.FArray:
        out = np.empty((gweigh.shape[0], 3))
        # A parallel loop takes arrays from outside, not tuples of them.
        gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig = tables
        for k in prange(gweigh.shape[0]):
            out[k, 0], out[k, 1], out[k, 2] = score(
                gweigh[k], vary[k], (gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig))
        return out

    return compiled(scores, parallel)


# chi2 of many trial models at once, one chi2_ call per model.
chi2_models = models_chi2(compiled_chi2)


# ---- walkers ----------------------------------------------------------------

# The chains of all walkers as one Chain (and their draws as one Draws) of
# arrays with a row per walker; row k is walker k's.
WalkersSweep = Callable[[sf.Chain, sf.Target, sf.FArray, sf.FArray, sf.Draws], None]


def walkers_sweep(score: sf.Score, parallel: bool = True) -> WalkersSweep:
    """A compiled sweep of one block of steps of every walker, scored by
    score (a compiled function), costs updated in place. Walker k's block is
    compiled_sweep on row k: one walker per iteration of a prange, or all
    one after another when not parallel (prange is then a plain range)."""

    def sweep(chains: sf.Chain, target: sf.Target, costs: sf.FArray, temps: sf.FArray,
              draws: sf.Draws) -> None:
        # The tuples are taken apart here and made anew in the loop.
        weights, indices, sizes, tally = chains
        kind, pick, partner, step, accept = draws
        gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig = target.tables
        z2 = target.z2
        for k in prange(costs.shape[0]):
            chain = sf.Chain(weights[k], indices[k], sizes[k], tally[k])
            block = sf.Draws(kind[k], pick[k], partner[k], step[k], accept[k])
            tables = (gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig)
            costs[k] = compiled_sweep(score, chain, sf.Target(tables, z2), costs[k], temps[k],
                                      block)

    return compiled(sweep, parallel)


sweep_walkers = walkers_sweep(compiled_chi2)


def stacked(chains: Sequence[sf.Chain]) -> sf.Chain:
    return sf.Chain(*(np.array(rows) for rows in zip(*chains)))


class Lockstep:
    """Sweeps one block of every walker's fit in one call of sweep_walkers.

    sf.fit drives one chain, a block of steps at a time, through its
    sweeper. Each walker's fit runs in a Python thread of its own, which
    keeps its place between blocks; its sweeper leaves the block here and
    waits. The calling thread sweeps all the blocks at once, on numba's
    threads (their number, set by numba.set_num_threads, belongs to the
    thread that sets it), and wakes the walkers with their costs.
    """

    def __init__(self, walkers: int) -> None:
        self.blocks: List[Any] = [None] * walkers
        self.costs = np.empty(walkers)
        # Walkers and the calling thread meet when every block is in, and
        # again when every block has been swept.
        self.arrived = threading.Barrier(walkers + 1)
        self.swept = threading.Barrier(walkers + 1)

    def sweeper(self, k: int) -> sf.Sweep:
        def sweep(score: sf.Score, chain: sf.Chain, target: sf.Target, cost: float,
                  temps: sf.FArray, draws: sf.Draws) -> float:
            self.blocks[k] = (chain, target, cost, temps, draws)
            self.arrived.wait()
            self.swept.wait()
            return float(self.costs[k])
        return sweep

    def finished(self, k: int) -> None:
        self.blocks[k] = None
        self.arrived.wait()

    def abort(self) -> None:
        self.arrived.abort()
        self.swept.abort()

    def run(self) -> None:
        """Sweeps blocks until every walker has finished its fit (the
        walkers of one fit take as many blocks each)."""
        while True:
            self.arrived.wait()
            if all(b is None for b in self.blocks):
                return
            self.sweep_all()
            self.swept.wait()

    def sweep_all(self) -> None:
        chains, targets, costs, temps, draws = zip(*self.blocks)
        rows = stacked(chains)
        self.costs[:] = costs
        # One problem, so every walker's target is the first's.
        sweep_walkers(rows, targets[0], self.costs, np.array(temps),
                      sf.Draws(*(np.array(d) for d in zip(*draws))))
        for chain, row in zip(chains, zip(*rows)):
            for mine, new in zip(chain, row):
                mine[:] = new


def fit_walkers(problem: sf.Problem, seeds: Sequence[sf.Seed], **options: Any
                ) -> List[sf.FitResult]:
    """sf.fit of problem for each seed, with the fit's options, all walkers'
    blocks swept side by side on numba's threads. Walker k's result is
    sf.fit(problem, seed=seeds[k], **options) bit for bit.

    A failure anywhere ends every walker: a walker's (its exception is
    raised here) as well as the calling thread's (the sweep raising, or
    Ctrl-C while it sweeps or waits). Each breaks the barriers, which every
    walker meets between its blocks, and the walkers' threads are daemons,
    so that none can hold up the end of the process.
    """
    lockstep = Lockstep(len(seeds))
    results: List[Optional[sf.FitResult]] = [None] * len(seeds)
    failures: List[Optional[BaseException]] = [None] * len(seeds)

    def walk(k: int) -> None:
        # Kept for the calling thread: nothing escapes to the thread's own report.
        try:
            results[k] = sf.fit(problem, seed=seeds[k], score=compiled_chi2,
                                sweeper=lockstep.sweeper(k), **options)
            lockstep.finished(k)
        except BaseException as failure:
            failures[k] = failure
            lockstep.abort()  # the others would wait for this walker for ever

    walkers = [threading.Thread(target=walk, args=(k,), name=f"walker {k}", daemon=True)
               for k in range(len(seeds))]
    try:
        for walker in walkers:
            walker.start()
        lockstep.run()
    except threading.BrokenBarrierError:
        pass  # a walker failed: its exception follows
    except BaseException:
        lockstep.abort()
        raise
    for walker in walkers:
        walker.join()
    # The failure of a walker, not the broken barrier it left the others.
    failed = sorted((f for f in failures if f is not None),
                    key=lambda f: isinstance(f, threading.BrokenBarrierError))
    if failed:
        raise failed[0]
    return cast(List[sf.FitResult], results)


# ---- the script -------------------------------------------------------------

def timed(call: Callable[..., Any], *args: Any) -> Tuple[Any, float]:
    start = time.perf_counter()
    out = call(*args)
    return out, time.perf_counter() - start


def block_inputs(n: int, rng: np.random.Generator) -> Tuple[Tuple[Any, ...], Tuple[Any, ...]]:
    """matsum's and kramskron's arguments with n frequencies and n grid points."""
    x0 = np.linspace(-6.0, 6.0, n)
    matsum_args = (0.1, rng.uniform(0.1, 10.0, n), x0, rng.uniform(0.0, 0.1, n),
                   rng.uniform(0.0, 1.0, n))
    kramskron_args = (rng.uniform(-5.0, 5.0, n), rng.uniform(0.0, 1.0, n),
                      rng.uniform(0.0, 1.0, n), x0, rng.uniform(0.0, 0.1, n), 0.05)
    return matsum_args, kramskron_args


def show_blocks(n: int, threads: int) -> bool:
    matsum_args, kramskron_args = block_inputs(n, np.random.default_rng(0))
    identical = True
    for name, routine, split, args in (("matsum", fitkern.matsum, matsum_split, matsum_args),
                                       ("kramskron", fitkern.kramskron, kramskron_split,
                                        kramskron_args)):
        split(*args)  # compiles it and starts numba's threads
        one, t_one = timed(routine, *args)
        blocks, t_blocks = timed(split, *args)
        same_bits = all(a.tobytes() == b.tobytes() for a, b in
                        zip(np.atleast_2d(one), np.atleast_2d(blocks)))
        identical = identical and same_bits
        print(f"{name} nom = nx = {n}: one call {1e3 * t_one:7.2f} ms, "
              f"{default_blocks()} blocks on {cli.counted(threads, 'thread')} {1e3 * t_blocks:7.2f} ms "
              f"({t_one / t_blocks:.1f}x), {'identical' if same_bits else 'DIFFERENT'}")
    return identical


def show_walkers(walkers: int, steps: int, entries: int, noise: float, seed: int) -> bool:
    problem = sf.make_problem(noise=noise, seed=(seed, 0))
    seeds = [(seed, 1, k) for k in range(walkers)]
    fit_walkers(problem, seeds[:1], steps=2000)  # compiles the sweeps
    alone, t_alone = timed(lambda: [sf.fit(problem, seed=s, steps=steps, entries=entries,
                                           score=compiled_chi2, sweeper=compiled_sweep)
                                    for s in seeds])
    together, t_together = timed(lambda: fit_walkers(problem, seeds, steps=steps,
                                                     entries=entries))
    identical = all(same(a, b) for a, b in zip(alone, together))
    print(f"{cli.counted(walkers, 'walker')} of {steps} steps, {entries} poles, "
          f"{problem.iom.size} frequencies: one after another {t_alone:6.2f} s, side by side {t_together:6.2f} s "
          f"({t_alone / t_together:.1f}x), {'identical' if identical else 'DIFFERENT'}")
    for k, r in enumerate(together):
        print(f"  walker {k}: misfit {r.misfit:.4f} per data value")
    mean = np.mean([r.spectrum for r in together], axis=0)
    print(f"  their mean spectrum: misfit "
          f"{problem.misfit(sf.score_spectrum(problem, mean)[0]):.4f} per data value")
    warning = cli.convergence_warning(np.array([r.misfit for r in together]), problem.values,
                                      "walker", "walkers")
    if warning:
        print(warning, file=sys.stderr)
    return identical


def trial_models(problem: sf.Problem, models: int, entries: int, rng: np.random.Generator
                 ) -> Tuple[sf.FArray, sf.FArray]:
    """gweigh and vary of `models` trial models of `entries` poles each, a
    row per model: weights around the measured total, at random indices."""
    mean_weight = sf.total_weight(problem) / entries
    gweigh = mean_weight * rng.uniform(0.5, 1.5, (models, entries))
    vary = rng.uniform(1.0, problem.nal + 1.0, (models, entries))
    return gweigh, vary


def show_models(models: int, entries: int, noise: float, seed: int, threads: int) -> bool:
    problem = sf.make_problem(noise=noise, seed=(seed, 0))
    tables = problem.tables()
    gweigh, vary = trial_models(problem, models, entries, np.random.default_rng((seed, 2)))
    chi2_models(gweigh[:1], vary[:1], tables)  # compiles it and starts numba's threads
    one, t_one = timed(lambda: [fitkern.chi2(g, v, *tables) for g, v in zip(gweigh, vary)])
    many, t_many = timed(chi2_models, gweigh, vary, tables)
    same_bits = bool([tuple(row) for row in many] == one)
    print(f"chi2 of {cli.counted(models, 'trial model')} of {entries} poles: "
          f"one call each {1e3 * t_one:7.2f} ms, on {cli.counted(threads, 'thread')} "
          f"{1e3 * t_many:7.2f} ms ({t_one / t_many:.1f}x), "
          f"{'identical' if same_bits else 'DIFFERENT'}")
    return same_bits


def thread_count(text: str) -> int:
    """An option type for numba's threads: from 1 to the NUMBA_NUM_THREADS
    that numba started with, the most numba.set_num_threads takes."""
    value = cli.whole_number(1)(text)
    # numba.config sets its names at import, out of a type checker's sight.
    most = int(vars(numba.config)["NUMBA_NUM_THREADS"])
    if value > most:
        raise argparse.ArgumentTypeError(f"must be at most {most} (NUMBA_NUM_THREADS), got {value}")
    return value


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--threads", type=thread_count,
                   help="numba's threads (default: NUMBA_NUM_THREADS)")
    p.add_argument("--walkers", type=cli.whole_number(1), default=4,
                   help="walkers, each a fit of its own (default: %(default)d)")
    cli.add_fit_options(p, steps=50_000, entries=40)
    p.add_argument("--models", type=cli.whole_number(1), default=2000,
                   help="trial models scored by one chi2 call each (default: %(default)d)")
    p.add_argument("--nom", type=cli.whole_number(1), default=4000,
                   help="frequencies and grid points of the split matsum and kramskron "
                        "(default: %(default)d)")
    return p.parse_args(argv)


def run(args: argparse.Namespace) -> int:
    if args.threads is not None:
        numba.set_num_threads(args.threads)
    threads = numba.get_num_threads()
    print(f"numba {numba.__version__}, {cli.counted(threads, 'thread')}")
    identical = show_walkers(args.walkers, args.steps, args.entries, args.noise, args.seed)
    identical = show_models(args.models, args.entries, args.noise, args.seed,
                            threads) and identical
    identical = show_blocks(args.nom, threads) and identical
    if not identical:
        print(f"{SCRIPT}: the parallel results differ from the serial ones", file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the four patterns; a failure or a signal ends it in one line."""
    args = parse_args(argv)
    try:
        with cli.interruptible():
            return run(args)
    except cli.Interrupted as stop:
        print(f"{SCRIPT}: interrupted ({stop})", file=sys.stderr)
        return stop.status
    except Exception as failure:
        first = (str(failure).splitlines() or [""])[0]
        print(f"{SCRIPT}: failed: {type(failure).__name__}: {first}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
