"""What continuation.py shows of a run: a progress bar, a summary and a figure."""
from __future__ import annotations

import argparse
import math
import sys
import time
from typing import TYPE_CHECKING, List, NamedTuple, TextIO

import numpy as np

import spectral_fit as sf

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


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


class Run(NamedTuple):
    """One run of the example: its options, the fit and both spectra on the real axis."""

    args: argparse.Namespace
    problem: sf.Problem
    result: sf.FitResult
    seconds: float  # of the fit
    truth_misfit: float  # misfit per data value of the true spectrum
    smoothed_truth: sf.FArray  # the true spectrum at the chosen resolution
    smoothed: sf.FArray  # the recovered spectrum at the chosen resolution
    omega: sf.FArray  # real frequencies of the two G(ω + i0)
    g_truth: sf.CArray  # G(ω + i0) of smoothed_truth
    g_fit: sf.CArray  # G(ω + i0) of smoothed


def summary(run: Run) -> List[str]:
    problem, result = run.problem, run.result
    centres = [p.centre for p in problem.peaks]
    mid = sf.peak_centres(problem.x, result.spectrum, centres)
    top = sf.peak_positions(problem.x, run.smoothed, centres)
    rule = float(np.sum(problem.spectrum * problem.dh))
    dx = problem.spacing
    lines = [
        f"fit of {problem.iom.size} frequencies with {result.weights.size} poles on "
        f"{problem.nal} grid points (spacing dx = {dx:g}), noise {problem.sqmc[0, 2]:g}: "
        f"{run.seconds:.1f} s, acceptance {result.acceptance:.2f}",
        f"chi  = {result.chi:.6g}  (misfit per data value {result.misfit:.3f}; "
        f"the true spectrum's {run.truth_misfit:.3f})",
        f"nrm  = {result.nrm:.6f}  (sum rule {rule:.6f}, measured {problem.expand[0]:.6f}; "
        f"off by {100 * (result.nrm / rule - 1):+.2f} %)",
        f"chi4 = {result.chi4:.6g}  ({problem.expand.size} moments)",
        "peak    true   centre of weight, error      maximum, error",
    ]
    for c, m, t in zip(centres, mid, top):
        lines.append(f"      {c:+7.3f}   {m:+7.3f}  {m - c:+.3f} ({(m - c) / dx:+.1f} dx)"
                     f"   {t:+7.3f}  {t - c:+.3f} ({(t - c) / dx:+.0f} dx)")
    return lines


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


TRUE, FIT = "k", "C3"  # colours of the truth (and the data) and of the fit


def legend_above(ax: Axes) -> None:
    """The legend in the strip above the panel, clear of the data; the title
    stands at the left of the same strip."""
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), ncols=3, frameon=False,
              fontsize="small", borderaxespad=0.2, handlelength=1.5, columnspacing=1.0)


def data_panel(ax: Axes, run: Run) -> None:
    p = run.problem
    gr, gi = sf.model_data(p, run.result.spectrum)
    ax.plot(p.iom, p.sqmc[:, 0], "o", color=TRUE, ms=3.5, label="data, Re")
    ax.plot(p.iom, p.sqmc[:, 1], "o", mfc="none", color=TRUE, ms=3.5, label="data, Im")
    ax.plot(p.iom, gr, "-", color=FIT, lw=1, label="fit")
    ax.plot(p.iom, gi, "-", color=FIT, lw=1)
    ax.set(xscale="log", xlabel=r"$\omega_n$", ylabel=r"$G(i\omega_n)$")
    ax.set_title(r"data at $i\omega_n$ and fit", loc="left")
    legend_above(ax)


def residual_panel(ax: Axes, run: Run) -> None:
    p = run.problem
    re, im = sf.residuals(p, run.result.spectrum)
    ax.axhspan(-1.0, 1.0, color="0.9", lw=0)
    ax.axhline(0.0, color="0.5", lw=0.8)
    ax.plot(p.iom, re, "o", color=TRUE, ms=3.5, label="Re")
    ax.plot(p.iom, im, "o", mfc="none", color=TRUE, ms=3.5, label="Im")
    bound = max(3.0, 1.1 * float(np.max(np.abs(np.concatenate([re, im])))))
    ax.set(xscale="log", xlabel=r"$\omega_n$", ylim=(-bound, bound),
           ylabel=r"(data $-$ fit) / $\sigma$ at $i\omega_n$")
    ax.set_title(rf"residuals: $\chi^2$ per data value {run.result.misfit:.3f}", loc="left")
    legend_above(ax)


def spectrum_panel(ax: Axes, run: Run) -> None:
    x = run.problem.x
    ax.plot(x, run.smoothed_truth, "-", color=TRUE, label="true")
    ax.plot(x, run.smoothed, "-", color=FIT, label="recovered")
    ax.set(xlabel=r"$\omega$", ylabel=r"$A(\omega)$")
    ax.set_title(rf"$A(\omega)$, both smoothed to width {run.args.resolution:g}", loc="left")
    legend_above(ax)


def real_axis_panel(ax: Axes, run: Run, part: str) -> None:
    take = np.real if part == "Re" else np.imag
    ax.plot(run.omega, take(run.g_truth), "-", color=TRUE, label="true")
    ax.plot(run.omega, take(run.g_fit), "-", color=FIT, label="recovered")
    ax.set(xlabel=r"$\omega$", ylabel=rf"{part} $G(\omega + i0)$")
    ax.set_title(f"{part} G on the real axis", loc="left")
    legend_above(ax)


def run_card(ax: Axes, run: Run) -> None:
    """The run's settings and how well it did, as text in a panel of its own."""
    a, p, r = run.args, run.problem, run.result
    rule = float(np.sum(p.spectrum * p.dh))
    centres = [q.centre for q in p.peaks]
    found = sf.peak_centres(p.x, r.spectrum, centres)
    lines = [
        "run",
        f"  noise {a.noise:g} on Re G and Im G, seed {a.seed}",
        rf"  {p.iom.size} frequencies $i\omega_n$, $\beta$ = {math.pi / p.iom[0]:g}; "
        f"{p.nal} grid points",
        f"  {a.steps} steps, {a.entries} poles, {r.acceptance:.0%} accepted, {run.seconds:.1f} s",
        "result",
        rf"  $\chi^2$ per data value ({p.values} values): fit {r.misfit:.3f}, "
        f"true spectrum {run.truth_misfit:.3f}",
        f"  total weight {r.nrm:.5f} (true {rule:.5f})",
        "  peak centres of weight: " + ", ".join(
            f"{m:+.3f} (true {c:+.1f})" for c, m in zip(centres, found)),
    ]
    ax.set_axis_off()
    ax.text(0.0, 1.0, "\n".join(lines), transform=ax.transAxes, va="top", ha="left",
            linespacing=1.6)


def figure(run: Run) -> Figure:
    """Imaginary axis on the left (data, fit, residuals, the run), real axis on the right."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(11, 10.5), layout="constrained")
    ax = fig.subplots(3, 2)
    data_panel(ax[0, 0], run)
    residual_panel(ax[1, 0], run)
    run_card(ax[2, 0], run)
    spectrum_panel(ax[0, 1], run)
    real_axis_panel(ax[1, 1], run, "Re")
    real_axis_panel(ax[2, 1], run, "Im")
    return fig
