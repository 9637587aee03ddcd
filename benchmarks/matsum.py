"""matsum against its NumPy and numba peers on square cases, nom = nx.

    python benchmarks/matsum.py [--quick] [--out DIR] [--no-native]
"""
import sys

from harness import grid, report, suite

NAME = "matsum"
NATIVE_ROUTINES = (NAME,)
SIZES = [16, 100, 1000, 4000]  # bench_kernels times the same sizes


def inputs(n, rng):
    return (0.1, rng.uniform(0.1, 10.0, n), rng.uniform(-5.0, 5.0, n),
            rng.uniform(0.0, 0.1, n), rng.uniform(0.0, 1.0, n))


def measure(ctx):
    return grid.measure(ctx, NAME, inputs, SIZES)


def summarise(rows, native):
    return grid.summarise(NAME, rows, native)


lines = report.peer_lines

if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
