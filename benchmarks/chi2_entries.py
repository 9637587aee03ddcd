"""chi2 with E entries against the same tables with 4E entries, in the same
interleaved rounds: a call with fewer entries should never cost more.

    python benchmarks/chi2_entries.py [--quick] [--out DIR]
"""
import sys

import chi2
from harness import suite, timing

NAME = "chi2_entries"
NATIVE_ROUTINES = ()
# (nom, nal, E): the sizes where fewer entries once cost more.
CASES = [(512, 8000, 1000), (512, 1000, 100), (512, 1000, 400), (64, 8000, 1000)]


def measure(ctx):
    out = []
    for nom, nal, few in CASES:
        tables = chi2.inputs(nom, nal, 4 * few, ctx.rng())
        # The same tables for both calls; the E entries are the first of
        # the 4E in each list.
        varied = few // 2
        fewer = (tables[0][:varied], tables[1][:varied], tables[2][:few - varied],
                 tables[3][:few - varied]) + tables[4:]
        seconds = timing.interleaved({"E": (ctx.module.chi2, fewer),
                                      "4E": (ctx.module.chi2, tables)}, ctx.rounds)
        out.append({"nom": nom, "nal": nal, "entries": few,
                    "E": timing.spread(seconds["E"]), "4E": timing.spread(seconds["4E"]),
                    "x_4E": timing.ratio(seconds["E"], seconds["4E"])})
    return out


def summarise(out, native):
    return {f"chi2 nom={r['nom']} nal={r['nal']}, {r['entries']} entries against "
            f"{4 * r['entries']}": {"x_4E": r["x_4E"]} for r in out}


def lines(out):
    rows = ["chi2, E entries against 4E on the same tables (time ratio, median [quartiles]):"]
    for r in out:
        x = r["x_4E"]
        rows.append(f"  {r['nom']:4d} x {r['nal']:5d}, E = {r['entries']:5d}: "
                    f"{r['E']['median'] * 1e6:9.1f} us against {r['4E']['median'] * 1e6:9.1f} us,"
                    f" {x['median']:.2f}x [{x['q1']:.2f}-{x['q3']:.2f}]")
    return rows


if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
