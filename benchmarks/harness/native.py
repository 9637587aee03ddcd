"""The compiled part: builds and runs bench_kernels, and reads its figures.

bench_kernels (benchmarks/native/bench_kernels.cpp, CMake option
FITKERN_BUILD_BENCHMARKS) times every kernel target the CPU supports, the
targets interleaved in rounds, and probes the CPU's division rate at every
vector width, alone and with matsum's and kramskron's operations around each
division, in the same rounds as those kernels' cases at nom = nx >= 1000, and
one thread's memory read bandwidth, in rounds with chi2 on tables that a call
finds in memory.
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
    for p in native["division_probes"]:
        p["rate"] = timing.spread(p["rounds_per_ns"])
    native["division_per_ns"] = {p["width"]: p["rate"]["median"]
                                 for p in native["division_probes"] if p["mix"] == "divide"}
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


def division_limits(native):
    """Doubles per ns of pure division (medians) by probe width, and the
    widest of those widths."""
    rates = native["division_per_ns"]
    bits = {p["width"]: p["bits"] for p in native["division_probes"]}
    return rates, max(rates, key=lambda w: bits[w])


def best_mixed(native, routine):
    """Of the probes with routine's operations around each division, the one
    of the highest median rate: the division limit at the best width that
    the routine is held to. None when the probe did not run that mix."""
    mixed = [p for p in native["division_probes"] if p["mix"] == routine]
    return max(mixed, key=lambda p: p["rate"]["median"]) if mixed else None


def probe_label(probe):
    return f"{probe['width']} ({probe['encoding']}), {probe['vectors']} vectors"


def share_of_mixed_limit(native, routine, target, n):
    """Per-round terms per ns of one target at nom = nx = n as a share of the
    best mixed probe's rate in the same round; None where either is missing."""
    k, best = kernel(native, routine, target, nom=n, nx=n), best_mixed(native, routine)
    if not k or not best or not k.get("with_probes"):
        return None
    return timing.spread([n * n / ns / rate
                          for ns, rate in zip(k["rounds_ns"], best["rounds_per_ns"], strict=True)])


def memory(native):
    """The memory probe's GB/s (streaming, and whole lines in random order),
    and for each chi2 target on tables in memory the GB/s it achieves over
    the cache lines a call must read, alone and as a share of the streaming
    figure of the same round; None without the probe."""
    m = native.get("memory") if native else None
    if not m:
        return None
    case = m["chi2"]
    chi2 = {}
    for target, ns in case["rounds_ns"].items():
        gbs = [case["bytes_touched"] / t for t in ns]
        chi2[target] = {"gbs": timing.spread(gbs),
                        "x_sequential": timing.ratio(gbs, m["sequential_gbs"])}
    size = {k: case[k] for k in ("nom", "nal", "nentries", "nds", "table_copies", "bytes_touched")}
    return {"sequential_gbs": timing.spread(m["sequential_gbs"]),
            "random_lines_gbs": timing.spread(m["random_lines_gbs"]),
            "buffer_mib": m["buffer_mib"], "chi2_case": size, "chi2": chi2}
