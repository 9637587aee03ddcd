"""Recover a real-axis spectrum from noisy imaginary-axis data with fitkern.

    python examples/continuation.py [--noise 1e-4] [--steps 200000] [--seed 0]
                                    [--out continuation.png]

A known two-peak spectrum A(x) is turned into G(iw) at fermionic frequencies
with fitkern.matsum, Gaussian noise is added, and a stochastic fit scored by
fitkern.chi2 recovers A from the noisy data and a few noisy moments. Both
spectra are then taken to the real axis with fitkern.kramskron. The summary
goes to stdout, a progress bar to stderr, and a figure to --out when
matplotlib is installed (the project's `plot` extra).
"""
from __future__ import annotations

import argparse
import sys
import time
from typing import List, NamedTuple, Optional, Sequence, TextIO

import numpy as np

import fitkern
import spectral_fit as sf


class ProgressBar:
    """A one-line bar on a terminal stream, redrawn in place with a carriage return
    at most every ``every`` seconds and once at the end."""

    def __init__(self, stream: TextIO = sys.stderr, width: int = 30, every: float = 0.1) -> None:
        self.stream = stream
        self.width = width
        self.every = every
        self.start = self.drawn = time.perf_counter()

    def __call__(self, step: int, steps: int, misfit: float) -> None:
        now = time.perf_counter()
        if step < steps and now - self.drawn < self.every:
            return
        self.drawn = now
        done = int(self.width * step / steps)
        bar = "#" * done + "-" * (self.width - done)
        elapsed = now - self.start
        self.stream.write(f"\r[{bar}] step {step:>{len(str(steps))}}/{steps}  "
                          f"misfit/point {misfit:10.4g}  {elapsed:5.1f} s")
        if step >= steps:
            self.stream.write("\n")
        self.stream.flush()


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--noise", type=float, default=1e-4,
                   help="standard deviation of the Gaussian noise on Re G and Im G")
    p.add_argument("--steps", type=int, default=200_000, help="Metropolis steps of the fit")
    p.add_argument("--seed", type=int, default=0, help="seed of the noise and of the fit")
    p.add_argument("--out", default="continuation.png", help="where the PNG figure goes")
    p.add_argument("--entries", type=int, default=40, help="weighted poles in the fit")
    p.add_argument("--nom", type=int, default=64, help="imaginary-axis frequencies")
    p.add_argument("--resolution", type=float, default=0.2,
                   help="width of the Gaussian that smooths the recovered spectrum")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    return p.parse_args(argv)


class Outcome(NamedTuple):
    problem: sf.Problem
    result: sf.FitResult
    smoothed: sf.FArray  # the recovered spectrum at the chosen resolution
    seconds: float


def summary(o: Outcome) -> List[str]:
    problem, result = o.problem, o.result
    centres = [p.centre for p in problem.peaks]
    mid = sf.peak_centres(problem.x, result.spectrum, centres)
    top = sf.peak_positions(problem.x, o.smoothed, centres)
    rule = float(np.sum(problem.spectrum * problem.dh))
    dx = problem.spacing
    lines = [
        f"fit of {problem.iom.size} frequencies with {result.weights.size} poles on "
        f"{problem.nal} grid points (spacing dx = {dx:g}), noise {problem.sqmc[0, 2]:g}: "
        f"{o.seconds:.1f} s, acceptance {result.acceptance:.2f}",
        f"chi  = {result.chi:.6g}  (misfit per data value {result.misfit:.3f})",
        f"nrm  = {result.nrm:.6f}  (sum rule {rule:.6f}, measured {problem.expand[0]:.6f}; "
        f"off by {100 * (result.nrm / rule - 1):+.2f} %)",
        f"chi4 = {result.chi4:.6g}  ({problem.expand.size} moments)",
        "peak    true   centre of weight, error      maximum, error",
    ]
    for c, m, t in zip(centres, mid, top):
        lines.append(f"      {c:+7.3f}   {m:+7.3f}  {m - c:+.3f} ({(m - c) / dx:+.1f} dx)"
                     f"   {t:+7.3f}  {t - c:+.3f} ({(t - c) / dx:+.0f} dx)")
    return lines


def figure(o: Outcome, path: str) -> None:
    from matplotlib.figure import Figure

    problem = o.problem
    om, g_true = sf.real_axis(problem, problem.spectrum)
    _, g_fit = sf.real_axis(problem, o.smoothed)
    gr, gi = fitkern.matsum(0.0, problem.iom, problem.x, problem.dh, o.result.spectrum)

    fig = Figure(figsize=(11, 7.5), layout="constrained")
    ax = fig.subplots(2, 2)
    a = ax[0, 0]
    a.plot(problem.x, o.result.spectrum, "-", color="C3", alpha=0.35, lw=1,
           label="recovered, sampled mean")
    a.plot(problem.x, o.smoothed, "C3-", label="recovered, smoothed")
    a.plot(problem.x, problem.spectrum, "k-", label="true")
    a.set(xlabel="x", ylabel="A(x)", title="spectral function")
    a.legend()
    a = ax[0, 1]
    a.plot(problem.iom, problem.sqmc[:, 0], "k.", label="Re G(iw) data")
    a.plot(problem.iom, problem.sqmc[:, 1], "b.", label="Im G(iw) data")
    a.plot(problem.iom, gr, "C3-", lw=1, label="fit")
    a.plot(problem.iom, gi, "C3-", lw=1)
    a.set(xlabel="w", ylabel="G(iw)", title="imaginary-axis data", xscale="log")
    a.legend()
    for a, part, name in ((ax[1, 0], np.real, "real"), (ax[1, 1], np.imag, "imaginary")):
        a.plot(om, part(g_fit), "C3-", label="recovered, smoothed")
        a.plot(om, part(g_true), "k-", label="true")
        a.set(xlabel="w", ylabel=f"{name[:2].capitalize()} G(w)",
              title=f"real-axis Green's function, {name} part")
        a.legend()
    fig.savefig(path, dpi=100)


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def run(argv: Optional[Sequence[str]] = None) -> Outcome:
    """Runs the example: fit, summary on stdout, figure if matplotlib is there."""
    args = parse_args(argv)
    problem = sf.make_problem(noise=args.noise, nom=args.nom, seed=(args.seed, 0))
    bar = None if args.quiet else ProgressBar()
    start = time.perf_counter()
    result = sf.fit(problem, steps=args.steps, entries=args.entries, seed=(args.seed, 1),
                    progress=bar)
    outcome = Outcome(problem, result, sf.broaden(problem, result.spectrum, args.resolution),
                      time.perf_counter() - start)
    print("\n".join(summary(outcome)))
    if have_matplotlib():
        figure(outcome, args.out)
        print(f"figure: {args.out}")
    else:
        print("no figure: matplotlib is not installed; install the plot extra to get it,\n"
              "    python -m pip install '.[plot]'   (in the fitkern source folder)")
    return outcome


def main(argv: Optional[Sequence[str]] = None) -> int:
    run(argv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
