"""The compiled part: builds and runs bench_kernels, and reads its figures.

bench_kernels (benchmarks/native/bench_kernels.cpp, CMake option
FITKERN_BUILD_BENCHMARKS) times every kernel target the CPU supports, the
targets interleaved in rounds, and probes the CPU's peak division rate.
"""
import json
import shutil
import subprocess
import sys
from pathlib import Path

from . import timing

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "benchmarks" / "build"


def figures(quick, routines=()):
    """The probe's figures for the given routines (all when empty), or None
    with the reason when CMake or a compiler is missing or the build fails."""
    beside = Path(sys.executable).parent / "cmake"  # the bench extra's cmake, in a venv
    cmake = str(beside) if beside.exists() else shutil.which("cmake")
    if not cmake:
        return None, "cmake not found"
    try:
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                        "-DFITKERN_BUILD_BENCHMARKS=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                       check=True, capture_output=True, text=True)
        subprocess.run([cmake, "--build", str(BUILD), "--target", "bench_kernels", "--parallel"],
                       check=True, capture_output=True, text=True)
        out = subprocess.run([str(BUILD / "bench_kernels")] + (["--quick"] if quick else [])
                             + list(routines), check=True, capture_output=True, text=True).stdout
    except subprocess.CalledProcessError as exc:
        return None, f"native build or run failed: {exc.stderr.strip()[-500:]}"
    native = json.loads(out)
    for k in native["kernels"]:
        k["ns"] = timing.spread(k["rounds_ns"])
    return native, None


def kernel(native, routine, target, **size):
    """The probe's entry for one routine, target and size, or None."""
    for k in native["kernels"]:
        if k["routine"] == routine and k["target"] == target and all(k[a] == v for a, v in size.items()):
            return k
    return None


def target_ratio(native, routine, slower, faster, **size):
    """Per-round ratio of two targets' times on one case, or None where the
    CPU lacks either target."""
    a, b = kernel(native, routine, slower, **size), kernel(native, routine, faster, **size)
    return timing.ratio(a["rounds_ns"], b["rounds_ns"]) if a and b else None


def vector_targets(native):
    """The kernel targets this CPU runs other than the scalar one, narrowest
    first, as the probe's build has them."""
    return [t for t in native["targets"] if t != "scalar"]


def division_limits(native):
    """Doubles per ns: each path's peak rate, and the widest vector the CPU
    has (the probe lists the paths narrowest first)."""
    rates = native["division_per_ns"]
    return rates, list(rates)[-1]
