"""Benchmark suite: fitkern against the peers a user would pick instead, the
CPU's division limit, and the call overhead.

    python benchmarks/run.py [--quick] [--out DIR]

Prints a table, writes DIR/results.json (default benchmarks/results) and,
where matplotlib is installed, DIR/throughput.png. The per-target kernel
times and the division probe come from a small compiled program that this
script builds with CMake (skipped, with a note, when CMake or a compiler is
missing). Nothing here is a test: the figures are reported, never asserted.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time
import timeit
from pathlib import Path

import numpy as np

import fitkern

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from harness.machine import cpu_name  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
GRID_SIZES = [16, 100, 1000, 4000]
CHI2_SIZES = [(nom, nal, n) for nom in (64, 512) for nal in (200, 2000) for n in (10, 100, 1000)]
NDS = 3


# ---- timing ------------------------------------------------------------------

def best_seconds(fn, args, repeats, min_batch=0.05):
    """Fastest time of one call fn(*args): batches of at least min_batch
    seconds. The call is timed as written, with no wrapper around it."""
    timer = timeit.Timer("fn(*args)", globals={"fn": fn, "args": args})
    once = timer.timeit(1)
    once = min(once, timer.timeit(1))
    number = max(1, int(min_batch / max(once, 1e-9)))
    return min(timer.repeat(number=number, repeat=repeats)) / number


def agree(got, want):
    got = [np.asarray(g) for g in (got if isinstance(got, tuple) else (got,))]
    want = [np.asarray(w) for w in (want if isinstance(want, tuple) else (want,))]
    return all(np.allclose(g, w, rtol=1e-8, atol=1e-12 * max(1.0, float(np.abs(w).max(initial=0))))
               for g, w in zip(got, want))


def same_bits(got, want):
    got = got if isinstance(got, tuple) else (got,)
    want = want if isinstance(want, tuple) else (want,)
    return all(np.asarray(g).tobytes() == np.asarray(w).tobytes() for g, w in zip(got, want))


# ---- inputs --------------------------------------------------------------------

def grid_inputs(routine, n, rng):
    if routine == "matsum":
        return (0.1, rng.uniform(0.1, 10.0, n), rng.uniform(-5.0, 5.0, n),
                rng.uniform(0.0, 0.1, n), rng.uniform(0.0, 1.0, n))
    return (rng.uniform(-5.0, 5.0, n), rng.uniform(0.0, 1.0, n), rng.uniform(0.0, 1.0, n),
            np.linspace(-6.0, 6.0, n), rng.uniform(0.0, 0.1, n), 0.05)


def chi2_inputs(nom, nal, n, rng):
    nvary = n // 2
    nfix = n - nvary
    ifunr = np.asfortranarray(rng.uniform(-1, 1, (nal, nom)))
    ifuni = np.asfortranarray(rng.uniform(-1, 1, (nal, nom)))
    return (rng.uniform(0, 1, nvary), rng.integers(1, nal + 1, nvary).astype(float),
            rng.uniform(0, 1, nfix), rng.integers(1, nal + 1, nfix).astype(float),
            np.asfortranarray(rng.uniform(0.5, 1.5, (nom, 4))), ifunr, ifuni,
            np.asfortranarray(rng.uniform(-1, 1, (nal, NDS))), rng.uniform(-1, 1, NDS),
            rng.uniform(0.5, 1.5, NDS))


# ---- the compiled part: per-target kernels and the division probe -------------

def native_figures(quick):
    beside = Path(sys.executable).parent / "cmake"  # the bench extra's cmake, in a venv
    cmake = str(beside) if beside.exists() else shutil.which("cmake")
    if not cmake:
        return None, "cmake not found"
    build = ROOT / "benchmarks" / "build"
    try:
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DFITKERN_BUILD_BENCHMARKS=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                       check=True, capture_output=True, text=True)
        subprocess.run([cmake, "--build", str(build), "--target", "bench_kernels", "--parallel"],
                       check=True, capture_output=True, text=True)
        out = subprocess.run([str(build / "bench_kernels")] + (["--quick"] if quick else []),
                             check=True, capture_output=True, text=True).stdout
    except subprocess.CalledProcessError as exc:
        return None, f"native build or run failed: {exc.stderr.strip()[-500:]}"
    native = json.loads(out)
    for k in native["kernels"]:
        k["ns"] = float(np.median(k["rounds_ns"]))
    return native, None


def division_limits(native):
    """Doubles per ns: each path's own limit and the widest vector's."""
    rates = native["division_per_ns"]
    widest = next(w for w in ("avx512", "avx2", "sse2", "scalar") if w in rates)
    return rates, widest


# ---- the Python part -------------------------------------------------------------

def time_grid(routine, n, repeats, numba_fns, rng):
    args = grid_inputs(routine, n, rng)
    fk = getattr(fitkern, routine)
    want = fk(*args)
    row = {"routine": routine, "nom": n, "nx": n, "terms": n * n,
           "fitkern_s": best_seconds(fk, args, repeats), "peers": {}}
    candidates = dict(peers.NUMPY_PEERS[routine])
    if numba_fns:
        candidates["numba loops"] = numba_fns[routine]
    for name, fn in candidates.items():
        got = fn(*args)
        row["peers"][name] = {"s": best_seconds(fn, args, repeats), "agrees": agree(got, want),
                              "bitwise": same_bits(got, want)}
    return row


def time_chi2(nom, nal, n, repeats, numba_fns, rng):
    args = chi2_inputs(nom, nal, n, rng)
    want = fitkern.chi2(*args)
    row = {"routine": "chi2", "nom": nom, "nal": nal, "nentries": n, "nds": NDS,
           "fitkern_s": best_seconds(fitkern.chi2, args, repeats), "peers": {},
           "data_loop_peers": {}}
    candidates = dict(peers.NUMPY_PEERS["chi2"])
    if numba_fns:
        candidates["numba loops"] = numba_fns["chi2"]
    for name, fn in candidates.items():
        got = tuple(fn(*args))
        row["peers"][name] = {"s": best_seconds(fn, args, repeats), "agrees": agree(got, want),
                              "bitwise": same_bits(got, want)}
    model_args = args[:4] + args[5:7]
    for name, fn in peers.DATA_LOOP_PEERS.items():
        row["data_loop_peers"][name] = {"s": best_seconds(fn, model_args, repeats)}
    return row


def py5(a, b, c, d, e):
    return None


def py6(a, b, c, d, e, f):
    return None


def py10(a, b, c, d, e, f, g, h, i, j):
    return None


def call_overhead(repeats):
    """Zero-work calls (the smallest arrays each routine accepts) against a
    pure-Python function of the same number of arguments: the median ratio
    of interleaved pairs of timings, and the best time of each."""
    one, empty = np.zeros(1), np.zeros(0)
    calls = {
        "matsum": (fitkern.matsum, (0.0, one, one, one, one), py5),
        "kramskron": (fitkern.kramskron, (one, one, one, one, one, 0.0), py6),
        "chi2": (fitkern.chi2, (empty, empty, empty, empty, np.zeros((0, 4)), np.zeros((1, 0)),
                                np.zeros((1, 0)), np.zeros((1, 0)), empty, empty), py10),
    }
    out = {}
    for name, (fk, args, py) in calls.items():
        # Interleaved, so that both see the same state of a shared machine.
        t_fk, t_py = [], []
        for _ in range(repeats * 3):
            t_fk.append(best_seconds(fk, args, 1, min_batch=0.03))
            t_py.append(best_seconds(py, args, 1, min_batch=0.03))
        ratio = float(np.median([f / p for f, p in zip(t_fk, t_py)]))
        out[name] = {"fitkern_ns": min(t_fk) * 1e9, "python_ns": min(t_py) * 1e9,
                     "ratio": ratio}
    return out


# ---- summary against the targets ----------------------------------------------------

def kernel_ns(native, routine, target, **size):
    for k in native["kernels"]:
        if k["routine"] == routine and k["target"] == target and all(k[a] == v for a, v in size.items()):
            return k["ns"]
    return None


def summarise(results):
    native = results.get("native")
    s = {}
    grids = {(r["routine"], r["nom"]): r for r in results["grid"]}
    for routine in ("matsum", "kramskron"):
        for n in (1000, 4000):
            r = grids.get((routine, n))
            if not r:
                continue
            per_ns = r["terms"] / (r["fitkern_s"] * 1e9)
            best_peer = min(p["s"] for name, p in r["peers"].items() if name.startswith("numpy"))
            entry = {"fitkern_terms_per_ns": per_ns, "x_best_numpy": best_peer / r["fitkern_s"]}
            if native:
                rates, widest = division_limits(native)
                entry["share_of_widest_vector_limit"] = per_ns / rates[widest]
                entry["share_of_peak_limit"] = per_ns / max(rates.values())
                scalar = kernel_ns(native, routine, "scalar", nom=n, nx=n)
                entry["x_scalar_target"] = scalar / (r["fitkern_s"] * 1e9)
                for target in ("avx2", "avx512"):
                    ns = kernel_ns(native, routine, target, nom=n, nx=n)
                    if ns and target in rates:
                        entry[f"{target}_kernel_share_of_own_limit"] = (r["terms"] / ns) / rates[target]
            s[f"{routine} nom=nx={n}"] = entry
    for r in results["chi2"]:
        key = f"chi2 nom={r['nom']} nal={r['nal']} nentries={r['nentries']}"
        numpy_best = min(p["s"] for name, p in r["peers"].items() if name.startswith("numpy"))
        entry = {"x_best_numpy_call": numpy_best / r["fitkern_s"]}
        if native:
            size = dict(nom=r["nom"], nal=r["nal"], nentries=r["nentries"])
            scalar = kernel_ns(native, "chi2", "scalar", **size)
            active = kernel_ns(native, "chi2", native["active_target"], **size)
            loop_peer = min(p["s"] for p in r["data_loop_peers"].values()) * 1e9
            entry.update({"kernel_x_scalar_target": scalar / active,
                          "kernel_x_best_numpy_data_loop": loop_peer / active})
        s[key] = entry
    for name, o in results["overhead"].items():
        s[f"{name} zero-work call"] = {"x_python_call": o["ratio"]}
    return s


# ---- output -----------------------------------------------------------------------

def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds * 1e9:7.0f} ns"


def print_tables(results):
    native = results.get("native")
    print(f"fitkern {fitkern.__version__}, numpy {np.__version__}, {results['machine']['cpu']}")
    if native:
        rates = native["division_per_ns"]
        print("division probe (doubles/ns): " + ", ".join(f"{k} {v:.3f}" for k, v in rates.items()))
        print(f"entry points use the {native['active_target']} target")
    else:
        print(f"no native figures: {results['native_note']}")
    print()
    head = f"{'routine':10s} {'size':>22s} {'fitkern':>11s}"
    peer_names = sorted({p for r in results["grid"] + results["chi2"] for p in r["peers"]})
    print(head + "".join(f" {p:>16s}" for p in peer_names) + "   terms/ns")
    for r in results["grid"] + results["chi2"]:
        size = (f"nom=nx={r['nom']}" if r["routine"] != "chi2"
                else f"{r['nom']}x{r['nal']} n={r['nentries']}")
        line = f"{r['routine']:10s} {size:>22s} {fmt_time(r['fitkern_s']):>11s}"
        for p in peer_names:
            peer = r["peers"].get(p)
            mark = " =" if peer and peer["bitwise"] else ("" if not peer or peer["agrees"] else " !")
            cell = "" if not peer else fmt_time(peer["s"]) + mark
            line += f" {cell:>16s}"
        if "terms" in r:
            line += f"   {r['terms'] / (r['fitkern_s'] * 1e9):.3f}"
        print(line)
    if native:
        print("\nkernel per target (ns per call):")
        targets = []
        for k in native["kernels"]:
            if k["target"] not in targets:
                targets.append(k["target"])
        print(f"{'routine':10s} {'size':>22s}" + "".join(f" {t:>12s}" for t in targets))
        seen = []
        for k in native["kernels"]:
            key = tuple((a, k[a]) for a in ("routine", "nom", "nx", "nal", "nentries") if a in k)
            if key in seen:
                continue
            seen.append(key)
            size = " ".join(f"{a}={v}" for a, v in key[1:])
            cells = "".join(f" {kernel_ns(native, k['routine'], t, **dict(key[1:])):12.0f}" for t in targets)
            print(f"{k['routine']:10s} {size:>22s}{cells}")
    print("\nzero-work call overhead:")
    for name, o in results["overhead"].items():
        print(f"  {name:10s} {o['fitkern_ns']:7.0f} ns vs pure-Python {o['python_ns']:5.0f} ns: {o['ratio']:.1f}x")
    print("\nsummary:")
    for key, entry in results["summary"].items():
        print(f"  {key}: " + ", ".join(f"{k} {v:.2f}" for k, v in entry.items()))
    print("\n= marks a peer whose results are bit-identical to fitkern's")
    if any(not p["agrees"] for r in results["grid"] + results["chi2"] for p in r["peers"].values()):
        print("! marks a peer whose results disagree with fitkern's")


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    native = results.get("native")
    for ax, routine in zip(axes, ("matsum", "kramskron")):
        rows = [r for r in results["grid"] if r["routine"] == routine]
        sizes = [r["nom"] for r in rows]
        ax.plot(sizes, [r["terms"] / (r["fitkern_s"] * 1e9) for r in rows], "o-", label="fitkern")
        for name in rows[0]["peers"]:
            ax.plot(sizes, [r["terms"] / (r["peers"][name]["s"] * 1e9) for r in rows], ".--", label=name)
        if native:
            for target in ("scalar", "avx2", "avx512"):
                ns = [kernel_ns(native, routine, target, nom=n, nx=n) for n in sizes]
                if all(ns):
                    ax.plot(sizes, [n * n / t for n, t in zip(sizes, ns)], ":", label=f"kernel {target}")
            rates, _ = division_limits(native)
            for width, style in (("avx2", "--"), ("avx512", "-")):
                if width in rates:
                    ax.axhline(rates[width], color="k", lw=0.8, ls=style,
                               label=f"division limit, {width} vectors")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("nom = nx")
        ax.set_ylabel("terms per ns")
        ax.set_title(routine)
        ax.legend(fontsize=7, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, for a first look")
    parser.add_argument("--out", type=Path, default=ROOT / "benchmarks" / "results")
    opts = parser.parse_args()
    repeats = 2 if opts.quick else 5
    rng = np.random.default_rng(2026)

    native, note = native_figures(opts.quick)
    numba_fns, numba_note = peers.numba_peers()
    results = {"machine": {"cpu": cpu_name(),
                           "python": platform.python_version(), "numpy": np.__version__,
                           "numba": numba_note},
               "native": native, "native_note": note}
    results["grid"] = [time_grid(routine, n, repeats, numba_fns, rng)
                       for routine in ("matsum", "kramskron") for n in GRID_SIZES]
    results["chi2"] = [time_chi2(nom, nal, n, repeats, numba_fns, rng) for nom, nal, n in CHI2_SIZES]
    results["overhead"] = call_overhead(repeats)
    results["summary"] = summarise(results)

    opts.out.mkdir(parents=True, exist_ok=True)
    (opts.out / "results.json").write_text(json.dumps(results, indent=1))
    print_tables(results)
    print(f"\nnumba: {numba_note}")
    print(f"wrote {opts.out / 'results.json'}")
    if plot(results, opts.out / "throughput.png"):
        print(f"wrote {opts.out / 'throughput.png'}")
    else:
        print("matplotlib not installed: no plot")


if __name__ == "__main__":
    main()
