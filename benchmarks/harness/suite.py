"""What a benchmark run shares (settings, peers, the compiled part's figures)
and the command line of every runnable file here."""
import argparse
import functools
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import blas, machine, native, report, timing

RESULTS = Path(__file__).resolve().parents[1] / "results"
SEED = 2026


@dataclass
class Context:
    rounds: timing.Rounds
    module: object  # the fitkern module under test
    quick: bool = False  # --quick: sections that set their own lengths shorten them
    notes: dict = field(default_factory=dict)
    blas_limit: object = None  # held for the whole run
    opts: object = None  # the command line's options

    def rng(self):
        # Each section starts from the same seed, so that a file run alone
        # times the same arguments as the whole suite.
        return np.random.default_rng(SEED)

    @functools.cached_property
    def numba_fns(self):
        import peers
        fns, self.notes["numba"] = peers.numba_peers()
        return fns

    def peers_of(self, routine):
        """The NumPy peers of a routine, and its numba loop where numba runs."""
        import peers
        candidates = dict(peers.NUMPY_PEERS[routine])
        if self.numba_fns:
            candidates["numba loops"] = self.numba_fns[routine]
        return candidates


def options(description, argv=None, extra=None):
    """The command line shared by every runnable file here; extra(parser),
    when given, adds a file's own options or changes defaults."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true",
                        help="fewer and shorter rounds, for a first look")
    parser.add_argument("--out", type=Path, default=RESULTS,
                        help="folder for the JSON and the plot (default benchmarks/results)")
    parser.add_argument("--no-native", action="store_true",
                        help="skip building and running the compiled part")
    parser.add_argument("--blas-threads", choices=blas.CHOICES, default="one",
                        help="threads of the BLAS under NumPy's peers (default %(default)s)")
    if extra:
        extra(parser)
    return parser.parse_args(argv)


def start(opts, routines):
    """The context and the opening of the results: machine, settings, and
    the compiled part's figures for the given routines (none when empty)."""
    import fitkern
    rounds = timing.QUICK if opts.quick else timing.FULL
    if not routines:
        figures, note = None, None
    elif opts.no_native:
        figures, note = None, "skipped (--no-native)"
    else:
        figures, note = native.figures(opts.quick, routines)
    limit, blas_note = blas.limit(opts.blas_threads)
    limit.__enter__()
    results = {"fitkern": fitkern.__version__,
               "machine": machine.describe() | blas_note | {"blas": blas.describe()},
               "rounds": {"count": rounds.count, "min_batch": rounds.min_batch},
               "native": figures, "native_note": note}
    return Context(rounds=rounds, module=fitkern, quick=opts.quick, blas_limit=limit,
                   opts=opts), results


def finish(ctx, results, table, json_path, png_path):
    """Prints what a run found and writes its JSON and, with matsum or
    kramskron among the results, its plot."""
    results["machine"].update(ctx.notes)
    for line in report.header(results) + [""] + table + [""] + report.summary(results["summary"]):
        print(line)
    print()
    if "numba" in ctx.notes:
        print(f"numba: {ctx.notes['numba']}")
    print(report.SPREAD_NOTE)
    report.write_json(results, json_path)
    print(f"wrote {json_path}")
    if report.plot(results, png_path):
        print(f"wrote {png_path}")
    elif results.get("matsum") or results.get("kramskron"):
        print("matplotlib not installed: no plot")
    ctx.blas_limit.__exit__(None, None, None)


def run_alone(section, argv=None):
    """`python benchmarks/NAME.py`: one section, its table and summary,
    written to NAME.json (and NAME.png for matsum or kramskron)."""
    opts = options(getattr(section, "DESCRIPTION",
                           f"{section.NAME} benchmark alone (benchmarks/run.py runs them all)"),
                   argv, getattr(section, "add_options", None))
    ctx, results = start(opts, section.NATIVE_ROUTINES)
    results[section.NAME] = section.measure(ctx)
    results["summary"] = section.summarise(results[section.NAME], results["native"])
    table = section.lines(results[section.NAME])
    if results["native"]:
        table += [""] + report.native_table(results["native"])
    finish(ctx, results, table, opts.out / f"{section.NAME}.json", opts.out / f"{section.NAME}.png")
    return 0
