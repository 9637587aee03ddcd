"""The cost of a call: each routine on the smallest arrays it accepts,
against a pure-Python function of as many arguments.

    python benchmarks/overhead.py [--quick] [--out DIR]
"""
import sys

import numpy as np

from harness import report, suite, timing

NAME = "overhead"
NATIVE_ROUTINES = ()


def py5(a, b, c, d, e):
    return None


def py6(a, b, c, d, e, f):
    return None


def py10(a, b, c, d, e, f, g, h, i, j):
    return None


def calls(module):
    one, empty = np.zeros(1), np.zeros(0)
    return {
        "matsum": (module.matsum, (0.0, one, one, one, one), py5),
        "kramskron": (module.kramskron, (one, one, one, one, one, 0.0), py6),
        "chi2": (module.chi2, (empty, empty, empty, empty, np.zeros((0, 4)), np.zeros((1, 0)),
                               np.zeros((1, 0)), np.zeros((1, 0)), empty, empty), py10),
    }


def measure(ctx):
    out = {}
    for name, (fk, args, py) in calls(ctx.module).items():
        seconds = timing.interleaved({"fitkern": (fk, args), "python": (py, args)}, ctx.rounds)
        out[name] = {who: {"rounds_s": s, "time": timing.spread(s)} for who, s in seconds.items()}
        out[name]["x_python_call"] = timing.ratio(seconds["fitkern"], seconds["python"])
    return out


def summarise(out, native):
    return {f"{name} zero-work call": {"x_python_call": o["x_python_call"]}
            for name, o in out.items()}


def lines(out):
    rows = ["zero-work call overhead:"]
    for name, o in out.items():
        fk, py, x = o["fitkern"]["time"], o["python"]["time"], o["x_python_call"]
        rows.append(f"  {name:10s} {fk['median'] * 1e9:7.0f} ns {report.fmt_spread(fk):>4s}"
                    f" vs pure-Python {py['median'] * 1e9:5.0f} ns {report.fmt_spread(py):>4s}:"
                    f" {x['median']:.2f}x [{x['q1']:.2f}-{x['q3']:.2f}]")
    return rows


if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
