"""The examples: the continuation recovers the spectrum it was given, the
compiled loop matches the interpreted one, and the type stub checks them."""
import collections
import ctypes
import importlib
import io
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import types
from pathlib import Path

import numpy as np
import pytest

import fitkern

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

# Small enough for a second of fitting, large enough to recover both peaks.
SMALL = ["--steps", "60000", "--entries", "30", "--nom", "32", "--quiet"]


def example(name):
    """Imports a module of the examples folder, which its scripts put on sys.path."""
    with pytest.MonkeyPatch.context() as mp:
        mp.syspath_prepend(str(EXAMPLES))
        return importlib.import_module(name)


@pytest.fixture(scope="module")
def sf():
    return example("spectral_fit")


@pytest.fixture(scope="module")
def continuation():
    return example("continuation")


@pytest.fixture(scope="module")
def report():
    return example("continuation_report")


@pytest.fixture(scope="module")
def small_run(continuation, tmp_path_factory):
    return continuation.run(SMALL + ["--out", str(tmp_path_factory.mktemp("run") / "f.png")])


@pytest.fixture(scope="module")
def cli():
    return example("cli")


@pytest.fixture(scope="module")
def drawn(report, small_run):
    """The figure of small_run, laid out, and its panels by their letters."""
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (the `plot` extra)")
    fig = report.figure(small_run)
    fig.draw_without_rendering()
    return fig, {a.get_title(loc="left")[1]: a for a in fig.axes}


class Terminal(io.StringIO):
    """A stream that says it is a terminal, as tqdm asks before it draws."""

    def isatty(self):
        return True


def png_size(path):
    """(width, height) of a PNG file; fails unless it is one, whole."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert (length, kind) == (13, b"IHDR")
    assert data[-12:] == b"\x00\x00\x00\x00IEND\xaeB`\x82"
    return struct.unpack(">II", data[16:24])


# ---- the continuation ---------------------------------------------------

@pytest.mark.parametrize("seed", [0, 7])
def test_continuation_recovers_the_true_spectrum(continuation, report, sf, tmp_path, capsys,
                                                seed):
    out = tmp_path / "fig.png"
    o = continuation.run(SMALL + ["--seed", str(seed), "--out", str(out)])
    p, dx = o.problem, o.problem.spacing
    centres = np.array([q.centre for q in p.peaks])

    assert np.all(np.abs(sf.peak_centres(p.x, o.result.spectrum, centres) - centres) < dx)
    assert np.all(np.abs(sf.peak_positions(p.x, o.smoothed, centres) - centres) <= 4 * dx)
    rule = np.sum(p.spectrum * p.dh)
    assert o.result.nrm == pytest.approx(rule, rel=0.02)
    assert np.sum(o.smoothed * p.dh) == pytest.approx(rule, rel=0.02)
    truth = sf.broaden(p, p.spectrum, 0.2)
    assert np.sum(np.abs(o.smoothed - truth) * p.dh) < 0.4 * rule
    assert o.result.misfit < 30
    # The tutorial builds the problem that make_problem gives the other scripts.
    q = sf.make_problem(nom=32, seed=(seed, 0))
    assert np.array_equal(q.sqmc, p.sqmc) and np.array_equal(q.expand, p.expand)

    text = capsys.readouterr().out
    chi_squared = o.result.chi / p.error_scale_squared()
    assert text.startswith(f"χ² = {chi_squared:.1f} for N = {p.values} data values: "
                           f"χ²/N = {o.result.misfit:.3f} "
                           f"(the true spectrum's {o.truth_misfit:.3f})\n")
    assert f"moments' χ² = {o.result.chi4:.3g} for 3 moments" in text
    assert f"the bar's last sample χ²/N, {o.trace.misfits[-1]:.3f}," in text
    assert f"chi = {o.result.chi:.6g} = χ² Z²" in text
    assert f"nrm = {o.result.nrm:.6f} (the total weight)" in text
    assert f"chi4 = {o.result.chi4:.6g} (the moments' χ²)" in text
    assert len(re.findall(r"^ +[-+]\d\.\d{3} .* dx\)$", text, re.M)) == 2
    if report.have_matplotlib():
        assert png_size(out) == (1100, 1050)
        assert f"figure: {out}" in text
    else:
        assert not out.exists()


def test_without_matplotlib_the_summary_says_how_to_get_the_figure(
        continuation, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import raises ImportError
    out = tmp_path / "fig.png"
    continuation.run(["--steps", "2000", "--quiet", "--out", str(out)])
    text = capsys.readouterr().out
    assert text.startswith("χ² = ") and "matplotlib is not installed" in text
    assert "pip install '.[plot]'" in text
    assert not out.exists()


def test_the_script_runs_with_its_default_output(tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLES / "continuation.py"), "--steps", "2000",
                          "--nom", "16", "--entries", "10"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert "χ²/N = " in run.stdout
    # Redirected, stderr gets no bar; 2000 steps stay far above the noise.
    warning, = run.stderr.splitlines()
    assert warning.startswith("warning: the fit has not come down to the noise: χ²/N = ")
    assert "is above 2.00 (1 + 4·sqrt(2/N) for N = 32)" in warning
    if "figure: continuation.png" in run.stdout:
        png_size(tmp_path / "continuation.png")
    else:
        assert "matplotlib is not installed" in run.stdout


# ---- the options ----------------------------------------------------------

# The scripts by the fixture that imports each; the numba ones skip without numba.
SCRIPTS = {"continuation": "continuation", "cpointer_numba": "compiled",
           "parallel_numba": "parallel"}

BAD_OPTIONS = [
    # The tutorial: the fit's options, its figure and its grid.
    ("continuation", "--steps", "-1", "must be at least 2000 (two blocks of 1000 steps), got -1"),
    ("continuation", "--steps", "0", "must be at least 2000 (two blocks of 1000 steps), got 0"),
    ("continuation", "--steps", "1e5", "expected a whole number, got '1e5'"),
    ("continuation", "--noise", "0", "must be a finite number above 0, got 0"),
    ("continuation", "--noise", "-1", "must be a finite number above 0, got -1"),
    ("continuation", "--noise", "inf", "must be a finite number above 0, got inf"),
    ("continuation", "--noise", "tiny", "expected a number, got 'tiny'"),
    ("continuation", "--seed", "-1", "must be at least 0, got -1"),
    ("continuation", "--entries", "1",
     "must be at least 2 (an exchange moves weight between two), got 1"),
    ("continuation", "--nom", "0", "must be at least 1, got 0"),
    ("continuation", "--resolution", "nan", "must be a finite number above 0, got nan"),
    ("continuation", "--out", "{tmp}", "'{tmp}' is a folder, not a file"),
    ("continuation", "--out", "{tmp}/none/f.png",
     "cannot write '{tmp}/none/f.png': no folder '{tmp}/none'"),
    # The compiled loop: the same fit options, and its frequencies.
    ("cpointer_numba", "--steps", "1999",
     "must be at least 2000 (two blocks of 1000 steps), got 1999"),
    ("cpointer_numba", "--entries", "0",
     "must be at least 2 (an exchange moves weight between two), got 0"),
    ("cpointer_numba", "--noise", "nan", "must be a finite number above 0, got nan"),
    ("cpointer_numba", "--seed", "x", "expected a whole number, got 'x'"),
    ("cpointer_numba", "--nom", "-3", "must be at least 1, got -3"),
    # The compiled loop on many threads: its threads, walkers and blocks.
    ("parallel_numba", "--threads", "0", "must be at least 1, got 0"),
    ("parallel_numba", "--threads", "{over}",
     "must be at most {most} (NUMBA_NUM_THREADS), got {over}"),
    ("parallel_numba", "--threads", "all", "expected a whole number, got 'all'"),
    ("parallel_numba", "--walkers", "0", "must be at least 1, got 0"),
    ("parallel_numba", "--steps", "1000",
     "must be at least 2000 (two blocks of 1000 steps), got 1000"),
    ("parallel_numba", "--entries", "1",
     "must be at least 2 (an exchange moves weight between two), got 1"),
    ("parallel_numba", "--noise", "-0.5", "must be a finite number above 0, got -0.5"),
    ("parallel_numba", "--seed", "-2", "must be at least 0, got -2"),
    ("parallel_numba", "--models", "0", "must be at least 1, got 0"),
    ("parallel_numba", "--nom", "0", "must be at least 1, got 0"),
]


@pytest.mark.parametrize("script, option, value, message", BAD_OPTIONS,
                         ids=[f"{s}:{o}={v}" for s, o, v, _ in BAD_OPTIONS])
def test_an_example_refuses_a_bad_option_with_a_usage_error(request, capsys, tmp_path, script,
                                                            option, value, message):
    module = request.getfixturevalue(SCRIPTS[script])
    numba = sys.modules.get("numba")  # imported with the scripts that need it
    most = numba.config.NUMBA_NUM_THREADS if numba else 0
    fill = dict(tmp=tmp_path, most=most, over=most + 1)
    with pytest.raises(SystemExit) as stop:
        module.parse_args([option, value.format(**fill)])
    assert stop.value.code == 2
    last = capsys.readouterr().err.splitlines()[-1]
    assert last.endswith(f": error: argument {option}: {message.format(**fill)}")


@pytest.mark.parametrize("script", SCRIPTS)
def test_an_example_takes_its_defaults_when_given_no_option(request, script):
    args = request.getfixturevalue(SCRIPTS[script]).parse_args([])
    assert (args.noise, args.seed) == (1e-4, 0) and args.entries == 40
    assert args.steps == {"parallel_numba": 50_000}.get(script, 200_000)


def test_continuation_refuses_a_figure_format_matplotlib_cannot_write(continuation, capsys):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (the `plot` extra)")
    with pytest.raises(SystemExit):
        continuation.parse_args(["--out", "fig.xyz"])
    assert re.search(r"argument --out: 'fig.xyz' must end in .*\.pdf, .*\.png, .* or \.\w+$",
                     capsys.readouterr().err)


@pytest.mark.parametrize("script", SCRIPTS)
def test_a_refused_option_stops_the_script_before_any_work(request, tmp_path, script):
    request.getfixturevalue(SCRIPTS[script])  # skips the numba scripts without numba
    run = subprocess.run([sys.executable, str(EXAMPLES / f"{script}.py"), "--steps", "0"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.startswith(f"usage: {script}.py ")
    assert run.stderr.splitlines()[-1] == (
        f"{script}.py: error: argument --steps: must be at least 2000 "
        "(two blocks of 1000 steps), got 0")
    assert list(tmp_path.iterdir()) == []


# ---- a user's own data ----------------------------------------------------

SAMPLE = EXAMPLES / "sample_data.txt"
GOOD_ROWS = "1.0 -0.1 -0.5 1e-3\n2.0 -0.05 -0.4 1e-3\n3.0 -0.02 -0.3 1e-3\n"


def npz_file(path, **arrays):
    np.savez(path, **arrays)
    return path


def text_file(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def bad_npz(tmp, **change):
    arrays = dict(iom=[1.0, 2.0, 3.0], re=[-0.1, -0.05, -0.02], im=[-0.5, -0.4, -0.3],
                  sigma=[1e-3] * 3)
    arrays.update(change)
    return npz_file(tmp / "d.npz", **{k: v for k, v in arrays.items() if v is not None})


BAD_FILES = [
    ("missing", lambda t: t / "none.txt", "cannot read it: No such file or directory"),
    ("a folder", lambda t: t, "cannot read it: Is a directory"),
    ("binary", lambda t: (t / "b.txt").write_bytes(b"\xff\xfe\x00\x81") and t / "b.txt",
     "cannot read it: not a text file"),
    ("empty", lambda t: text_file(t / "d.txt", "# nothing\n"), "no data rows"),
    ("three columns", lambda t: text_file(t / "d.txt", "1.0 -0.1 -0.5\n"),
     "line 1 has 3 columns; each row holds 4: ωₙ, Re G, Im G, σ"),
    ("five columns", lambda t: text_file(t / "d.txt", GOOD_ROWS + "4 0 0 1 1\n"),
     "line 4 has 5 columns; each row holds 4: ωₙ, Re G, Im G, σ"),
    ("a word", lambda t: text_file(t / "d.txt", "1.0 -0.1 x 1e-3\n"),
     "a row holds something that is not a number"),
    ("NaN", lambda t: text_file(t / "d.txt", GOOD_ROWS.replace("-0.4", "nan")),
     "row 2: Im G = nan is not finite"),
    ("infinite", lambda t: text_file(t / "d.txt", GOOD_ROWS.replace("-0.02", "-inf")),
     "row 3: Re G = -inf is not finite"),
    ("σ zero", lambda t: text_file(t / "d.txt", GOOD_ROWS.replace("-0.3 1e-3", "-0.3 0")),
     "row 3: σ = 0 must be above 0"),
    ("σ negative", lambda t: bad_npz(t, sigma=[1e-3, -1e-3, 1e-3]),
     "row 2: σ = -0.001 must be above 0"),
    ("ωₙ not positive", lambda t: text_file(t / "d.txt", GOOD_ROWS.replace("1.0 -0.1", "0 -0.1")),
     "row 1: ωₙ = 0 must be above 0"),
    ("ωₙ falling", lambda t: bad_npz(t, iom=[1.0, 3.0, 2.0]),
     "row 3: ωₙ = 2 after 3; the frequencies must increase from row to row"),
    ("ωₙ repeated", lambda t: bad_npz(t, iom=[1.0, 1.0, 2.0]),
     "row 2: ωₙ = 1 after 1; the frequencies must increase"),
    ("npz without σ", lambda t: bad_npz(t, sigma=None), "no array sigma (it holds iom, re, im)"),
    ("npz ragged", lambda t: bad_npz(t, im=[-0.5, -0.4]), "iom, re, im, sigma must be of one axis and one length: "
     "iom (3,), re (3,), im (2,), sigma (3,)"),
    ("moments without errors", lambda t: bad_npz(t, expand=[1.0]), "expand without expand_sig"),
    ("moments against errors", lambda t: text_file(
        t / "d.txt", "# expand: 1 0\n# expand_sig: 1e-3\n" + GOOD_ROWS),
     "2 moments in expand but 1 errors in expand_sig"),
    ("moment error zero", lambda t: bad_npz(t, expand=[1.0], expand_sig=[0.0]),
     "expand_sig holds an error that is not above 0"),
    # Six data values and the default 40 poles: any spectrum of them fits.
    ("underdetermined", lambda t: text_file(t / "d.txt", GOOD_ROWS),
     "6 data values (Re and Im at 3 frequencies) are fewer than the fit's 40 poles: the "
     "problem is underdetermined; give more frequencies or fewer --entries"),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in BAD_FILES],
                         ids=[c[0] for c in BAD_FILES])
def test_a_data_file_that_cannot_be_fitted_is_refused_in_one_line(continuation, tmp_path,
                                                                  capsys, monkeypatch, make,
                                                                  message):
    path = make(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    with pytest.raises(SystemExit) as stop:
        continuation.main(["--data", str(path), "--quiet"])
    assert stop.value.code == 2
    captured = capsys.readouterr()
    line, = captured.err.splitlines()
    assert line.startswith(f"continuation.py: error: {path}: {message}")
    assert captured.out == "" and list(work.iterdir()) == []  # before any work


def test_too_few_frequencies_for_the_poles_is_a_usage_error(continuation, capsys):
    with pytest.raises(SystemExit) as stop:
        continuation.parse_args(["--nom", "1"])
    assert stop.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(
        "error: argument --nom: 2 data values (Re and Im at 1 frequencies) are fewer than the "
        "fit's 40 poles: the problem is underdetermined; give more frequencies or fewer "
        "--entries")


def test_as_many_parameters_as_data_values_is_warned_of(continuation, report, tmp_path):
    o = continuation.run(["--steps", "2000", "--nom", "8", "--entries", "10", "--quiet",
                          "--out", str(tmp_path / "f.png")])
    warning = report.underdetermined_warning(o)
    assert warning.startswith("warning: the problem is underdetermined: 10 poles are 20 free "
                              "parameters (a weight and a position each) for N = 16 data values")
    assert warning in report.warnings(o)
    if report.have_matplotlib():
        fig = report.figure(o)
        shown = " ".join(t.get_text() for a in fig.axes for t in a.texts).replace("\n", " ")
        for w in report.warnings(o):
            assert w in shown


def test_sample_data_gives_the_documented_fit_and_writes_the_spectrum(continuation, tmp_path,
                                                                      capsys):
    stem = tmp_path / "spectrum"
    o = continuation.run(["--data", str(SAMPLE), "--quiet", "--spectrum", str(stem),
                          "--out", str(tmp_path / "f.png")])
    text = capsys.readouterr().out
    # The README's numbers for this command with its defaults.
    assert text.startswith("χ² = 94.9 for N = 96 data values: χ²/N = 0.989\n")
    assert "total weight 0.99927, measured 1.00042" in text
    assert not o.problem.truth_known and o.truth_misfit is None
    assert f"spectrum: {stem}.txt and {stem}.npz" in text

    header = [line for line in (tmp_path / "spectrum.txt").read_text(encoding="utf-8")
              .splitlines() if line.startswith("#")]
    assert f"# data: {SAMPLE}" in header and "# fit: 200000 steps, 40 poles, seed 0" in header
    table = np.loadtxt(tmp_path / "spectrum.txt")
    with np.load(tmp_path / "spectrum.npz") as saved:
        np.testing.assert_allclose(saved["omega"], table[:, 0], rtol=1e-9)
        np.testing.assert_allclose(saved["spectrum"], table[:, 1], rtol=1e-9)
        np.testing.assert_allclose(saved["g"].real, table[:, 2], rtol=1e-9)
        np.testing.assert_array_equal(saved["grid_spectrum"], o.result.spectrum)
        g, a = saved["g"], saved["spectrum"]
    # On the real axis, Im G(ω + i0) = −πA(ω); the weight of A is the fit's.
    np.testing.assert_allclose(g.imag, -np.pi * a, rtol=1e-6, atol=1e-9)
    assert np.sum(a) * o.problem.spacing == pytest.approx(o.result.nrm, rel=1e-3)


def test_the_data_file_in_npz_form_gives_the_same_fit(continuation, tmp_path):
    rows = np.loadtxt(SAMPLE)
    moments = [line.split(":")[1].split() for line in SAMPLE.read_text(encoding="utf-8")
               .splitlines() if line.startswith(("# expand", "# expand_sig"))]
    path = npz_file(tmp_path / "d.npz", iom=rows[:, 0], re=rows[:, 1], im=rows[:, 2],
                    sigma=rows[:, 3], expand=np.array(moments[0], float),
                    expand_sig=np.array(moments[1], float))
    common = ["--steps", "4000", "--quiet", "--out", str(tmp_path / "f.png"),
              "--spectrum", str(tmp_path / "s")]
    a = continuation.run(["--data", str(SAMPLE)] + common)
    b = continuation.run(["--data", str(path)] + common)
    assert a.result.spectrum.tobytes() == b.result.spectrum.tobytes()


def test_data_without_moments_are_fitted_by_the_data_alone(continuation, sf, tmp_path):
    rows = np.loadtxt(SAMPLE)
    path = npz_file(tmp_path / "d.npz", iom=rows[:, 0], re=rows[:, 1], im=rows[:, 2],
                    sigma=rows[:, 3])
    o = continuation.run(["--data", str(path), "--steps", "20000", "--quiet", "--out",
                          str(tmp_path / "f.png"), "--spectrum", str(tmp_path / "s")])
    assert o.problem.expand.size == 0 and o.result.chi4 == 0.0
    # The start takes the total weight from the data's tail, G -> total / (iωₙ).
    assert sf.total_weight(o.problem) == pytest.approx(1.0, rel=0.02)
    assert o.result.nrm == pytest.approx(1.0, rel=0.05)


# A child that says "ready" on its first block of steps and is then interrupted.
INTERRUPTED_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import continuation_report
block = continuation_report.Trace.__call__
def ready(self, *args):
    block(self, *args)
    if len(self.steps) == 1:
        print("ready", flush=True)
continuation_report.Trace.__call__ = ready
import continuation
sys.exit(continuation.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_continuation_interrupted_ends_in_one_line(tmp_path, signum, status):
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHILD, str(EXAMPLES), "--steps", "100000000",
         "--out", str(tmp_path / "f.png")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signum)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == status
    assert err == f"continuation.py: interrupted ({signal.Signals(signum).name}); nothing written\n"
    assert out == "" and list(tmp_path.iterdir()) == []


def test_a_fit_at_the_noise_gets_no_warning(report, small_run):
    assert small_run.result.misfit < 1.71
    assert report.limit_warning(small_run) is None


@pytest.mark.parametrize("columns", [40, 80])
def test_progress_bar_fits_the_terminal_and_shows_rate_and_time_left(cli, columns):
    pytest.importorskip("tqdm", reason="tqdm is not installed (the `plot` extra)")
    stream = Terminal()
    bar = cli.progress_bar(200_000, "step", stream=stream, ncols=columns)
    for _ in range(4):
        bar.update(50_000)
        bar.refresh()
    bar.close()
    redraws = [r for r in re.split(r"[\r\n]", stream.getvalue()) if r]
    assert redraws and all(len(r) <= columns for r in redraws)
    if columns == 80:
        assert "200k/200k" in redraws[-1] and "step/s" in redraws[-1]
        assert re.search(r"\[\d\d:\d\d<\d\d:\d\d", redraws[-1])  # elapsed<left


def test_progress_bar_draws_nothing_into_a_file(cli):
    stream = io.StringIO()
    bar = cli.progress_bar(10, "step", stream=stream)
    if bar is not None:
        bar.update(10)
        bar.close()
    assert stream.getvalue() == ""


def test_trace_keeps_the_sample_misfit_of_every_block(report):
    trace = report.Trace(3000, show_bar=False)
    for step, misfit in ((1000, 9.0), (2000, 3.0), (3000, 1.5)):
        trace(step, 3000, misfit)
    assert (trace.steps, trace.misfits) == ([1000, 2000, 3000], [9.0, 3.0, 1.5])


def test_the_tutorial_calls_the_routines_only_through_its_kernels(continuation, sf, small_run,
                                                                  monkeypatch):
    calls = collections.Counter()

    def counted(name):
        routine = getattr(fitkern, name)

        def call(*args):
            calls[name] += 1
            return routine(*args)
        return call

    kernels = types.SimpleNamespace(**{n: counted(n) for n in ("chi2", "matsum", "kramskron")})
    # A call that went to the module rather than through kernels would fail.
    for module in (sf, continuation):
        monkeypatch.setattr(module, "fitkern", None)
    o = continuation.compute(continuation.parse_args(SMALL), kernels)

    want = small_run
    for got, expected in ((o.problem.ifunr, want.problem.ifunr), (o.problem.sqmc, want.problem.sqmc),
                          (o.result.spectrum, want.result.spectrum), (o.g_fit, want.g_fit),
                          (o.g_truth, want.g_truth)):
        assert got.tobytes() == expected.tobytes()
    assert (o.result.chi, o.truth_misfit) == (want.result.chi, want.truth_misfit)
    # The data and one basis function per grid point; the real axis of both spectra.
    assert calls["matsum"] == 1 + o.problem.nal and calls["kramskron"] == 2
    # The true spectrum, the start, every trial in range (each accepted one
    # at least) and the mean spectrum.
    steps = o.args.steps
    assert 3 + o.result.acceptance * steps <= calls["chi2"] <= 3 + steps


def test_misfit_per_data_value_is_the_mean_squared_residual(sf, small_run):
    p, r = small_run.problem, small_run.result
    for spectrum, misfit in ((r.spectrum, r.misfit), (p.spectrum, small_run.truth_misfit)):
        re, im = sf.residuals(p, spectrum)
        assert np.sum(re ** 2 + im ** 2) / p.values == pytest.approx(misfit, rel=1e-9)
    # The true spectrum misfits by its noise alone: about one per value.
    assert 0.5 < small_run.truth_misfit < 1.6


# ---- the figure ---------------------------------------------------------

def test_residual_panel_shows_data_minus_fit_over_the_error(drawn, small_run):
    p = small_run.problem
    gr, gi = fitkern.matsum(0.0, p.iom, p.x, p.dh, small_run.result.spectrum)
    points = {line.get_label(): line.get_xydata() for line in drawn[1]["c"].lines
              if line.get_label() in ("Re", "Im")}
    for part, model, error in (("Re", gr, p.sqmc[:, 2]), ("Im", gi, p.sqmc[:, 3])):
        np.testing.assert_array_equal(points[part][:, 0], p.iom)
        data = p.sqmc[:, 0 if part == "Re" else 1]
        np.testing.assert_allclose(points[part][:, 1], (data - model) / error, rtol=1e-12)


def test_true_and_recovered_spectra_are_drawn_alike(drawn, small_run, sf):
    panels = drawn[1]
    p, width = small_run.problem, small_run.args.resolution
    spectra = {line.get_label(): line.get_ydata() for line in panels["b"].lines}
    np.testing.assert_array_equal(spectra["true"], sf.broaden(p, p.spectrum, width))
    np.testing.assert_array_equal(spectra["recovered"],
                                  sf.broaden(p, small_run.result.spectrum, width))
    real = {line.get_label(): line.get_ydata() for line in panels["d"].lines}
    np.testing.assert_array_equal(real["true"], small_run.g_truth.real)
    np.testing.assert_array_equal(real["recovered"], small_run.g_fit.real)


def test_convergence_panel_shows_the_chain_against_the_summary_and_the_limit(drawn, small_run,
                                                                            sf):
    lines = {line.get_label(): line for line in drawn[1]["f"].lines}
    trace = lines["sample, moments included"]
    np.testing.assert_array_equal(trace.get_xdata(), small_run.trace.steps)
    np.testing.assert_array_equal(trace.get_ydata(), small_run.trace.misfits)
    assert len(small_run.trace.steps) == small_run.args.steps // sf.BLOCK
    for label, level in (("mean spectrum", small_run.result.misfit),
                         ("true spectrum", small_run.truth_misfit),
                         ("noise limit", sf.misfit_limit(small_run.problem.values))):
        assert set(lines[label].get_ydata()) == {level}, label


def test_every_panel_names_its_frequencies_and_units_the_same_way(drawn):
    panels = drawn[1]
    for letter in "ac":
        a = panels[letter]
        assert a.get_xscale() == "log" and a.get_xlabel() == r"$\omega_n$ [$E$]"
        assert r"i\omega_n" in a.get_ylabel()
    for letter in "bd":
        a = panels[letter]
        assert a.get_xlabel() == r"$\omega$ [$E$]" and a.get_ylabel().endswith(r"[$1/E$]")
    assert panels["a"].get_ylabel().endswith(r"[$1/E$]")


def test_figure_has_a_title_and_panels_lettered_in_reading_order(drawn):
    fig, panels = drawn
    assert "recovered from noisy" in fig.get_suptitle()
    rows = [fig.axes[i:i + 2] for i in (0, 2, 4)]
    assert [a.get_title(loc="left")[:3] for row in rows for a in row] == [
        f"({c})" for c in "abcdef"]


def test_notes_say_what_the_eye_cannot_see(drawn, small_run, sf):
    """The error bars of the tutorial's noise are shorter than the markers,
    and the residual panel weighs its outliers against Gaussian noise."""
    notes = {k: " ".join(t.get_text() for t in a.texts) for k, a in drawn[1].items()}
    assert "error bars ±σ = 0.0001:\nhidden by the markers" in notes["a"]
    residuals = np.concatenate(sf.residuals(small_run.problem, small_run.result.spectrum))
    beyond = int(np.count_nonzero(np.abs(residuals) > 3))
    # P(|z| > 3) = 0.0027 for a standard normal z: 0.17 of 64 values.
    assert f"{beyond} of 64 beyond ±3;\nGaussian noise gives 0.17" in notes["c"]
    assert f"{residuals[np.argmax(np.abs(residuals))]:+.1f}" in notes["c"]


def test_legends_keep_off_the_data_and_the_titles(drawn):
    from matplotlib.text import Text

    fig, panels = drawn
    assert sum(a.get_legend() is not None for a in fig.axes) == 5
    for letter, a in panels.items():
        legend = a.get_legend()
        if legend is None:
            continue
        name = a.get_title(loc="left")
        title, = (t for t in a.get_children() if isinstance(t, Text) and t.get_text() == name)
        box = legend.get_window_extent()
        assert not box.overlaps(title.get_window_extent()), name
        if letter != "f":  # (f) keeps its legend inside, above the chain's end
            assert not box.overlaps(a.get_window_extent()), name


def test_figure_states_the_runs_settings_and_misfit(drawn, small_run):
    text = "\n".join(t.get_text() for a in drawn[0].axes for t in a.texts)
    a, r = small_run.args, small_run.result
    for shown in (f"noise σ = {a.noise:g}", f"seed {a.seed}", f"{a.steps} steps",
                  f"{a.entries} poles", f"{a.nom} frequencies",
                  f"fit {r.misfit:.3f}", f"true spectrum {small_run.truth_misfit:.3f}"):
        assert shown in text


def test_problem_holds_what_chi2_expects(sf):
    p = sf.make_problem(nom=8, grid=(-2.0, 2.0, 21), seed=3)
    assert p.sqmc.shape == (8, 4) and p.ifunr.shape == p.ifuni.shape == (21, 8)
    assert p.ders.shape == (21, 3)
    for a in (p.sqmc, p.ifunr, p.ifuni, p.ders):
        assert a.dtype == np.float64 and a.flags.f_contiguous
    # The true spectrum as entries, one per grid point, reproduces the noiseless data.
    gr, gi = fitkern.matsum(0.0, p.iom, p.x, p.dh, p.spectrum)
    w = p.spectrum * p.dh
    np.testing.assert_allclose(p.ifunr.T @ w, gr, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(p.ifuni.T @ w, gi, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(w @ p.ders, [1.0, np.sum(w * p.x), np.sum(w * p.x ** 2)])


def test_fit_is_deterministic_for_a_seed(sf):
    p = sf.make_problem(nom=16, seed=1)
    a, b, c = (sf.fit(p, steps=4000, entries=10, seed=s) for s in (5, 5, 6))
    assert np.array_equal(a.spectrum, b.spectrum) and a.chi == b.chi
    assert not np.array_equal(a.spectrum, c.spectrum)


@pytest.mark.parametrize("column", [2, 3])
@pytest.mark.parametrize("bad", [np.nan, 0.0, -1e-4])
def test_fit_refuses_error_bars_that_are_not_positive(sf, column, bad):
    p = sf.make_problem(nom=8, seed=0)
    p.sqmc[5, column] = bad
    with pytest.raises(ValueError, match="error bar"):
        sf.fit(p, steps=2000)


@pytest.mark.parametrize("options, message", [
    (dict(steps=1999), "steps must be at least 2000"),
    # One entry has no partner to exchange weight with.
    (dict(entries=1), "entries must be at least 2"),
    (dict(entries=0), "entries must be at least 2"),
    # Annealing through every block would leave no sample to average.
    (dict(anneal=1.0), "anneal must leave steps for sampling"),
    (dict(anneal=-0.1), "anneal must leave steps for sampling"),
])
def test_fit_refuses_settings_it_cannot_run(sf, options, message):
    p = sf.make_problem(nom=8, seed=0)
    with pytest.raises(ValueError, match=message):
        sf.fit(p, **{"steps": 2000, **options})


@pytest.mark.parametrize("n", [2, 3, 40])
def test_an_exchange_partner_is_another_entry_each_as_often(sf, n):
    draws = (np.arange(1000 * (n - 1)) + 0.5) / (1000 * (n - 1))
    for a in range(n):
        partners = np.array([sf.partner_of(u, a, n) for u in draws])
        assert not np.any(partners == a)
        assert np.array_equal(np.bincount(partners, minlength=n),
                              np.where(np.arange(n) == a, 0, 1000))


# ---- the compiled loop ----------------------------------------------------

@pytest.fixture(scope="module")
def compiled():
    pytest.importorskip("numba", reason="numba is not installed (the `numba` extra; numba "
                                        "releases support NumPy only up to a version cap)")
    return example("cpointer_numba")


def test_kernel_address_is_the_routines_own(compiled):
    addresses = {compiled.kernel_address(r) for r in (fitkern.chi2, fitkern.matsum,
                                                      fitkern.kramskron)}
    assert len(addresses) == 3 and 0 not in addresses


def test_compiled_chi2_returns_what_fitkern_chi2_returns(compiled, sf, rng):
    p = sf.make_problem(nom=24, seed=2)
    tables = p.tables()
    for n in (1, 7, 40):
        w = rng.random(n)
        idx = rng.uniform(1.0, p.nal + 1.0, n)
        assert compiled.compiled_chi2(w, idx, tables) == fitkern.chi2(w, idx, *tables)


def test_compiled_fit_equals_interpreted_fit(compiled, sf):
    p = sf.make_problem(nom=16, seed=4)
    a = sf.fit(p, steps=6000, entries=12, seed=9)
    b = compiled.compiled_fit(p, steps=6000, entries=12, seed=9)
    assert compiled.same(a, b)


# ---- the compiled loop on many threads ------------------------------------

@pytest.fixture(scope="module")
def parallel(compiled):
    return example("parallel_numba")


@pytest.fixture
def threads(parallel):
    """numba's threads: three where numba may start as many; restored after."""
    import numba

    before = numba.get_num_threads()
    numba.set_num_threads(min(3, numba.config.NUMBA_NUM_THREADS))
    yield numba.get_num_threads()
    numba.set_num_threads(before)


def parallel_loops(dispatcher):
    """How many parallel loops numba made of each compiled version of a function."""
    return {len(dispatcher.get_metadata(sig)["parfors"]) for sig in dispatcher.signatures}


def test_walkers_each_give_the_fit_run_alone(parallel, sf, threads):
    p = sf.make_problem(nom=16, seed=4)
    seeds = [(9, k) for k in range(4)]
    together = parallel.fit_walkers(p, seeds, steps=4000, entries=8)
    for seed, walker in zip(seeds, together):
        assert parallel.same(walker, sf.fit(p, steps=4000, entries=8, seed=seed))
    assert len({w.chi for w in together}) == len(seeds)  # four fits, not one four times
    assert parallel_loops(parallel.sweep_walkers) == {1}


@pytest.mark.parametrize("seeds, options, message", [
    # Every walker refuses before its first block.
    ([1, 2, 3], dict(entries=1), "entries must be at least 2"),
    # One walker fails while the others wait for its first block.
    ([1, -1, 3], {}, "expected non-negative integer"),
])
def test_a_failing_walker_stops_the_others_with_its_exception(parallel, sf, threads, seeds,
                                                             options, message):
    p = sf.make_problem(nom=8, seed=0)
    with pytest.raises(ValueError, match=message):
        parallel.fit_walkers(p, seeds, steps=2000, **options)


@pytest.mark.parametrize("nom, nx, blocks", [
    (1, 1, 1),
    (7, 5, 3),  # fewer frequencies than a vector: one block
    (100, 37, 8),
    (1001, 64, 16),  # a last block of one frequency
    (64, 200, 100),  # more blocks asked than vectors of frequencies
])
@pytest.mark.parametrize("routine", ["matsum", "kramskron"])
def test_block_split_is_the_one_call_bit_for_bit(parallel, threads, rng, routine, nom, nx,
                                                 blocks):
    from calls import random_call

    args = random_call(routine, rng, nom=nom, nx=nx)
    # A frequency on a grid point: an infinite or NaN term, split like the others.
    frequency, grid = ("iom", "x0") if routine == "matsum" else ("om", "x0")
    args[frequency][-1] = args[grid][0] + (args["en"] if routine == "kramskron" else 0.0)
    split = {"matsum": parallel.matsum_split, "kramskron": parallel.kramskron_split}[routine]
    want = getattr(fitkern, routine)(**args)
    got = split(**args, blocks=blocks)
    assert [np.asarray(g).tobytes() for g in np.atleast_2d(got)] == \
        [np.asarray(w).tobytes() for w in np.atleast_2d(want)]
    assert parallel_loops(parallel.matsum_blocks if routine == "matsum" else
                          parallel.kramskron_blocks) == {1}


@pytest.mark.parametrize("n, blocks, sizes", [
    (4000, 32, [128] * 31 + [32]),
    (4000, 4, [1000] * 4),
    (1001, 16, [64] * 15 + [41]),
    (100, 64, [8] * 12 + [4]),  # no block shorter than a vector but the last
    (5, 3, [5]),
    (0, 4, []),
])
def test_blocks_are_contiguous_and_whole_vectors_but_the_last(parallel, n, blocks, sizes):
    bounds = parallel.block_bounds(n, blocks)
    assert bounds.dtype == np.int32 and bounds[0] == 0 and bounds[-1] == n
    assert np.diff(bounds).tolist() == sizes


@pytest.mark.parametrize("call, message", [
    (lambda p: p.matsum_split(0.0, [1.0], [1.0, 2.0], [1.0], [1.0, 2.0]),
     "dh and wb must have the length of x0"),
    (lambda p: p.kramskron_split([1.0], [1.0], [], [], [], 0.0), "the grid x0 is empty"),
    (lambda p: p.kramskron_split([1.0, 2.0], [1.0], [1.0], [1.0], [1.0], 0.0),
     "f0 must have the length of om"),
    (lambda p: p.matsum_split(0.0, [[1.0]], [1.0], [1.0], [1.0]), "one axis"),
])
def test_block_split_refuses_what_the_kernels_cannot_take(parallel, call, message):
    with pytest.raises(ValueError, match=message):
        call(parallel)


def test_many_models_are_the_calls_one_by_one(parallel, threads, rng):
    from calls import random_call

    args = random_call("chi2", rng, nom=40, nal=30, nds=3, nvary=0, nfix=5)
    tables = tuple(args[name] for name in ("gwfix", "fixed", "sqmc", "ifunr", "ifuni", "ders",
                                           "expand", "expand_sig"))
    gweigh = rng.normal(size=(7, 12))
    vary = rng.uniform(1.0, 31.0, size=(7, 12))
    got = parallel.chi2_models(gweigh, vary, tables)
    want = [fitkern.chi2(g, v, *tables) for g, v in zip(gweigh, vary)]
    assert [tuple(row) for row in got] == want
    assert parallel_loops(parallel.chi2_models) == {1}


def test_the_parallel_script_finds_the_serial_results(parallel, threads, capsys):
    # Fits of 4000 steps stay far above the noise: both walkers are named.
    assert parallel.main(["--walkers", "2", "--steps", "4000", "--entries", "8",
                          "--models", "50", "--nom", "300", "--threads", str(threads)]) == 0
    captured = capsys.readouterr()
    text = captured.out
    patterns = [line for line in text.splitlines() if line.endswith("identical")]
    assert [line.split()[0] for line in patterns] == ["2", "chi2", "matsum", "kramskron"]
    assert "DIFFERENT" not in text
    assert "2 walkers of 4000 steps" in text and f", {threads} thread" in text
    assert "chi2 of 50 trial models of 8 poles" in text
    misfits = [float(m) for m in re.findall(r"walker \d: misfit (\S+)", text)]
    assert len(misfits) == 2 and min(misfits) > 1.5
    warning = captured.err.splitlines()
    assert warning[0].startswith("warning: 2 of 2 walkers misfit the data by more than their "
                                 "noise (misfit per data value above 1.50)")
    assert warning[1] == ("    walker (misfit) " + ", ".join(
        f"{k} ({m:.2f})" for k, m in enumerate(misfits)) + "; more --steps or --entries bring "
        "them down")


@pytest.mark.parametrize("when", [1, 2], ids=["first block", "a later block"])
def test_a_failing_sweep_ends_every_walker_with_its_exception(parallel, sf, threads,
                                                             monkeypatch, when):
    swept = parallel.sweep_walkers
    calls = []

    def sweep(*args):
        calls.append(1)
        if len(calls) == when:
            raise RuntimeError("the sweep failed")
        swept(*args)

    monkeypatch.setattr(parallel, "sweep_walkers", sweep)
    with pytest.raises(RuntimeError, match="the sweep failed"):
        parallel.fit_walkers(sf.make_problem(nom=8, seed=0), [1, 2, 3], steps=4000)
    walkers = [t for t in threading.enumerate() if t.name.startswith("walker ")]
    for walker in walkers:
        walker.join(timeout=60)
    assert not any(w.is_alive() for w in walkers)


# A child running the parallel script whose lockstep run of three walkers,
# at its first block, says "ready" and then, by mode: the sweep raises; the
# sweep waits (the calling thread sweeping when the signal comes); or walker
# 1 never returns (the calling thread waiting for it at the barrier).
PARALLEL_CHILD = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import parallel_numba as pn
mode = sys.argv[2]
swept, sweeper = pn.sweep_walkers, pn.Lockstep.sweeper
def sweep(chains, target, costs, *rest):
    if costs.size == 3 and mode != "stuck walker":
        print("ready", flush=True)
        if mode == "sweep raises":
            raise RuntimeError("the sweep failed\\nwith a second line")
        threading.Event().wait()
    swept(chains, target, costs, *rest)
def stuck(self, k):
    own = sweeper(self, k)
    if len(self.blocks) < 3 or k != 1 or mode != "stuck walker":
        return own
    def never(*args):
        print("ready", flush=True)
        threading.Event().wait()
    return never
pn.sweep_walkers, pn.Lockstep.sweeper = sweep, stuck
sys.exit(pn.main(sys.argv[3:]))
"""


@pytest.mark.parametrize("mode, signum, status, line", [
    ("sweep raises", None, 1, "failed: RuntimeError: the sweep failed"),
    ("sweeping", signal.SIGINT, 130, "interrupted (SIGINT)"),
    ("sweeping", signal.SIGTERM, 143, "interrupted (SIGTERM)"),
    ("stuck walker", signal.SIGINT, 130, "interrupted (SIGINT)"),
], ids=["sweep raises", "SIGINT in the sweep", "SIGTERM in the sweep",
        "SIGINT at the barrier"])
def test_the_parallel_script_ends_every_walker_in_one_line(parallel, mode, signum, status,
                                                           line):
    env = dict(os.environ, NUMBA_NUM_THREADS="2")
    child = subprocess.Popen(
        [sys.executable, "-c", PARALLEL_CHILD, str(EXAMPLES), mode, "--walkers", "3",
         "--steps", "2000", "--entries", "4", "--models", "4", "--nom", "8"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # Compiling takes a while on a busy machine; a child that never gets
    # ready is killed rather than waited for.
    watchdog = threading.Timer(600, child.kill)
    watchdog.start()
    try:
        assert "ready\n" in iter(child.stdout.readline, ""), child.stderr.read()
        watchdog.cancel()
        if signum is not None:
            child.send_signal(signum)
        # What the child does once ready takes no time: a wait this long is a hang.
        out, err = child.communicate(timeout=60)
    finally:
        watchdog.cancel()
        child.kill()
    assert (child.returncode, err) == (status, f"parallel_numba.py: {line}\n")
    assert "Traceback" not in out


# ---- types --------------------------------------------------------------

# ---- the reference manual -----------------------------------------------

def manual_blocks(kind):
    text = (ROOT / "docs" / "reference.md").read_text()
    return re.findall(rf"^```{kind}\n(.*?)^```$", text, re.M | re.S)


def test_reference_manual_sessions_print_what_they_show():
    import doctest

    from calls import ROUTINES

    blocks = manual_blocks("pycon")
    assert len(blocks) == len(ROUTINES)  # one in each routine's section
    # The blocks read as one session: the first imports what the others use.
    session = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, "reference.md",
                                                   None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(session)
    result = runner.summarize(verbose=False)
    assert result.failed == 0 and result.attempted == len(session.examples)


def test_reference_manual_code_runs(capfd):
    blocks = manual_blocks("python")
    assert len(blocks) == 2
    namespace = {"fitkern": fitkern}
    for block in blocks:
        exec(compile(block, "reference.md", "exec"), namespace)
    exported = ctypes.cast(ctypes.CDLL(fitkern.__file__).chi2_, ctypes.c_void_p).value
    assert namespace["chi2_address"] == exported
    assert "0-th dimension must be fixed to 2 but got 3" in capfd.readouterr().err
