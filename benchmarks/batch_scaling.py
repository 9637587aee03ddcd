"""Wall time of the batch example on 1, 2 and all worker processes.

    python benchmarks/batch_scaling.py [--n 32] [--steps 50000] [--workers 1 2 15]

Starts one local Dask cluster per worker count, lets every worker import the
code first, then times the continuation of the same n spectra (submit to
gather) and reports the speed-up over one worker. The results must be the
same bits for every worker count, and the script checks that they are.
Needs the `dask` extra.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Optional, Sequence, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import batch  # noqa: E402
from distributed import Client  # noqa: E402


def warm_up() -> None:
    """Imports the fit, NumPy and fitkern on a worker before the clock starts."""
    import spectral_fit  # noqa: F401


def time_batch(workers: int, problems: Sequence[batch.sf.Problem], steps: int
               ) -> Tuple[float, batch.Batch]:
    with batch.local_cluster(workers) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        batch.ship_code(client)
        client.run(warm_up)
        start = time.perf_counter()
        result = batch.run_batch(client, problems, steps=steps, show_progress=False)
        return time.perf_counter() - start, result


def main(argv: Optional[Sequence[str]] = None) -> int:
    cores = os.cpu_count() or 1
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--n", type=int, default=32, help="spectra")
    p.add_argument("--steps", type=int, default=50_000, help="Metropolis steps per fit")
    p.add_argument("--workers", type=int, nargs="+",
                   default=sorted({1, min(2, cores), cores}), help="worker counts to time")
    args = p.parse_args(argv)

    problems = batch.make_problems(args.n)
    print(f"{args.n} spectra, {args.steps} steps each, {cores} cores")
    print(f"{'workers':>7} {'wall s':>8} {'speed-up':>9} {'efficiency':>11}")
    one_worker: Optional[float] = None  # the time that the speed-ups divide
    reference: Optional[batch.Batch] = None
    same = True
    for w in args.workers:
        seconds, result = time_batch(w, problems, args.steps)
        if w == 1:
            one_worker = seconds
        if reference is None:
            reference = result
        else:
            same = same and all(result.rows[k].tobytes() == reference.rows[k].tobytes()
                                for k in reference.rows)
        if one_worker is None:
            print(f"{w:>7} {seconds:>8.2f}", flush=True)
            continue
        speedup = one_worker / seconds
        print(f"{w:>7} {seconds:>8.2f} {speedup:>8.2f}x {speedup / w:>10.0%}", flush=True)
    print("results identical for every worker count:", "yes" if same else "NO")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
