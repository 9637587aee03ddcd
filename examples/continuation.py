"""Recover a real-axis spectrum from noisy imaginary-axis data with fitkern.

    python examples/continuation.py [--noise 1e-4] [--steps 200000] [--seed 0]
                                    [--out continuation.png]
    python examples/continuation.py --data FILE [--spectrum STEM] [--grid -5,5,101]

The three routines in the order a fit meets them: fitkern.matsum makes the
data, G(iωₙ) of a known two-peak spectrum A(ω) with noise added;
fitkern.chi2 scores a trial spectrum against the data, the true one first,
then each step of the stochastic fit in spectral_fit.py; fitkern.kramskron
takes the true and the recovered spectrum to the real axis, G(ω + i0).
The summary goes to stdout; a progress bar goes to stderr when that is a
terminal, and so does a warning when the fit stays above the noise; a figure
(continuation_report.py draws it) goes to --out when matplotlib is installed
(the project's `plot` extra, which brings tqdm for the bar too). A bad
option ends the script before any work with argparse's usage error (the
usage, then one line naming the option), exit status 2.

With --data the same fit runs on a user's own measured data instead (the
layout of the file is in own_data.py and the README); a file that cannot be
fitted ends the script before any work, in one line with exit status 2. The
recovered spectrum, A(ω) and G(ω + i0) on the real axis, goes to STEM.txt
and STEM.npz (--spectrum, default "spectrum"), the run's settings in each.
Ctrl-C or SIGTERM end the run in one line, exit status 130 or 143.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import numpy as np

import cli
import continuation_report as report
import fitkern
import own_data
import spectral_fit as sf

SCRIPT = "continuation.py"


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
    p.add_argument(
        "--data",
        metavar="FILE",
        help="fit your own data: a text file of columns ωₙ, Re G, Im G, σ, or a .npz file "
        "(see the README); replaces the made-up data of --noise and --nom",
    )
    p.add_argument(
        "--grid",
        type=own_data.real_grid,
        default=(-5.0, 5.0, 101),
        metavar="LOW,HIGH,POINTS",
        help="the real grid of the poles and of the spectrum (default: -5,5,101)",
    )
    p.add_argument(
        "--spectrum",
        metavar="STEM",
        type=own_data.writable_stem,
        help="write the recovered spectrum to STEM.txt and STEM.npz "
        "(default with --data: spectrum)",
    )
    args = p.parse_args(argv)
    if args.data is None:
        try:
            own_data.check_determined(2 * args.nom, args.entries)
        except own_data.DataError as e:
            p.error(f"argument --nom: {e}")
    elif args.spectrum is None:
        try:
            args.spectrum = own_data.writable_stem("spectrum")
        except argparse.ArgumentTypeError as e:
            p.error(f"argument --spectrum: {e}")
    return args


def real_axis(problem: sf.Problem, spectrum: sf.FArray, kernels: sf.Kernels = fitkern) -> sf.CArray:
    """G(ω + i0) of a spectrum on the grid, at the midpoints between grid points.

    kramskron needs the spectrum's value f0 at each ω as well as on the grid;
    midpoints keep every ω off the grid, where a term would divide by zero.
    """
    omega = midpoints(problem.x)
    return kernels.kramskron(omega, midpoints(spectrum), spectrum, problem.x, problem.dh, 0.0)


def midpoints(a: sf.FArray) -> sf.FArray:
    mid: sf.FArray = 0.5 * (a[1:] + a[:-1])
    return mid


def made_up_data(args: argparse.Namespace, kernels: sf.Kernels = fitkern) -> sf.Problem:
    """The tutorial's data: a known A(ω) on a grid x with integration weights
    dh; matsum sums the grid's poles at the fermionic frequencies iωₙ,
    G(iωₙ) = Σⱼ A(xⱼ) dhⱼ / (iωₙ − xⱼ). Noise goes on both parts, and the
    moments Σⱼ A(xⱼ) dhⱼ xⱼᵖ, p = 0, 1, 2, are measured with noise too."""
    truth = sf.true_spectrum(sf.DEFAULT_PEAKS, args.grid)
    iom = sf.matsubara(beta=20.0, nom=args.nom)
    gr, gi = kernels.matsum(0.0, iom, truth.x, truth.dh, truth.spectrum)
    return sf.measure(truth, iom, gr, gi, noise=args.noise, seed=(args.seed, 0), kernels=kernels)


def compute(args: argparse.Namespace, kernels: sf.Kernels = fitkern) -> report.Run:
    """The example's work, from the data to the real axis, calling the
    routines of ``kernels``: the fitkern module, or stand-ins for its three
    routines (benchmarks/end_to_end.py times NumPy forms of them this way)."""
    # 1. The data.
    return fit_and_continue(args, made_up_data(args, kernels), kernels)


def fit_and_continue(
    args: argparse.Namespace, problem: sf.Problem, kernels: sf.Kernels = fitkern
) -> report.Run:
    """The fit of a problem's data and the real axis of what it recovers."""
    # 2. The fit. chi2 scores weighted poles, given by weights and 1-based
    #    grid indices, against the data and the moments, from tables of each
    #    grid pole's G(iωₙ) and moments. The true spectrum, one pole per grid
    #    point, scores about 1 per data value: what a good fit reaches.
    truth_misfit = None
    if problem.truth_known:
        everywhere = np.arange(1.0, problem.nal + 1.0)
        chi, _, _ = kernels.chi2(problem.spectrum * problem.dh, everywhere, *problem.tables())
        truth_misfit = problem.misfit(chi)
    #    The stochastic fit moves a few dozen poles and calls chi2 at each step.
    trace = report.Trace(args.steps, show_bar=not args.quiet)
    start = time.perf_counter()
    try:
        result = sf.fit(
            problem,
            steps=args.steps,
            entries=args.entries,
            seed=(args.seed, 1),
            progress=trace,
            kernels=kernels,
        )
    finally:
        trace.close()
    seconds = time.perf_counter() - start

    # 3. The real axis. The fit's spectrum is a mean over sampled poles,
    #    ragged at the scale of the grid, so both spectra are compared
    #    smoothed to the same resolution; kramskron gives their G(ω + i0).
    smoothed = sf.broaden(problem, result.spectrum, args.resolution)
    smoothed_truth = g_truth = None
    if problem.truth_known:
        smoothed_truth = sf.broaden(problem, problem.spectrum, args.resolution)
        g_truth = real_axis(problem, smoothed_truth, kernels)
    return report.Run(
        args,
        problem,
        result,
        seconds,
        truth_misfit,
        smoothed_truth,
        smoothed,
        midpoints(problem.x),
        g_truth,
        real_axis(problem, smoothed, kernels),
        trace,
    )


def run_settings(outcome: report.Run) -> Dict[str, str]:
    """The run's settings and outcome, for the header of the spectrum files."""
    a, r = outcome.args, outcome.result
    return {
        "data": a.data or f"made up: noise {a.noise:g}, {a.nom} frequencies",
        "fit": f"{a.steps} steps, {a.entries} poles, seed {a.seed}",
        "grid": "{:g} to {:g}, {} points".format(*a.grid),
        "smoothing": f"Gaussian of width {a.resolution:g}",
        "misfit": f"chi2/N = {r.misfit:.6g} for N = {outcome.problem.values} data values; "
        f"total weight {r.nrm:.6g}",
    }


def write_spectrum(outcome: report.Run) -> List[str]:
    a = outcome.args
    recovered = own_data.Recovered(outcome.omega, midpoints(outcome.smoothed), outcome.g_fit)
    return own_data.write(
        a.spectrum, recovered, outcome.result.spectrum, outcome.problem.x, run_settings(outcome)
    )


def problem_for(args: argparse.Namespace) -> Optional[sf.Problem]:
    """The problem of the user's data file, None for the tutorial's own."""
    if args.data is None:
        return None
    try:
        data = own_data.read(Path(args.data))
        own_data.check_determined(2 * data.iom.size, args.entries)
    except own_data.DataError as e:
        print(f"{SCRIPT}: error: {args.data}: {e}", file=sys.stderr)
        raise SystemExit(2) from None
    return own_data.problem_of(data, args.grid)


def run(argv: Optional[Sequence[str]] = None) -> report.Run:
    """Runs the example: fit, summary on stdout, the spectrum's files if
    asked, figure if matplotlib is there."""
    args = parse_args(argv)
    problem = problem_for(args)
    outcome = compute(args) if problem is None else fit_and_continue(args, problem)
    print("\n".join(report.summary(outcome)))
    for warning in report.warnings(outcome):
        print(warning, file=sys.stderr)
    if args.spectrum is not None:
        print(f"spectrum: {' and '.join(write_spectrum(outcome))}")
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
    try:
        with cli.interruptible():
            run(argv)
    except cli.Interrupted as stop:
        print(f"{SCRIPT}: interrupted ({stop}); nothing written", file=sys.stderr)
        return stop.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
