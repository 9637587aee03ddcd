"""Call times of two builds of fitkern, side by side in one process.

    python benchmarks/compare_builds.py BASELINE.so CANDIDATE.so [--rounds N]

Loads both extension files (for instance one built from main and one from a
branch), then times the same calls of each in interleaved rounds, so that
the machine's changing load falls on both alike. Prints, per call, the
median of the per-round ratios candidate/baseline with their quartiles and
range. Nothing is asserted.
"""
import argparse
import importlib.machinery
import importlib.util

import numpy as np

from harness import timing
from harness.machine import cpu_name


def load(path, alias):
    # Each file carries its own init function, so both load side by side;
    # the alias only keeps them apart in sys.modules.
    loader = importlib.machinery.ExtensionFileLoader("fitkern", path)
    spec = importlib.util.spec_from_file_location("fitkern", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    module.__name__ = alias
    return module


def chi2_args(nom, nal, nvary, nfix, nds=3, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.uniform(size=nvary), rng.integers(1, nal + 1, size=nvary).astype(float),
            rng.uniform(size=nfix), rng.integers(1, nal + 1, size=nfix).astype(float),
            np.asfortranarray(np.column_stack([rng.normal(size=(nom, 2)),
                                               rng.uniform(0.5, 2.0, size=(nom, 2))])),
            np.asfortranarray(rng.normal(size=(nal, nom))),
            np.asfortranarray(rng.normal(size=(nal, nom))),
            np.asfortranarray(rng.normal(size=(nal, nds))),
            rng.normal(size=nds), rng.uniform(0.5, 2.0, size=nds))


def grid_args(n, seed=0):
    rng = np.random.default_rng(seed)
    x0 = np.sort(rng.uniform(-5, 5, size=n))
    return rng.uniform(0.1, 10, size=n), x0, rng.uniform(size=n), rng.uniform(size=n)


def cases():
    om, x0, dh, wb = grid_args(100)
    return {
        "chi2 64x200, 5+5 entries": ("chi2", chi2_args(64, 200, 5, 5)),
        "chi2 64x200, 50+50 entries": ("chi2", chi2_args(64, 200, 50, 50)),
        "chi2 8x20, 5+5 entries": ("chi2", chi2_args(8, 20, 5, 5)),
        "matsum 100x100": ("matsum", (0.1, om, x0, dh, wb)),
        "kramskron 100x100": ("kramskron", (om, wb, wb, x0, dh, 0.1)),
    }


def compare(baseline, candidate, rounds):
    for label, (routine, args) in cases().items():
        seconds = timing.interleaved({"baseline": (getattr(baseline, routine), args),
                                      "candidate": (getattr(candidate, routine), args)}, rounds)
        base = timing.spread(seconds["baseline"])
        r = timing.ratio(seconds["candidate"], seconds["baseline"])
        print(f"{label:30s} baseline {base['median'] * 1e6:8.2f} us   candidate/baseline "
              f"median {r['median']:.3f} (quartiles {r['q1']:.3f}-{r['q3']:.3f}, range "
              f"{r['min']:.3f}-{r['max']:.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("baseline")
    parser.add_argument("candidate")
    parser.add_argument("--rounds", type=int, default=41)
    options = parser.parse_args()
    print(f"CPU: {cpu_name()}; numpy {np.__version__}; "
          f"{options.rounds} interleaved rounds")
    compare(load(options.baseline, "baseline"), load(options.candidate, "candidate"),
            timing.Rounds(count=options.rounds, min_batch=0.02))


if __name__ == "__main__":
    main()
