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

import chi2
import kramskron
import matsum
import overhead
from harness import suite, timing
from harness.machine import cpu_name


def load(path, alias):
    # Each file carries its own init function, so both load side by side;
    # the alias only keeps them apart in sys.modules.
    loader = importlib.machinery.ExtensionFileLoader("fitkern", path)
    found = importlib.util.spec_from_file_location("fitkern", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    module.__name__ = alias
    return module


def cases():
    def rng():
        return np.random.default_rng(suite.SEED)
    return {
        "chi2 64x200, 5+5 entries": ("chi2", chi2.inputs(64, 200, 10, rng())),
        "chi2 64x200, 50+50 entries": ("chi2", chi2.inputs(64, 200, 100, rng())),
        "chi2 8x20, 5+5 entries": ("chi2", chi2.inputs(8, 20, 10, rng())),
        "chi2 64x2000, 5+5 entries": ("chi2", chi2.inputs(64, 2000, 10, rng())),
        "chi2 64x2000, 50+50 entries": ("chi2", chi2.inputs(64, 2000, 100, rng())),
        "chi2 512x2000, 500+500 entries": ("chi2", chi2.inputs(512, 2000, 1000, rng())),
        "chi2 512x200, 500+500 entries": ("chi2", chi2.inputs(512, 200, 1000, rng())),
        # Fewer entries on the same tables must not cost more.
        **{f"chi2 {nom}x{nal}, {n} entries": ("chi2", chi2.inputs(nom, nal, n, rng()))
           for nom, nal, few in ((512, 8000, 1000), (512, 1000, 100), (512, 1000, 400),
                                 (64, 8000, 1000))
           for n in (few, 4 * few)},
        "matsum 100x100": ("matsum", matsum.inputs(100, rng())),
        "kramskron 100x100": ("kramskron", kramskron.inputs(100, rng())),
        # Partial vectors: each of these ends in one on every vector target.
        "chi2 9x20, 5+5 entries": ("chi2", chi2.inputs(9, 20, 10, rng())),
        "chi2 12x200, 500+500 entries": ("chi2", chi2.inputs(12, 200, 1000, rng())),
        "matsum 7x7": ("matsum", matsum.inputs(7, rng())),
        "kramskron 7x7": ("kramskron", kramskron.inputs(7, rng())),
        **{f"{name} zero-work call": (name, args)
           for name, args in overhead.zero_work_args().items()},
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
