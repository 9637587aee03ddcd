"""Benchmark suite: fitkern against the peers a user would pick instead, the
CPU's division limit, the call overhead, and the tutorial's whole run.

    python benchmarks/run.py [--quick] [--out DIR] [--no-native] [--blas-threads one|all]

Runs every section (matsum.py, kramskron.py, chi2.py, chi2_entries.py,
overhead.py, end_to_end.py, each also runnable alone), prints a table, writes
DIR/results.json (default benchmarks/results) and, where matplotlib is
installed, DIR/throughput.png.
Every contender of a case is timed in the same interleaved rounds, and the
figures are medians with their spread. The per-target kernel times and the
division probe come from a small compiled program that the harness builds
with CMake (skipped, with a note, when CMake or a compiler is missing).
NumPy's peers run on one BLAS thread; with --blas-threads all, on as many
as the BLAS takes by itself, in a run of its own (a spinning BLAS slows what
shares its process). Without that option, run.py makes that second run too,
in a child process, and writes it to DIR/all-blas-threads/.
Nothing here is a test: the figures are reported, never asserted.
"""
import subprocess
import sys
from pathlib import Path

import chi2
import chi2_entries
import end_to_end
import kramskron
import matsum
import overhead
from harness import report, suite

KERNELS = (matsum, kramskron, chi2)


def main(argv=None):
    opts = suite.options(" ".join(__doc__.split("\n\n")[0].split()), argv)
    ctx, results = suite.start(opts, [k.NAME for k in KERNELS])
    summary = {}
    for section in KERNELS + (chi2_entries, overhead, end_to_end):
        results[section.NAME] = section.measure(ctx)
        summary.update(section.summarise(results[section.NAME], results["native"]))
    results["summary"] = summary
    table = report.peer_lines([r for k in KERNELS for r in results[k.NAME]])
    if results["native"]:
        table += [""] + report.native_table(results["native"])
    table += [""] + chi2_entries.lines(results["chi2_entries"])
    table += [""] + overhead.lines(results["overhead"])
    table += [""] + end_to_end.lines(results["end_to_end"])
    suite.finish(ctx, results, table, opts.out / "results.json", opts.out / "throughput.png")
    if "--blas-threads" not in (sys.argv[1:] if argv is None else argv):
        return all_threads_run(opts)
    return 0


def all_threads_run(opts):
    """The same suite with the BLAS on all its threads, in a process of its
    own, without the compiled part (its figures do not depend on BLAS)."""
    print("\n== the same, with NumPy's BLAS on all its threads", flush=True)
    command = [sys.executable, str(Path(__file__).resolve()), "--blas-threads", "all",
               "--no-native", "--out", str(opts.out / "all-blas-threads")]
    if opts.quick:
        command.append("--quick")
    return subprocess.run(command, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
