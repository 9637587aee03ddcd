"""The tutorial end to end: examples/continuation.py's work (the data, the
fit, the real axis) with fitkern's routines, against the same work with
NumPy forms of the three routines in their place.

    python benchmarks/end_to_end.py [--quick] [--out DIR] [--blas-threads one|all]

Each contender runs continuation.compute with the example's default
settings (200 000 steps; --quick runs a tenth of them, the same work per
step) and a set of routines: fitkern's, or one family of the NumPy forms of
peers.py for all three. The runs are timed whole, in interleaved rounds.
Before that, each NumPy run is checked against fitkern's, and the verdict
reported: the chains must score the same trials alike, and the misfit must
agree to rounding.
"""
import sys
import types
from pathlib import Path

import numpy as np

import peers
from harness import compare, suite, timing

NAME = "end_to_end"
NATIVE_ROUTINES = ()
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
ROUTINES = ("chi2", "matsum", "kramskron")
QUICK_SHARE = 10  # --quick runs this fraction of the example's steps
# Whole runs last seconds each: fewer rounds than the per-call sections.
ROUNDS = timing.Rounds(count=7, min_batch=0.0)
QUICK_ROUNDS = timing.Rounds(count=3, min_batch=0.0)
# A trial's chi from a NumPy form may differ from fitkern's in the last bits;
# beyond this relative difference the two chains have parted.
SAME_TRIAL = 1e-9
SAME_MISFIT = 1e-9


def example():
    """The tutorial's module, imported from the examples folder."""
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    import continuation
    return continuation


def contenders(module):
    """fitkern's routines, and each family of NumPy forms standing in for all three."""
    sets = {"fitkern": module}
    for family in peers.NUMPY_PEERS["chi2"]:
        sets[family] = types.SimpleNamespace(**{r: peers.NUMPY_PEERS[r][family] for r in ROUTINES})
    return sets


def recording(kernels):
    """kernels with chi2 wrapped to keep the chi of every call, and that list."""
    chis = []

    def chi2(*args):
        out = kernels.chi2(*args)
        chis.append(out[0])
        return out

    return types.SimpleNamespace(chi2=chi2, matsum=kernels.matsum,
                                 kramskron=kernels.kramskron), chis


def parted_at(got, want):
    """Index of the first chi2 call whose chi differs beyond rounding, or
    None when every call agrees and there are as many."""
    n = min(len(got), len(want))
    a, b = np.asarray(got[:n]), np.asarray(want[:n])
    off = np.flatnonzero(np.abs(a - b) > SAME_TRIAL * np.abs(b))
    if off.size:
        return int(off[0])
    return None if len(got) == len(want) else n


def outputs(run):
    r = run.result
    return (run.problem.ifunr, run.problem.ifuni, r.spectrum, np.array([r.chi, r.nrm, r.chi4]),
            run.g_truth, run.g_fit)


def verdict(got, got_chis, want, want_chis):
    """How a NumPy run agrees with fitkern's: the chain, the misfit, the bits."""
    parted = parted_at(got_chis, want_chis)
    misfit_off = abs(got.result.misfit - want.result.misfit) / want.result.misfit
    return {"chi2_calls": len(got_chis), "chi2_calls_fitkern": len(want_chis),
            "parted_at_call": parted, "misfit": got.result.misfit,
            "misfit_fitkern": want.result.misfit, "misfit_relative_difference": misfit_off,
            "agrees": parted is None and misfit_off <= SAME_MISFIT,
            "bitwise": all(np.asarray(g).tobytes() == np.asarray(w).tobytes()
                           for g, w in zip(outputs(got), outputs(want)))}


def measure(ctx):
    continuation = example()
    default_steps = continuation.parse_args([]).steps
    steps = default_steps // QUICK_SHARE if ctx.quick else default_steps
    rounds = QUICK_ROUNDS if ctx.quick else ROUNDS
    args = continuation.parse_args(["--quiet", "--steps", str(steps)])
    sets = contenders(ctx.module)

    checked = {}
    for name, kernels in sets.items():
        wrapped, chis = recording(kernels)
        checked[name] = (continuation.compute(args, wrapped), chis)
    want, want_chis = checked["fitkern"]
    verdicts = {name: verdict(*checked[name], want, want_chis) for name in sets if name != "fitkern"}

    seconds = timing.interleaved({name: (continuation.compute, (args, kernels))
                                  for name, kernels in sets.items()}, rounds)
    own = seconds["fitkern"]
    return [{"routine": NAME, "size": f"{steps} steps", "steps": steps,
             "default_steps": default_steps, "rounds": rounds.count,
             "settings": {k: getattr(args, k) for k in ("noise", "seed", "entries", "nom")},
             "fitkern": {"rounds_s": own, "time": timing.spread(own)},
             "peers": {name: compare.entry(seconds[name], own) | verdicts[name]
                       for name in sets if name != "fitkern"}}]


def summarise(rows, native):
    out = {}
    for r in rows:
        entry = {f"x_{name.replace(' ', '_')}": p["x_fitkern"] for name, p in r["peers"].items()}
        entry["x_best_numpy"] = compare.best_peer_ratio(r)
        out[f"end_to_end {r['steps']} steps"] = entry
    return out


def seconds(s):
    """A run's median time and its quartiles."""
    return f"{s['median']:7.3f} s [{s['q1']:.3f}-{s['q3']:.3f}]"


def lines(rows):
    out = []
    for r in rows:
        t = r["fitkern"]["time"]
        out.append(f"the tutorial end to end (examples/continuation.py: data, fit, real axis), "
                   f"{r['steps']} steps;")
        out.append(f"wall time per run, median [quartiles] of {r['rounds']} interleaved rounds:")
        out.append(f"  {'fitkern':14s} {seconds(t)}")
        for name, p in r["peers"].items():
            x = p["x_fitkern"]
            out.append(f"  {name:14s} {seconds(p['time'])}  {x['median']:.2f}x fitkern's "
                       f"[{x['q1']:.2f}-{x['q3']:.2f}]")
        out.append("  agreement with fitkern's run:")
        for name, p in r["peers"].items():
            if p["parted_at_call"] is None:
                chain = f"every one of {p['chi2_calls']} chi2 calls scores alike"
            else:
                chain = (f"chains part at chi2 call {p['parted_at_call']} of "
                         f"{p['chi2_calls_fitkern']}")
            bits = ", results bit-identical" if p["bitwise"] else ""
            out.append(f"  {name:14s} {chain}; misfit {p['misfit']:.12g} against "
                       f"{p['misfit_fitkern']:.12g} (relative {p['misfit_relative_difference']:.1e})"
                       f"{bits}{'' if p['agrees'] else '  DISAGREES'}")
    return out


if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
