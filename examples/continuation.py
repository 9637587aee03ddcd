"""Recover a real-axis spectrum from noisy imaginary-axis data with fitkern.

    python examples/continuation.py [--noise 1e-4] [--steps 200000] [--seed 0]
                                    [--out continuation.png]

The three routines in the order a fit meets them: fitkern.matsum makes the
data, G(iωₙ) of a known two-peak spectrum A(ω) with noise added;
fitkern.chi2 scores a trial spectrum against the data, the true one first,
then each step of the stochastic fit in spectral_fit.py; fitkern.kramskron
takes the true and the recovered spectrum to the real axis, G(ω + i0).
The summary goes to stdout; a progress bar goes to stderr when that is a
terminal, and so does a warning when the fit stays above the noise; a figure
(continuation_report.py draws it) goes to --out when matplotlib is installed
(the project's `plot` extra, which brings tqdm for the bar too). A bad
option ends the script before any work, with a one-line usage error.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional, Sequence

import numpy as np

import cli
import continuation_report as report
import fitkern
import spectral_fit as sf


def figure_formats() -> Optional[List[str]]:
    """The file endings that matplotlib writes, or None without matplotlib."""
    if not report.have_matplotlib():
        return None
    from matplotlib.backend_bases import FigureCanvasBase

    return sorted(FigureCanvasBase.get_supported_filetypes())


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    cli.add_fit_options(p, steps=200_000, entries=40)
    p.add_argument(
        "--out",
        type=cli.writable_file(figure_formats()),
        default="continuation.png",
        help="where the figure goes; its ending names the format (default: %(default)s)",
    )
    p.add_argument(
        "--nom",
        type=cli.whole_number(1),
        default=64,
        help="imaginary-axis frequencies (default: %(default)d)",
    )
    p.add_argument(
        "--resolution",
        type=cli.positive_number,
        default=0.2,
        help="width of the Gaussian that smooths both spectra (default: %(default)g)",
    )
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    return p.parse_args(argv)


def real_axis(truth: sf.Truth, spectrum: sf.FArray, kernels: sf.Kernels = fitkern) -> sf.CArray:
    """G(ω + i0) of a spectrum on the grid, at the midpoints between grid points.

    kramskron needs the spectrum's value f0 at each ω as well as on the grid;
    midpoints keep every ω off the grid, where a term would divide by zero.
    """
    omega = midpoints(truth.x)
    return kernels.kramskron(omega, midpoints(spectrum), spectrum, truth.x, truth.dh, 0.0)


def midpoints(a: sf.FArray) -> sf.FArray:
    mid: sf.FArray = 0.5 * (a[1:] + a[:-1])
    return mid


def compute(args: argparse.Namespace, kernels: sf.Kernels = fitkern) -> report.Run:
    """The example's work, from the data to the real axis, calling the
    routines of ``kernels``: the fitkern module, or stand-ins for its three
    routines (benchmarks/end_to_end.py times NumPy forms of them this way)."""
    # 1. The data. A known A(ω) on a grid x with integration weights dh;
    #    matsum sums the grid's poles at the fermionic frequencies iωₙ,
    #    G(iωₙ) = Σⱼ A(xⱼ) dhⱼ / (iωₙ − xⱼ). Noise goes on both parts, and
    #    the moments Σⱼ A(xⱼ) dhⱼ xⱼᵖ, p = 0, 1, 2, are measured with noise too.
    truth = sf.true_spectrum(sf.DEFAULT_PEAKS)
    iom = sf.matsubara(beta=20.0, nom=args.nom)
    gr, gi = kernels.matsum(0.0, iom, truth.x, truth.dh, truth.spectrum)
    problem = sf.measure(truth, iom, gr, gi, noise=args.noise, seed=(args.seed, 0), kernels=kernels)

    # 2. The fit. chi2 scores weighted poles, given by weights and 1-based
    #    grid indices, against the data and the moments, from tables of each
    #    grid pole's G(iωₙ) and moments. The true spectrum, one pole per grid
    #    point, scores about 1 per data value: what a good fit reaches.
    everywhere = np.arange(1.0, problem.nal + 1.0)
    chi, _, _ = kernels.chi2(truth.spectrum * truth.dh, everywhere, *problem.tables())
    #    The stochastic fit moves a few dozen poles and calls chi2 at each step.
    trace = report.Trace(args.steps, show_bar=not args.quiet)
    start = time.perf_counter()
    result = sf.fit(
        problem,
        steps=args.steps,
        entries=args.entries,
        seed=(args.seed, 1),
        progress=trace,
        kernels=kernels,
    )
    seconds = time.perf_counter() - start

    # 3. The real axis. The fit's spectrum is a mean over sampled poles,
    #    ragged at the scale of the grid, so both spectra are compared
    #    smoothed to the same resolution; kramskron gives their G(ω + i0).
    smoothed_truth = sf.broaden(problem, truth.spectrum, args.resolution)
    smoothed = sf.broaden(problem, result.spectrum, args.resolution)
    return report.Run(
        args,
        problem,
        result,
        seconds,
        problem.misfit(chi),
        smoothed_truth,
        smoothed,
        midpoints(truth.x),
        real_axis(truth, smoothed_truth, kernels),
        real_axis(truth, smoothed, kernels),
        trace,
    )


def run(argv: Optional[Sequence[str]] = None) -> report.Run:
    """Runs the example: fit, summary on stdout, figure if matplotlib is there."""
    outcome = compute(parse_args(argv))
    args = outcome.args
    print("\n".join(report.summary(outcome)))
    warning = report.limit_warning(outcome)
    if warning is not None:
        print(warning, file=sys.stderr)
    if report.have_matplotlib():
        report.figure(outcome).savefig(args.out, dpi=100)
        print(f"figure: {args.out}")
    else:
        print(
            "no figure: matplotlib is not installed; install the plot extra to get it,\n"
            "    python -m pip install '.[plot]'   (in the fitkern source folder)"
        )
    return outcome


def main(argv: Optional[Sequence[str]] = None) -> int:
    run(argv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
