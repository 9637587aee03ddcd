"""What matsum and kramskron share: square cases (nom = nx), timed against
the peers and summarised against the CPU's division limits: pure division,
and division with the routine's own operations at the best vector width,
whose rounds the probe shares with every kernel target's."""
from . import compare, native as nat

# The sizes whose summary lines are printed; the probe times these too.
SUMMARY_SIZES = (1000, 4000)


def measure(ctx, routine, inputs, sizes):
    rng = ctx.rng()
    candidates = ctx.peers_of(routine)
    rows = []
    for n in sizes:
        fitkern, peers, _ = compare.measure(getattr(ctx.module, routine), inputs(n, rng),
                                            candidates, ctx.rounds)
        rows.append({"routine": routine, "size": f"nom=nx={n}", "nom": n, "nx": n, "terms": n * n,
                     "fitkern": fitkern, "peers": peers})
    return rows


def terms_per_ns(row, seconds=None):
    return row["terms"] / ((row["fitkern"]["time"]["median"] if seconds is None else seconds) * 1e9)


def summarise(routine, rows, native):
    out = {}
    for r in rows:
        n = r["nom"]
        if n not in SUMMARY_SIZES:
            continue
        per_ns = terms_per_ns(r)
        entry = {"fitkern_terms_per_ns": per_ns, "x_best_numpy": compare.best_peer_ratio(r)}
        if native:
            rates, widest = nat.division_limits(native)
            entry["share_of_widest_vector_limit"] = per_ns / rates[widest]
            entry["share_of_peak_limit"] = per_ns / max(rates.values())
            active = native["active_targets"][routine]
            vs_scalar = nat.target_ratio(native, routine, "scalar", active, nom=n, nx=n)
            if vs_scalar:
                entry["kernel_x_scalar_target"] = vs_scalar
            best = nat.best_mixed(native, routine)
            if best:
                entry["mixed_limit"] = nat.probe_label(best)
                entry["mixed_limit_per_ns"] = best["rate"]
                entry["chosen_target"] = active
                chosen = nat.share_of_mixed_limit(native, routine, active, n)
                if chosen:
                    entry["chosen_share_of_mixed_limit"] = chosen
                for target in dict.fromkeys(k["target"] for k in native["kernels"]):
                    share = nat.share_of_mixed_limit(native, routine, target, n)
                    if share:
                        entry[f"{target}_share_of_mixed_limit"] = share
        out[f"{routine} nom=nx={n}"] = entry
    return out
