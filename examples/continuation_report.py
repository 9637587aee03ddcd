"""What continuation.py shows of a run: a progress bar, a summary and a figure."""

from __future__ import annotations

import argparse
import math
import textwrap
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Tuple

import numpy as np

import cli
import spectral_fit as sf

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

# What the bar and the trace show at the end of each block: the chain's
# current configuration scored against the data and the moments, per data
# value. The summary scores the mean spectrum instead, so the two differ.
SAMPLE_MISFIT = "sample χ²/N"


class Trace:
    """The fit's progress, block by block: fed to the bar (if any) and kept
    for the figure's panel on how the fit came down."""

    def __init__(self, steps: int, show_bar: bool) -> None:
        self.steps: List[int] = []
        self.misfits: List[float] = []
        self.bar = cli.progress_bar(steps, "step") if show_bar else None

    def __call__(self, step: int, steps: int, misfit: float) -> None:
        done = self.steps[-1] if self.steps else 0
        self.steps.append(step)
        self.misfits.append(misfit)
        if self.bar is not None:
            self.bar.set_postfix_str(f"{SAMPLE_MISFIT} {misfit:.3g}", refresh=False)
            self.bar.update(step - done)
            if step >= steps:
                self.close()

    def close(self) -> None:
        """Ends the bar's line, at the end of the fit or when it stops early."""
        if self.bar is not None:
            self.bar.close()


class Run(NamedTuple):
    """One run of the example: its options, the fit and both spectra on the real axis."""

    args: argparse.Namespace
    problem: sf.Problem
    result: sf.FitResult
    seconds: float  # of the fit
    # The true spectrum's entries are None for measured data, whose truth
    # nobody knows.
    truth_misfit: Optional[float]  # misfit per data value of the true spectrum
    smoothed_truth: Optional[sf.FArray]  # the true spectrum at the chosen resolution
    smoothed: sf.FArray  # the recovered spectrum at the chosen resolution
    omega: sf.FArray  # real frequencies of the two G(ω + i0)
    g_truth: Optional[sf.CArray]  # G(ω + i0) of smoothed_truth
    g_fit: sf.CArray  # G(ω + i0) of smoothed
    trace: Trace  # the current sample's misfit at the end of each block


def limit_warning(run: Run) -> Optional[str]:
    """A line for a fit whose χ²/N stays above the noise (the batch's rule)."""
    values = run.problem.values
    limit = sf.misfit_limit(values)
    if run.result.misfit <= limit:
        return None
    return (
        f"warning: the fit has not come down to the noise: χ²/N = {run.result.misfit:.3g} "
        f"is above {limit:.2f} (1 + 4·sqrt(2/N) for N = {values}); "
        f"more --steps or --entries bring it down"
    )


def underdetermined_warning(run: Run) -> Optional[str]:
    """A line for a fit with as many free parameters as data values or more:
    a weight and a position per pole. Its χ²/N may come out below 1 for any
    spectrum that has enough poles, and says little then."""
    values, entries = run.problem.values, run.args.entries
    if 2 * entries < values:
        return None
    return (
        f"warning: the problem is underdetermined: {entries} poles are {2 * entries} free "
        f"parameters (a weight and a position each) for N = {values} data values; "
        "fewer --entries or more frequencies make it determined"
    )


def warnings(run: Run) -> List[str]:
    """What the summary warns of: the summary's lines after it, and the figure's."""
    found = (underdetermined_warning(run), limit_warning(run))
    return [w for w in found if w is not None]


def noise_words(sigma: sf.FArray) -> str:
    low, high = float(np.min(sigma)), float(np.max(sigma))
    return f"noise σ = {low:g}" if low == high else f"noise σ from {low:g} to {high:g}"


def summary(run: Run) -> List[str]:
    if not run.problem.truth_known:
        return measured_summary(run)
    a, problem, result = run.args, run.problem, run.result
    centres = [p.centre for p in problem.peaks]
    mid = sf.peak_centres(problem.x, result.spectrum, centres)
    top = sf.peak_positions(problem.x, run.smoothed, centres)
    rule = float(np.sum(problem.spectrum * problem.dh))
    dx = problem.spacing
    n = problem.values
    z2 = problem.error_scale_squared()
    moments = problem.expand.size
    lines = [
        f"χ² = {result.chi / z2:.1f} for N = {n} data values: χ²/N = {result.misfit:.3f} "
        f"(the true spectrum's {run.truth_misfit:.3f})",
        f"  N counts Re and Im of G at {cli.counted(problem.iom.size, 'frequency', 'frequencies')}"
        f", each with {noise_words(problem.sqmc[:, 2:])}",
        f"moments' χ² = {result.chi4:.3g} for {moments} moments (p = 0 .. {moments - 1})",
        f"total weight {result.nrm:.5f} (true {rule:.5f}, measured {problem.expand[0]:.5f}): "
        f"off by {100 * (result.nrm / rule - 1):+.2f} %",
        f"fit: {result.weights.size} poles on {problem.nal} grid points (spacing dx = {dx:g}), "
        f"{a.steps} steps in {run.seconds:.1f} s,",
        f"  {result.acceptance:.0%} of the moves accepted",
        f"the bar's last {SAMPLE_MISFIT}, {run.trace.misfits[-1]:.3f}, is one sampled "
        "configuration's, moments",
        "  included; the lines above score the mean spectrum",
        f"chi2's own results: chi = {result.chi:.6g} = χ² Z² (error scale Z² = {z2:.5g}),",
        f"  nrm = {result.nrm:.6f} (the total weight), chi4 = {result.chi4:.6g} (the moments' χ²)",
        "peak: true, fit's centre of weight and error, smoothed fit's maximum and error",
    ]
    for c, m, t in zip(centres, mid, top):
        lines.append(
            f"      {c:+7.3f}   {m:+7.3f}  {m - c:+.3f} ({(m - c) / dx:+.1f} dx)"
            f"   {t:+7.3f}  {t - c:+.3f} ({(t - c) / dx:+.0f} dx)"
        )
    return lines


def measured_summary(run: Run) -> List[str]:
    """The summary of a fit of measured data: no truth to hold it against."""
    a, problem, result = run.args, run.problem, run.result
    n = problem.values
    z2 = problem.error_scale_squared()
    moments = problem.expand.size
    measured = (
        (
            f", measured {problem.expand[0]:.5f}: off by "
            f"{100 * (result.nrm / problem.expand[0] - 1):+.2f} %"
        )
        if moments
        else ""
    )
    lines = [
        f"χ² = {result.chi / z2:.1f} for N = {n} data values: χ²/N = {result.misfit:.3f}",
        f"  N counts Re and Im of G at {cli.counted(problem.iom.size, 'frequency', 'frequencies')}"
        f", each with {noise_words(problem.sqmc[:, 2:])}",
        f"moments' χ² = {result.chi4:.3g} for {moments} moments"
        if moments
        else "no moments measured: the fit has the data alone",
        f"total weight {result.nrm:.5f}{measured}",
        f"fit: {result.weights.size} poles on {problem.nal} grid points from "
        f"{problem.x[0]:g} to {problem.x[-1]:g} (spacing dx = {problem.spacing:g}), "
        f"{a.steps} steps in {run.seconds:.1f} s,",
        f"  {result.acceptance:.0%} of the moves accepted",
        f"chi2's own results: chi = {result.chi:.6g} = χ² Z² (error scale Z² = {z2:.5g}),",
        f"  nrm = {result.nrm:.6f} (the total weight), chi4 = {result.chi4:.6g} (the moments' χ²)",
    ]
    top = float(problem.x[int(np.argmax(run.smoothed))])
    lines.append(f"largest value of the smoothed spectrum at ω = {top:+.3f}")
    return lines


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


TRUE, FIT = "k", "C3"  # colours of the truth (and the data) and of the fit
WARN = "C3"  # colour of the figure's warnings
MARKER = 3.5  # marker size of the data points, in points
# The real and the imaginary part of the data, each in a style of its own:
# filled black circles and open blue squares, told apart at a glance.
PARTS = {
    "Re": dict(fmt="o", color=TRUE, ms=MARKER),
    "Im": dict(fmt="s", color="C0", mfc="none", ms=MARKER),
}
# Energies are in one unit E (ħ = k_B = 1): frequencies, pole positions and
# widths in E, the inverse temperature in 1/E, G and A in 1/E.
OMEGA_N, OMEGA = r"$\omega_n$ [$E$]", r"$\omega$ [$E$]"


def legend_above(ax: Axes) -> None:
    """The legend in the strip above the panel, clear of the data; the title
    stands at the left of the same strip."""
    ax.legend(
        loc="lower right",
        bbox_to_anchor=(1.0, 1.0),
        ncols=3,
        frameon=False,
        fontsize="small",
        borderaxespad=0.2,
        handlelength=1.5,
        columnspacing=1.0,
    )


def corner_note(ax: Axes, text: str) -> None:
    ax.text(0.98, 0.04, text, transform=ax.transAxes, ha="right", va="bottom", fontsize="small")


def data_panel(ax: Axes, run: Run) -> None:
    p = run.problem
    gr, gi = sf.model_data(p, run.result.spectrum)
    for column, part in enumerate(PARTS):
        style: Dict[str, Any] = dict(PARTS[part])
        ax.errorbar(p.iom, p.sqmc[:, column], p.sqmc[:, column + 2], label=f"data, {part}", **style)
    ax.plot(p.iom, gr, "-", color=FIT, lw=1, label="fit")
    ax.plot(p.iom, gi, "--", color=FIT, lw=1)
    ax.set(xscale="log", xlabel=OMEGA_N, ylabel=r"$G(i\omega_n)$ [$1/E$]")
    ax.set_title(r"(a) data at $i\omega_n$ and fit", loc="left")
    legend_above(ax)


def note_hidden_error_bars(ax: Axes, sigma: float) -> None:
    """Says so when the data's error bars are shorter than the markers, as
    they are for the tutorial's noise; needs the figure laid out."""
    y0 = float(np.mean(ax.get_ylim()))
    bottom, top = ax.transData.transform([(1.0, y0 - sigma), (1.0, y0 + sigma)])[:, 1]
    marker = MARKER * ax.figure.dpi / 72.0
    if top - bottom < marker:
        corner_note(ax, f"error bars ±σ = {sigma:g}:\nhidden by the markers")


def residual_panel(ax: Axes, run: Run) -> None:
    p = run.problem
    re, im = sf.residuals(p, run.result.spectrum)
    ax.axhspan(-1.0, 1.0, color="0.9", lw=0)
    ax.axhline(0.0, color="0.5", lw=0.8)
    for part, values in (("Re", re), ("Im", im)):
        style: Dict[str, Any] = dict(PARTS[part])
        ax.plot(p.iom, values, style.pop("fmt"), ls="none", label=part, **style)
    both = np.concatenate([re, im])
    bound = max(3.0, 1.1 * float(np.max(np.abs(both))))
    ax.set(
        xscale="log",
        xlabel=OMEGA_N,
        ylim=(-bound, bound),
        ylabel=r"(data $-$ fit) / $\sigma$ at $i\omega_n$",
    )
    ax.set_title(rf"(c) residuals: $\chi^2/N$ = {run.result.misfit:.3f}", loc="left")
    legend_above(ax)
    label_outliers(ax, np.concatenate([p.iom, p.iom]), both)


def label_outliers(ax: Axes, x: sf.FArray, r: sf.FArray) -> None:
    """Labels the largest residual and says how many beyond ±3 Gaussian noise
    alone would give, so that a large one is weighed rather than passed over."""
    far = int(np.count_nonzero(np.abs(r) > 3.0))
    i = int(np.argmax(np.abs(r)))
    ax.annotate(
        f"{r[i]:+.1f}",
        (x[i], r[i]),
        textcoords="offset points",
        xytext=(5, 0),
        va="center",
        fontsize="small",
    )
    expected = r.size * math.erfc(3.0 / math.sqrt(2.0))
    corner_note(ax, f"{far} of {r.size} beyond ±3;\nGaussian noise gives {expected:.2f}")


def spectrum_panel(ax: Axes, run: Run) -> None:
    x = run.problem.x
    if run.smoothed_truth is not None:
        ax.plot(x, run.smoothed_truth, "-", color=TRUE, label="true")
    ax.plot(x, run.smoothed, "-", color=FIT, label="recovered")
    ax.set(xlabel=OMEGA, ylabel=r"$A(\omega)$ [$1/E$]")
    width = run.args.resolution
    ax.set_title(rf"(b) $A(\omega)$, smoothed by {width:g} $E$", loc="left")
    legend_above(ax)


def real_axis_panel(ax: Axes, run: Run) -> None:
    """Re G(ω + i0); its imaginary part is −πA(ω), panel (b) again."""
    if run.g_truth is not None:
        ax.plot(run.omega, np.real(run.g_truth), "-", color=TRUE, label="true")
    ax.plot(run.omega, np.real(run.g_fit), "-", color=FIT, label="recovered")
    ax.set(xlabel=OMEGA, ylabel=r"Re $G(\omega + i0)$ [$1/E$]")
    ax.set_title(r"(d) Re $G(\omega + i0)$", loc="left")
    corner_note(ax, r"Im $G(\omega + i0) = -\pi A(\omega)$, panel (b)")
    legend_above(ax)


def convergence_panel(ax: Axes, run: Run) -> None:
    """How the fit came down: the sample's misfit block by block, against the
    mean spectrum's, the true spectrum's and the batch's noise limit. The
    other panels show where the fit ended, not whether it had settled, nor
    why the bar's last figure is not the summary's.

    The scale is that of the sampling stage, where the run is judged: the
    annealing starts orders of magnitude higher and leaves the panel at its
    top, with a note of where it started."""
    steps, blocks = run.args.steps, run.args.steps // sf.BLOCK
    sampling = sf.annealing_blocks(blocks, sf.ANNEAL) * sf.BLOCK
    ax.axvspan(0, sampling, color="0.93", lw=0)
    strip = ax.get_xaxis_transform()
    for x, name in ((sampling / 2, "annealing"), ((sampling + steps) / 2, "sampling")):
        ax.text(x, 0.97, name, transform=strip, ha="center", va="top", fontsize="small")
    ax.plot(
        run.trace.steps, run.trace.misfits, "-", color="0.4", lw=1, label="sample, moments included"
    )
    levels: List[Tuple[float, Dict[str, Any]]] = [
        (run.result.misfit, dict(color=FIT, label="mean spectrum"))
    ]
    if run.truth_misfit is not None:
        levels.append((run.truth_misfit, dict(color=TRUE, label="true spectrum")))
    limit = sf.misfit_limit(run.problem.values)
    levels.append((limit, dict(color=TRUE, ls="--", label="noise limit")))
    for level, style in levels:
        ax.axhline(level, lw=1, **style)
    judged = [m for s, m in zip(run.trace.steps, run.trace.misfits) if s > sampling]
    low, high = sampling_range(judged + [level for level, _ in levels])
    ax.xaxis.set_major_formatter(lambda x, _: f"{x / 1000:g}k" if x else "0")
    ax.set(xlim=(0, steps), ylim=(low, high), xlabel="step of the fit", ylabel=r"$\chi^2/N$")
    if run.trace.misfits and max(run.trace.misfits) > high:
        ax.text(
            sampling / 2,
            0.04,
            rf"starts at $\chi^2/N$ = {run.trace.misfits[0]:.3g},"
            "\nabove the scale",
            transform=strip,
            ha="center",
            va="bottom",
            fontsize="small",
        )
    ax.set_title(r"(f) how the fit came down", loc="left")
    ax.legend(loc="upper right", bbox_to_anchor=(1.0, 0.9), fontsize="small", frameon=False)


def sampling_range(values: List[float]) -> Tuple[float, float]:
    """A linear scale from 0 that holds the sampling stage's misfits and the
    reference lines in its lower half, the upper half kept for the legend."""
    top = max(v for v in values if math.isfinite(v))
    return 0.0, 2.2 * top


def run_card(ax: Axes, run: Run) -> None:
    """The run's settings and how well it did, as text in a panel of its own,
    with the summary's warnings below in red."""
    a, p, r = run.args, run.problem, run.result
    lines = [
        "run",
        f"  {noise_words(p.sqmc[:, 2:])} on Re G and Im G, seed {a.seed}",
        rf"  {cli.counted(p.iom.size, 'frequency', 'frequencies')} $i\omega_n$, "
        rf"$\beta$ = {math.pi / p.iom[0]:g} $/E$; {p.nal} grid points",
        f"  {a.steps} steps, {a.entries} poles, {r.acceptance:.0%} accepted, {run.seconds:.1f} s",
        "result",
        *result_lines(run),
        "units",
        r"  energies in one unit $E$ ($\hbar = k_B = 1$); $\beta$, $G$, $A$ in $1/E$",
    ]
    if a.data is not None:
        lines[1] = f"  data {a.data}; seed {a.seed}"
        lines[2] = (
            rf"  {cli.counted(p.iom.size, 'frequency', 'frequencies')} $i\omega_n$; "
            f"{p.nal} grid points from {p.x[0]:g} to {p.x[-1]:g}"
        )
    ax.set_axis_off()
    ax.set_title("(e) the run", loc="left")
    card = ax.text(
        0.0, 1.0, "\n".join(lines), transform=ax.transAxes, va="top", ha="left", linespacing=1.6
    )
    shown = warnings(run)
    if shown:
        ax.annotate(
            "\n".join(textwrap.fill(w, 72) for w in shown),
            xy=(0.0, 0.0),
            xycoords=card,
            xytext=(0, -6),
            textcoords="offset points",
            va="top",
            ha="left",
            color=WARN,
            fontsize="small",
        )


def result_lines(run: Run) -> List[str]:
    p, r = run.problem, run.result
    if run.truth_misfit is None:
        measured = f" (measured {p.expand[0]:.5f})" if p.expand.size else ""
        return [
            rf"  $\chi^2/N$ for N = {p.values} data values: fit {r.misfit:.3f}",
            f"  total weight {r.nrm:.5f}{measured}",
        ]
    rule = float(np.sum(p.spectrum * p.dh))
    centres = [q.centre for q in p.peaks]
    found = sf.peak_centres(p.x, r.spectrum, centres)
    return [
        rf"  $\chi^2/N$ for N = {p.values} data values: fit {r.misfit:.3f}, "
        f"true spectrum {run.truth_misfit:.3f}",
        f"  total weight {r.nrm:.5f} (true {rule:.5f})",
        "  peak centres of weight: "
        + ", ".join(f"{m:+.3f} (true {c:+.1f})" for c, m in zip(centres, found)),
    ]


def figure(run: Run) -> Figure:
    """Imaginary axis on the left (data, fit, residuals, the run), real axis
    on the right (spectra, Re G) above the fit's course."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(11, 10.5), layout="constrained")
    if run.problem.truth_known:
        title = (
            "fitkern tutorial: a two-peak spectrum recovered from noisy "
            r"$G(i\omega_n)$ and taken to the real axis"
        )
    else:
        title = (
            rf"fitkern: the spectrum recovered from $G(i\omega_n)$ of {run.args.data} "
            "and taken to the real axis"
        )
    fig.suptitle(title, x=0.01, ha="left")
    ax = fig.subplots(3, 2)
    data_panel(ax[0, 0], run)
    spectrum_panel(ax[0, 1], run)
    residual_panel(ax[1, 0], run)
    real_axis_panel(ax[1, 1], run)
    run_card(ax[2, 0], run)
    convergence_panel(ax[2, 1], run)
    fig.draw_without_rendering()
    note_hidden_error_bars(ax[0, 0], float(run.problem.sqmc[0, 2]))
    return fig
