"""Benchmark suite: fitkern against the peers a user would pick instead, the
CPU's division limit, and the call overhead.

    python benchmarks/run.py [--quick] [--out DIR] [--no-native]

Runs every section (matsum.py, kramskron.py, chi2.py, overhead.py, each also
runnable alone), prints a table, writes DIR/results.json (default
benchmarks/results) and, where matplotlib is installed, DIR/throughput.png.
Every contender of a case is timed in the same interleaved rounds, and the
figures are medians with their spread. The per-target kernel times and the
division probe come from a small compiled program that the harness builds
with CMake (skipped, with a note, when CMake or a compiler is missing).
Nothing here is a test: the figures are reported, never asserted.
"""
import sys

import chi2
import kramskron
import matsum
import overhead
from harness import report, suite

KERNELS = (matsum, kramskron, chi2)


def main(argv=None):
    opts = suite.options(" ".join(__doc__.split("\n\n")[0].split()), argv)
    ctx, results = suite.start(opts, [k.NAME for k in KERNELS])
    summary = {}
    for section in KERNELS + (overhead,):
        results[section.NAME] = section.measure(ctx)
        summary.update(section.summarise(results[section.NAME], results["native"]))
    results["summary"] = summary
    table = report.peer_lines([r for k in KERNELS for r in results[k.NAME]])
    if results["native"]:
        table += [""] + report.native_table(results["native"])
    table += [""] + overhead.lines(results["overhead"])
    suite.finish(ctx, results, table, opts.out / "results.json", opts.out / "throughput.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
