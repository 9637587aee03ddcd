"""Continue many spectra at once on a Dask cluster, one task per spectrum.

    python examples/batch.py [--n 32] [--steps 200000] [--entries 160] [--workers N]
                             [--scheduler ADDRESS] [--timeout 10] [--out batch.npz]

The default set is one spectrum per momentum point k of a two-band model:
two peaks whose positions move with cos k. Each spectrum's noisy data goes to
a dask.distributed worker as one task, which runs the stochastic fit of
spectral_fit there. With no --scheduler the script starts a local cluster of
one single-threaded worker process per CPU that this process may use (the
routines hold the interpreter lock, so threads would not help); with
--scheduler it joins a cluster started with `dask scheduler` and `dask
worker` (see the README), and ends with one line if the scheduler does not
answer within --timeout seconds. Every option is checked before any work.
Results go to one .npz file, written as they arrive; a task that fails is
reported in one line with its index and its exception, and the other
spectra's results are kept. A progress bar goes to stderr when that is a
terminal. A spectrum whose fit misfits the data by clearly more than their
noise is named in a warning.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import io
import logging
import math
import os
import signal
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import cli
import spectral_fit as sf

try:
    from distributed import Client, Future, LocalCluster, as_completed
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.comm.registry import backends as comm_backends
except ImportError as missing:
    cli.missing_extra(missing, "dask", "batch.py")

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


def make_problems(
    n: int, *, noise: float = 1e-4, nom: int = 64, seed: int = 0, nan_at: Optional[int] = None
) -> List[sf.Problem]:
    """The n spectra's problems; ``nan_at`` puts a NaN error bar into one of them."""
    problems = [
        sf.make_problem(peaks, noise=noise, nom=nom, seed=(seed, m, 0))
        for m, peaks in enumerate(band_peaks(n))
    ]
    if nan_at is not None:
        problems[nan_at].sqmc[nom // 2, 3] = np.nan
    return problems


# One spectrum's results, as plain values so that they travel between
# processes without the classes of this folder.
Row = Dict[str, Any]
# What became of each spectrum so far: its index, its row or its exception.
Outcomes = List[Tuple[int, Optional[Row], Optional[BaseException]]]


def fit_one(
    index: int, problem: sf.Problem, steps: int, entries: int, seed: int, resolution: float = 0.2
) -> Row:
    """The task: fit one spectrum. Its seed depends on the index alone."""
    r = sf.fit(problem, steps=steps, entries=entries, seed=(seed, index, 1))
    centres = [p.centre for p in problem.peaks]
    smoothed = sf.broaden(problem, r.spectrum, resolution)
    return {
        "spectrum": r.spectrum,
        "smoothed": smoothed,
        "chi": r.chi,
        "nrm": r.nrm,
        "chi4": r.chi4,
        "misfit": r.misfit,
        "centres": sf.peak_centres(problem.x, r.spectrum, centres),
        "maxima": sf.peak_positions(problem.x, smoothed, centres),
    }


@dataclass
class Batch:
    """Every spectrum's results in arrays; the rows of failed and of
    unfinished tasks hold NaN, and ``finished`` tells the spectra whose fit
    ended (failed ones included)."""

    rows: Dict[str, sf.FArray]
    failed: List[Tuple[int, BaseException]]
    finished: npt.NDArray[np.bool_]

    def save(self, path: Union[str, IO[bytes]], problems: Sequence[sf.Problem]) -> None:
        arrays: Dict[str, Any] = dict(
            self.rows,
            x=problems[0].x,
            true_spectra=np.array([p.spectrum for p in problems]),
            true_centres=np.array([[q.centre for q in p.peaks] for p in problems]),
            finished=self.finished,
            failed=np.array([i for i, _ in self.failed], dtype=np.int64),
            errors=np.array([describe(e) for _, e in self.failed], dtype=str),
        )
        if not isinstance(path, str):
            # Made whole in memory first, so that a write that fails (a full
            # disk) fails here, in one call: inside NumPy's own zip file the
            # failure leaves it open on older NumPy, and it fails once more,
            # with a message of its own, when it is collected.
            buffer = io.BytesIO()
            np.savez(buffer, **arrays)
            path.write(buffer.getvalue())
            return
        np.savez(path, **arrays)


def describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def collect(n: int, outcomes: Outcomes) -> Batch:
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
    finished = np.zeros(n, dtype=bool)
    finished[[i for i, _, _ in outcomes]] = True
    return Batch(rows, failed, finished)


def run_serial(
    problems: Sequence[sf.Problem], *, steps: int = STEPS, entries: int = ENTRIES, seed: int = 0
) -> Batch:
    """The same fits one after another in this process."""
    outcomes: Outcomes = []
    for i, p in enumerate(problems):
        try:
            outcomes.append((i, fit_one(i, p, steps, entries, seed), None))
        except Exception as e:
            outcomes.append((i, None, e))
    return collect(len(problems), outcomes)


def ship_code(client: Client) -> None:
    """Makes this folder's modules importable on the scheduler and the workers,
    present and future, where the tasks' pickles name them.

    They are imported there when a task needs them, not now: a local
    cluster's scheduler runs in this process, where loading the copies would
    replace the modules in use.
    """
    for name in ("spectral_fit.py", "cli.py", "batch.py"):
        client.upload_file(str(HERE / name), load=False)


Outcome = Tuple[Optional[Row], Optional[BaseException]]


def fit_task(index: int, problem: sf.Problem, steps: int, entries: int, seed: int) -> Outcome:
    """fit_one on a worker, its exception returned rather than raised: Dask
    would log a raised one on the worker in a block of its own, and the
    script reports each failed spectrum in one line."""
    try:
        return fit_one(index, problem, steps, entries, seed), None
    except Exception as e:
        return None, e


def run_batch(
    client: Client,
    problems: Sequence[sf.Problem],
    *,
    steps: int = STEPS,
    entries: int = ENTRIES,
    seed: int = 0,
    show_progress: bool = True,
    on_result: Optional[Callable[[Outcomes], None]] = None,
) -> Batch:
    """Submits one task per spectrum and gathers the results as they arrive;
    ``on_result`` sees the outcomes so far after each one."""
    ship_code(client)
    futures: Dict[Future[Outcome], int] = {
        client.submit(fit_task, i, p, steps, entries, seed, pure=False): i
        for i, p in enumerate(problems)
    }
    bar = cli.progress_bar(len(problems), "spectrum", scale=False) if show_progress else None
    outcomes: Outcomes = []
    try:
        for future in as_completed(futures):
            outcomes.append((futures[future], *outcome_of(future)))
            if bar is not None:
                bar.update(1)
            if on_result is not None:
                on_result(outcomes)
    except cli.Interrupted:
        # Tasks that ended while the last result was handled count too.
        arrived = {i for i, _, _ in outcomes}
        for future, i in futures.items():
            if i not in arrived and future.done():
                outcomes.append((i, *outcome_of(future)))
        if on_result is not None:
            on_result(outcomes)
        raise
    finally:
        if bar is not None:
            bar.close()
    return collect(len(problems), outcomes)


def outcome_of(future: Future[Outcome]) -> Outcome:
    """A finished task's row or exception."""
    try:
        return future.result()
    except Exception as e:  # the task did not run to its end: a lost worker, say
        return None, e


def usable_cpus() -> int:
    """The CPUs this process may run on (a container's, a batch system's or
    taskset's limit), which may be fewer than the machine has."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def local_cluster(workers: int) -> LocalCluster:
    """``workers`` single-threaded worker processes on this machine only.

    The dashboard takes a free port: the default one may be taken by another
    cluster, which would fail the start."""
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
    )


def file_mode() -> int:
    """The mode that a file the user makes gets: 0666 less the umask."""
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask


class Saver:
    """Writes the batch so far to ``path`` as results arrive, at most every
    ``every`` seconds, each time to a new file that then replaces the old
    one, so that an interrupted run leaves the results it had. A write that
    fails (a full disk, a folder turned read-only) is warned of once, and the
    fits go on: the final write tries again, and falls back to the
    temporary folder (``keep``)."""

    def __init__(self, path: str, problems: Sequence[sf.Problem], every: float = 2.0) -> None:
        self.path, self.problems, self.every = Path(path), problems, every
        self.written = -math.inf
        self.outcomes: Outcomes = []
        self.warned = False
        self.mode = file_mode()

    def __call__(self, outcomes: Outcomes) -> None:
        self.outcomes = outcomes
        if time.monotonic() - self.written < self.every:
            return
        try:
            self.write(collect(len(self.problems), outcomes))
        except OSError as e:
            if not self.warned:
                print(
                    f"warning: cannot write {self.path} ({e.strerror or e}); the fits go on, "
                    "and the results are written at the end",
                    file=sys.stderr,
                )
                self.warned = True

    def write(self, batch: Batch) -> None:
        """The batch, whole, at ``path``: written beside it, flushed to disk,
        then renamed over it, with no signal let in between."""
        with cli.signals_held():
            with tempfile.NamedTemporaryFile(
                dir=self.path.parent, prefix=self.path.name, suffix=".tmp", delete=False
            ) as f:
                try:
                    os.fchmod(f.fileno(), self.mode)
                    batch.save(f, self.problems)
                    f.flush()
                    os.fsync(f.fileno())
                except BaseException:
                    f.close()
                    os.unlink(f.name)
                    raise
            os.replace(f.name, self.path)
        self.written = time.monotonic()


def keep(batch: Batch, saver: Saver) -> Optional[str]:
    """The final write; when it fails, the results go to a file in the
    system's temporary folder instead. Returns where they are, or None."""
    try:
        saver.write(batch)
        return str(saver.path)
    except OSError as e:
        print(f"cannot write {saver.path}: {e.strerror or e}", file=sys.stderr)
    try:
        fd, kept = tempfile.mkstemp(prefix="batch-", suffix=".npz")
        with os.fdopen(fd, "wb") as f:
            os.fchmod(fd, saver.mode)
            batch.save(f, saver.problems)
        return kept
    except OSError as e:
        print(f"cannot keep the results either: {e.strerror or e}", file=sys.stderr)
        return None


def scheduler_address(text: str) -> str:
    """An option type for a scheduler's address, PROTOCOL://HOST:PORT, refused
    at once unless it is one: without its protocol, Dask would take it for a
    tcp address, wait on it and give up only at --timeout."""
    if "://" not in text:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not an address of the form PROTOCOL://HOST:PORT, such as tcp://HOST:8786"
        )
    scheme, location = parse_address(text, strict=False)
    if scheme not in comm_backends:
        raise argparse.ArgumentTypeError(
            f"unknown protocol {scheme!r} in {text!r}; one of {', '.join(sorted(comm_backends))}"
        )
    if scheme != "inproc":
        try:
            host, port = parse_host_port(location)
        except ValueError:
            host, port = "", 0
        if not host or not 0 < port < 65536:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not an address of the form {scheme}://HOST:PORT"
            )
    return text


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    cli.add_fit_options(p, steps=STEPS, entries=ENTRIES)
    p.add_argument(
        "--n",
        type=cli.whole_number(1),
        default=32,
        help="spectra (momentum points) (default: %(default)d)",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        type=scheduler_address,
        help="a running scheduler, e.g. tcp://10.0.0.5:8786; without it a local cluster starts",
    )
    p.add_argument(
        "--timeout",
        type=cli.positive_number,
        default=10.0,
        metavar="SECONDS",
        help="how long to wait for the scheduler to answer (default: %(default)g)",
    )
    p.add_argument(
        "--workers",
        type=cli.whole_number(1),
        default=usable_cpus(),
        help="worker processes of the local cluster (default: %(default)d, the CPUs "
        "this process may use)",
    )
    p.add_argument(
        "--out",
        type=cli.writable_file(["npz"]),
        default="batch.npz",
        help="where the results go, written as they arrive (default: %(default)s)",
    )
    p.add_argument(
        "--nan-at",
        type=cli.whole_number(0),
        metavar="INDEX",
        help="put a NaN error bar into spectrum INDEX, to see a task fail",
    )
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    args = p.parse_args(argv)
    if args.nan_at is not None and args.nan_at >= args.n:
        p.error(
            f"argument --nan-at: must be a spectrum index below --n {args.n}, got {args.nan_at}"
        )
    return args


def leave_interrupts() -> None:
    """Run on each worker of the local cluster as it joins: Ctrl-C reaches
    every process of the terminal, and this one's to ignore it; the script
    saves what the workers computed, then ends them."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def quiet_worker_log() -> None:
    """Run on each worker of the local cluster once every result is in, or
    the run was interrupted: what it logs from then on is its shutdown racing
    the scheduler's (a heartbeat to a scheduler that has just closed, a task
    cancelled), no news to the user."""
    logging.getLogger("distributed.worker").setLevel(logging.CRITICAL)


def connect(args: argparse.Namespace, cluster: Optional[LocalCluster]) -> Client:
    """A client of the given scheduler or of the local cluster; SystemExit
    with one line when the scheduler does not answer in time."""
    try:
        return Client(args.scheduler or cluster, timeout=args.timeout)
    except (OSError, asyncio.TimeoutError) as e:
        raise SystemExit(
            f"batch.py: no scheduler answered at {args.scheduler} within "
            f"{args.timeout:g} s ({type(e).__name__})"
        ) from None


def run(
    args: argparse.Namespace, problems: Sequence[sf.Problem], saver: Saver
) -> Tuple[Batch, float]:
    with contextlib.ExitStack() as stack:
        workers = min(args.workers, args.n)
        # The workers leave Ctrl-C to this process, which saves what they
        # computed and then ends them: held while they start, it stays held
        # in them (and in the cluster's threads here).
        with cli.signals_held([signal.SIGINT]):
            cluster = None if args.scheduler else stack.enter_context(local_cluster(workers))
        client = stack.enter_context(connect(args, cluster))
        if cluster is not None:
            client.run(leave_interrupts)
        workers = len(client.scheduler_info()["workers"])
        print(
            f"{cli.counted(args.n, 'spectrum', 'spectra')}, {args.steps} steps each, on "
            f"{cli.counted(workers, 'worker')} ({args.scheduler or 'local cluster'})",
            flush=True,
        )
        start = time.perf_counter()
        try:
            batch = run_batch(
                client,
                problems,
                steps=args.steps,
                entries=args.entries,
                seed=args.seed,
                show_progress=not args.quiet,
                on_result=saver,
            )
        except cli.Interrupted:
            # What the cluster logs from here on is its shutdown: the tasks
            # cancelled on the workers and the closing of the rest.
            logging.getLogger("distributed").setLevel(logging.CRITICAL)
            if cluster is not None:
                client.run(quiet_worker_log)
            raise
        seconds = time.perf_counter() - start
        if cluster is not None:
            client.run(quiet_worker_log)
        return batch, seconds


def report(
    args: argparse.Namespace,
    problems: Sequence[sf.Problem],
    batch: Batch,
    seconds: float,
    where: Optional[str],
) -> None:
    for i, e in batch.failed:
        print(f"spectrum {i} failed: {describe(e)}", file=sys.stderr)
    done = args.n - len(batch.failed)
    print(
        f"{done} of {cli.counted(args.n, 'spectrum', 'spectra')} in {seconds:.1f} s; "
        f"results in {where or 'no file'}"
    )
    if done:
        truth = np.array([[q.centre for q in p.peaks] for p in problems])
        err = np.abs(batch.rows["centres"] - truth) / problems[0].spacing
        print(
            f"largest peak error (centre of weight): {np.nanmax(err):.2f} grid spacings; "
            f"median misfit per data value {np.nanmedian(batch.rows['misfit']):.2f}"
        )
        warning = cli.convergence_warning(batch.rows["misfit"], problems[0].values)
        if warning is not None:
            print(warning, file=sys.stderr)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    problems = make_problems(args.n, noise=args.noise, seed=args.seed, nan_at=args.nan_at)
    saver = Saver(args.out, problems)
    try:
        with cli.interruptible():
            batch, seconds = run(args, problems, saver)
    except cli.Interrupted as stop:
        return interrupted(args, saver, stop)
    where = keep(batch, saver)
    report(args, problems, batch, seconds, where)
    return 1 if batch.failed or where != args.out else 0


def interrupted(args: argparse.Namespace, saver: Saver, stop: cli.Interrupted) -> int:
    """Writes every finished spectrum and says so in one line; the exit status
    is the signal's."""
    batch = collect(args.n, saver.outcomes)
    where = keep(batch, saver)
    saved = int(np.count_nonzero(batch.finished)) - len(batch.failed)
    print(
        f"interrupted: {saved} of {cli.counted(args.n, 'spectrum', 'spectra')} saved in "
        f"{where or 'no file'} (unfinished rows are NaN)",
        file=sys.stderr,
    )
    return stop.status


if __name__ == "__main__":
    sys.exit(main())
