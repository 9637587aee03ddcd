"""Continue many spectra at once on a Dask cluster, one task per spectrum.

    python examples/batch.py [--n 32] [--steps 200000] [--entries 160] [--workers N]
                             [--scheduler ADDRESS] [--out batch.npz]

The default set is one spectrum per momentum point k of a two-band model:
two peaks whose positions move with cos k. Each spectrum's noisy data goes to
a dask.distributed worker as one task, which runs the stochastic fit of
spectral_fit there. With no --scheduler the script starts a local cluster of
one single-threaded worker process per core (the routines hold the
interpreter lock, so threads would not help); with --scheduler it joins a
cluster started with `dask scheduler` and `dask worker` (see the README).
Results go to one .npz file; a task that fails is reported with its index
and its exception, and the other spectra's results are kept. A spectrum
whose fit misfits the data by clearly more than their noise is named in a
warning.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from distributed import Client, Future, LocalCluster, progress, wait

import spectral_fit as sf

HERE = Path(__file__).resolve().parent

# Defaults of a fit. With fewer steps or poles many of the default spectra
# stay far from a fit at the noise level: the median misfit per data value
# is 2.2 at 100 000 steps and 40 poles, 1.09 with these.
STEPS = 200_000
ENTRIES = 160


def band_peaks(n: int) -> List[Tuple[sf.Peak, ...]]:
    """The true peaks at n momentum points k = pi m / (n - 1), m = 0 .. n - 1."""
    out: List[Tuple[sf.Peak, ...]] = []
    for m in range(n):
        c = math.cos(math.pi * m / max(n - 1, 1))
        out.append((sf.Peak(-1.2 + 0.3 * c, 0.35, 0.45), sf.Peak(1.0 - 0.3 * c, 0.4, 0.55)))
    return out


def make_problems(n: int, *, noise: float = 1e-4, nom: int = 64, seed: int = 0,
                  nan_at: Optional[int] = None) -> List[sf.Problem]:
    """The n spectra's problems; ``nan_at`` puts a NaN error bar into one of them."""
    problems = [sf.make_problem(peaks, noise=noise, nom=nom, seed=(seed, m, 0))
                for m, peaks in enumerate(band_peaks(n))]
    if nan_at is not None:
        problems[nan_at].sqmc[nom // 2, 3] = np.nan
    return problems


# One spectrum's results, as plain values so that they travel between
# processes without the classes of this folder.
Row = Dict[str, Any]


def fit_one(index: int, problem: sf.Problem, steps: int, entries: int, seed: int,
            resolution: float = 0.2) -> Row:
    """The task: fit one spectrum. Its seed depends on the index alone."""
    r = sf.fit(problem, steps=steps, entries=entries, seed=(seed, index, 1))
    centres = [p.centre for p in problem.peaks]
    smoothed = sf.broaden(problem, r.spectrum, resolution)
    return {"spectrum": r.spectrum, "smoothed": smoothed, "chi": r.chi, "nrm": r.nrm,
            "chi4": r.chi4, "misfit": r.misfit,
            "centres": sf.peak_centres(problem.x, r.spectrum, centres),
            "maxima": sf.peak_positions(problem.x, smoothed, centres)}


@dataclass
class Batch:
    """Every spectrum's results in arrays; the rows of failed tasks hold NaN."""

    rows: Dict[str, sf.FArray]
    failed: List[Tuple[int, BaseException]]

    def save(self, path: str, problems: Sequence[sf.Problem]) -> None:
        arrays: Dict[str, Any] = dict(
            self.rows, x=problems[0].x,
            true_spectra=np.array([p.spectrum for p in problems]),
            true_centres=np.array([[q.centre for q in p.peaks] for p in problems]),
            failed=np.array([i for i, _ in self.failed], dtype=np.int64),
            errors=np.array([describe(e) for _, e in self.failed], dtype=str))
        np.savez(path, **arrays)


def describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def collect(n: int, outcomes: Sequence[Tuple[int, Optional[Row], Optional[BaseException]]]
            ) -> Batch:
    """Stacks the rows of n spectra; missing rows become NaN."""
    good = [row for _, row, _ in outcomes if row is not None]
    rows: Dict[str, sf.FArray] = {}
    if good:
        for key, value in good[0].items():
            shape = np.shape(value)
            rows[key] = np.full((n,) + shape, np.nan)
        for i, row, _ in outcomes:
            if row is not None:
                for key, value in row.items():
                    rows[key][i] = value
    failed = [(i, e) for i, _, e in outcomes if e is not None]
    return Batch(rows, failed)


def run_serial(problems: Sequence[sf.Problem], *, steps: int = STEPS, entries: int = ENTRIES,
               seed: int = 0) -> Batch:
    """The same fits one after another in this process."""
    outcomes: List[Tuple[int, Optional[Row], Optional[BaseException]]] = []
    for i, p in enumerate(problems):
        try:
            outcomes.append((i, fit_one(i, p, steps, entries, seed), None))
        except Exception as e:
            outcomes.append((i, None, e))
    return collect(len(problems), outcomes)


def misfit_limit(values: int) -> float:
    """The misfit per data value above which a fit has not come down to the noise.

    A fit at the noise level has a misfit near 1, with a spread of about
    sqrt(2 / values) over noise draws; the limit is four of those above 1
    (1.5 for 64 frequencies).
    """
    return 1.0 + 4.0 * math.sqrt(2.0 / values)


def under_converged(misfit: sf.FArray, limit: float) -> List[int]:
    """The spectra whose misfit is above the limit; failed ones (NaN) are not."""
    return [int(i) for i in np.flatnonzero(misfit > limit)]


def convergence_warning(misfit: sf.FArray, values: int) -> Optional[str]:
    limit = misfit_limit(values)
    named = under_converged(misfit, limit)
    if not named:
        return None
    which = ", ".join(f"{i} ({misfit[i]:.2f})" for i in named)
    return (f"warning: {len(named)} of {misfit.size} spectra misfit the data by more than "
            f"their noise (misfit per data value above {limit:.2f}):\n"
            f"    spectrum (misfit) {which}; more --steps or --entries bring them down")


def ship_code(client: Client) -> None:
    """Makes this folder's modules importable on the scheduler and the workers,
    present and future, where the tasks' pickles name them.

    They are imported there when a task needs them, not now: a local
    cluster's scheduler runs in this process, where loading the copies would
    replace the modules in use.
    """
    for name in ("spectral_fit.py", "batch.py"):
        client.upload_file(str(HERE / name), load=False)


def run_batch(client: Client, problems: Sequence[sf.Problem], *, steps: int = STEPS,
              entries: int = ENTRIES, seed: int = 0, show_progress: bool = True) -> Batch:
    """Submits one task per spectrum, waits for all and gathers what succeeded."""
    ship_code(client)
    futures: List[Future[Row]] = [
        client.submit(fit_one, i, p, steps, entries, seed, pure=False)
        for i, p in enumerate(problems)]
    if show_progress:
        progress(futures, notebook=False)
    wait(futures)
    outcomes: List[Tuple[int, Optional[Row], Optional[BaseException]]] = []
    for i, f in enumerate(futures):
        if f.status == "finished":
            outcomes.append((i, f.result(), None))
        else:
            outcomes.append((i, None, f.exception()))
    return collect(len(problems), outcomes)


def local_cluster(workers: int) -> LocalCluster:
    """One single-threaded worker process per core, on this machine only.

    The dashboard takes a free port: the default one may be taken by another
    cluster, which would fail the start."""
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address="127.0.0.1:0")


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--n", type=int, default=32, help="spectra (momentum points)")
    p.add_argument("--steps", type=int, default=STEPS, help="Metropolis steps per fit")
    p.add_argument("--entries", type=int, default=ENTRIES, help="weighted poles per fit")
    p.add_argument("--noise", type=float, default=1e-4, help="noise on Re G and Im G")
    p.add_argument("--seed", type=int, default=0, help="seed of the noise and of the fits")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running scheduler, e.g. tcp://10.0.0.5:8786; "
                        "default: start a local cluster")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="worker processes of the local cluster")
    p.add_argument("--out", default="batch.npz", help="where the results go")
    p.add_argument("--nan-at", type=int, metavar="INDEX",
                   help="put a NaN error bar into spectrum INDEX, to see a task fail")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    return p.parse_args(argv)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    problems = make_problems(args.n, noise=args.noise, seed=args.seed, nan_at=args.nan_at)
    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster) as client:
        workers = len(client.scheduler_info()["workers"])
        print(f"{args.n} spectra, {args.steps} steps each, on {workers} workers "
              f"({args.scheduler or 'local cluster'})")
        start = time.perf_counter()
        batch = run_batch(client, problems, steps=args.steps, entries=args.entries,
                          seed=args.seed, show_progress=not args.quiet)
        seconds = time.perf_counter() - start
    if cluster is not None:
        cluster.close()

    for i, e in batch.failed:
        print(f"spectrum {i} failed: {describe(e)}", file=sys.stderr)
    batch.save(args.out, problems)
    done = args.n - len(batch.failed)
    print(f"{done} of {args.n} spectra in {seconds:.1f} s; results in {args.out}")
    if done:
        truth = np.array([[q.centre for q in p.peaks] for p in problems])
        err = np.abs(batch.rows["centres"] - truth) / problems[0].spacing
        print(f"largest peak error (centre of weight): {np.nanmax(err):.2f} grid spacings; "
              f"median misfit per data value {np.nanmedian(batch.rows['misfit']):.2f}")
        warning = convergence_warning(batch.rows["misfit"], problems[0].values)
        if warning is not None:
            print(warning, file=sys.stderr)
    return 1 if batch.failed else 0


if __name__ == "__main__":
    sys.exit(main())
