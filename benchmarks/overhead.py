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


def zero_work_args():
    """Per routine, the arguments of a call that leaves its kernel nothing to do."""
    one, empty = np.zeros(1), np.zeros(0)
    return {
        "matsum": (0.0, one, one, one, one),
        "kramskron": (one, one, one, one, one, 0.0),
        "chi2": (empty, empty, empty, empty, np.zeros((0, 4)), np.zeros((1, 0)),
                 np.zeros((1, 0)), np.zeros((1, 0)), empty, empty),
    }


PEERS = {"matsum": py5, "kramskron": py6, "chi2": py10}


def calls(module):
    return {name: (getattr(module, name), args, PEERS[name])
            for name, args in zero_work_args().items()}


def through_lambda(fn, args):
    """A lambda that calls fn with args written out, as code calls a routine:
    no starred call, so no argument tuple is built on the way."""
    names = ", ".join(f"a{k}" for k in range(len(args)))
    scope = {"fn": fn, **{f"a{k}": a for k, a in enumerate(args)}}
    return eval(f"lambda: fn({names})", scope)  # noqa: S307 - built from names above


def measure(ctx):
    out = {}
    for name, (fk, args, py) in calls(ctx.module).items():
        seconds = timing.interleaved({
            "fitkern": (fk, args), "python": (py, args),
            "fitkern via lambda": (through_lambda(fk, args), ()),
            "python via lambda": (through_lambda(py, args), ()),
        }, ctx.rounds)
        out[name] = {who: {"rounds_s": s, "time": timing.spread(s)} for who, s in seconds.items()}
        out[name]["x_python_call"] = timing.ratio(seconds["fitkern"], seconds["python"])
        out[name]["x_python_call_via_lambda"] = timing.ratio(seconds["fitkern via lambda"],
                                                             seconds["python via lambda"])
    return out


def summarise(out, native):
    return {f"{name} zero-work call": {key: o[key] for key in
                                       ("x_python_call", "x_python_call_via_lambda")}
            for name, o in out.items()}


def lines(out):
    rows = ["zero-work call overhead:"]
    for name, o in out.items():
        fk, py, x = o["fitkern"]["time"], o["python"]["time"], o["x_python_call"]
        rows.append(f"  {name:10s} {fk['median'] * 1e9:7.0f} ns {report.fmt_spread(fk):>4s}"
                    f" vs pure-Python {py['median'] * 1e9:5.0f} ns {report.fmt_spread(py):>4s}:"
                    f" {x['median']:.2f}x [{x['q1']:.2f}-{x['q3']:.2f}]")
        lam = o["x_python_call_via_lambda"]
        rows.append(f"  {'':10s} called through a lambda: {lam['median']:.2f}x "
                    f"[{lam['q1']:.2f}-{lam['q3']:.2f}]")
    return rows


if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
