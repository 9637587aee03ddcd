"""chi2 against its NumPy and numba peers, and its whole call against NumPy
forms of the data loop alone.

    python benchmarks/chi2.py [--quick] [--out DIR] [--no-native]
"""
import sys

import numpy as np

import peers
from harness import compare, native as nat, report, suite

NAME = "chi2"
NATIVE_ROUTINES = (NAME,)
NDS = 3
# (nom, nal, entries); bench_kernels times the same cases.
SIZES = [(nom, nal, n) for nom in (64, 512) for nal in (200, 2000) for n in (10, 100, 1000)]


def inputs(nom, nal, n, rng):
    nvary = n // 2
    nfix = n - nvary
    ifunr = np.asfortranarray(rng.uniform(-1, 1, (nal, nom)))
    ifuni = np.asfortranarray(rng.uniform(-1, 1, (nal, nom)))
    return (rng.uniform(0, 1, nvary), rng.integers(1, nal + 1, nvary).astype(float),
            rng.uniform(0, 1, nfix), rng.integers(1, nal + 1, nfix).astype(float),
            np.asfortranarray(rng.uniform(0.5, 1.5, (nom, 4))), ifunr, ifuni,
            np.asfortranarray(rng.uniform(-1, 1, (nal, NDS))), rng.uniform(-1, 1, NDS),
            rng.uniform(0.5, 1.5, NDS))


def measure(ctx):
    rng = ctx.rng()
    candidates = ctx.peers_of(NAME)
    rows = []
    for nom, nal, n in SIZES:
        args = inputs(nom, nal, n, rng)
        model_args = args[:4] + args[5:7]
        data_loops = {name: (fn, model_args) for name, fn in peers.DATA_LOOP_PEERS.items()}
        fitkern, by_peer, by_loop = compare.measure(ctx.module.chi2, args, candidates, ctx.rounds,
                                                    partial=data_loops)
        rows.append({"routine": NAME, "size": f"{nom}x{nal} n={n}", "nom": nom, "nal": nal,
                     "nentries": n, "nds": NDS, "fitkern": fitkern, "peers": by_peer,
                     "data_loop_peers": by_loop})
    return rows


def summarise(rows, native):
    out = {}
    for r in rows:
        # The data loop alone against fitkern's whole call: a bound in the
        # peers' favour, since the call also converts, scores and checks.
        entry = {"x_best_numpy_call": compare.best_peer_ratio(r),
                 "x_best_numpy_data_loop": compare.best_peer_ratio(r, "data_loop_peers")}
        if native:
            size = dict(nom=r["nom"], nal=r["nal"], nentries=r["nentries"])
            vs_scalar = nat.target_ratio(native, NAME, "scalar", native["active_targets"][NAME],
                                         **size)
            if vs_scalar:
                entry["kernel_x_scalar_target"] = vs_scalar
        out[f"chi2 nom={r['nom']} nal={r['nal']} nentries={r['nentries']}"] = entry
    memory = nat.memory(native)
    if memory:
        case = memory["chi2_case"]
        out[f"chi2 nom={case['nom']} nal={case['nal']} nentries={case['nentries']}, tables in "
            "memory"] = {f"{target} x_streaming_read": f["x_sequential"]
                         for target, f in memory["chi2"].items()}
    return out


lines = report.peer_lines

if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
