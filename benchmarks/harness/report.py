"""The benchmarks' output: tables, results.json and the throughput plot."""
import json

from . import native as nat
from .grid import terms_per_ns

SPREAD_NOTE = ("times are medians over interleaved rounds; ± is half the interquartile "
               "range as a share of the median; [a-b] are quartiles of per-round ratios")


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds * 1e9:7.0f} ns"


def fmt_spread(s):
    """A time's spread: half the interquartile range relative to the median."""
    return f"±{50 * (s['q3'] - s['q1']) / s['median']:.0f}%"


def fmt_value(v):
    if isinstance(v, str):
        return v
    if isinstance(v, dict):
        return f"{v['median']:.2f} [{v['q1']:.2f}-{v['q3']:.2f}]"
    return f"{v:.2f}"


def header(results):
    m = results["machine"]
    lines = [f"fitkern {results['fitkern']}, numpy {m['numpy']}, python {m['python']}",
             f"CPU: {m['cpu']} ({m['cores']} logical cores)",
             f"BLAS: {m.get('blas', 'unknown')}",
             f"{results['rounds']['count']} interleaved rounds, batches of at least "
             f"{results['rounds']['min_batch'] * 1e3:g} ms"]
    native = results.get("native")
    if native:
        rates = native["division_per_ns"]
        lines.append("division probe, pure division, median doubles/ns: "
                     + ", ".join(f"{k} {v:.3f}" for k, v in rates.items()))
        lines.append("entry points use: " + ", ".join(
            f"{routine} {target}" for routine, target in native["active_targets"].items()))
    elif results.get("native_note"):
        lines.append(f"no native figures: {results['native_note']}")
    return lines


def peer_table(rows):
    """One line per case: fitkern's time and each peer's, with their spreads."""
    peer_names = sorted({p for r in rows for p in r["peers"]})
    lines = [f"{'routine':10s} {'size':>20s} {'fitkern':>16s}"
             + "".join(f" {p:>18s}" for p in peer_names)
             + ("   terms/ns" if any("terms" in r for r in rows) else "")]
    for r in rows:
        t = r["fitkern"]["time"]
        line = f"{r['routine']:10s} {r['size']:>20s} {fmt_time(t['median']) + ' ' + fmt_spread(t):>16s}"
        for p in peer_names:
            peer = r["peers"].get(p)
            cell = ""
            if peer:
                mark = " =" if peer["bitwise"] else ("  " if peer["agrees"] else " !")
                cell = f"{fmt_time(peer['time']['median'])} {fmt_spread(peer['time'])}{mark}"
            line += f" {cell:>18s}"
        if "terms" in r:
            line += f"   {terms_per_ns(r):.3f}"
        lines.append(line)
    return lines


def peer_lines(rows):
    """The peer table and what its marks mean."""
    lines = peer_table(rows) + ["= marks a peer whose results are bit-identical to fitkern's"]
    if any(not p["agrees"] for r in rows for p in r["peers"].values()):
        lines.append("! marks a peer whose results disagree with fitkern's")
    return lines


def probe_table(native):
    """Every division probe's rate, doubles per ns, and each kernel's share
    of the best rate with its own operations, target by target."""
    lines = ["division probe (doubles/ns, median [quartiles]; kernels' operations around "
             "each division, or none):",
             f"{'width':14s} {'encoding':8s} {'mix':10s} {'vectors':>7s} {'doubles/ns':>22s}"]
    for p in native["division_probes"]:
        lines.append(f"{p['width']:14s} {p['encoding']:8s} {p['mix']:10s} {p['vectors']:7d} "
                     f"{fmt_value(p['rate']):>22s}")
    for routine in ("matsum", "kramskron"):
        best = nat.best_mixed(native, routine)
        cases = [k for k in native["kernels"] if k["routine"] == routine and k.get("with_probes")]
        if not best or not cases:
            continue
        lines.append(f"{routine}: terms/ns per target and share of the best-width limit with its "
                     f"operations, {fmt_value(best['rate'])}/ns ({nat.probe_label(best)}):")
        for k in cases:
            n = k["nom"]
            share = nat.share_of_mixed_limit(native, routine, k["target"], n)
            chosen = " <- entry point" if native["active_targets"][routine] == k["target"] else ""
            lines.append(f"  nom=nx={n:<5d} {k['target']:12s} {n * n / k['ns']['median']:7.3f} "
                         f"terms/ns, share {fmt_value(share)}{chosen}")
    return lines


def native_table(native):
    """The probe's kernel times per target, ns per call, and the division
    probe's figures."""
    if not native or not native["kernels"]:
        return []
    targets = list(dict.fromkeys(k["target"] for k in native["kernels"]))
    lines = ["kernel per target (ns per call):",
             f"{'routine':10s} {'size':>30s}" + "".join(f" {t:>16s}" for t in targets)]
    cases = {}
    for k in native["kernels"]:
        size = tuple((a, k[a]) for a in ("nom", "nx", "nal", "nentries") if a in k)
        cases.setdefault((k["routine"], size), {})[k["target"]] = k["ns"]
    for (routine, size), by_target in cases.items():
        cells = ""
        for t in targets:
            s = by_target.get(t)
            cell = f"{s['median']:.0f} {fmt_spread(s)}" if s else ""
            cells += f" {cell:>16s}"
        lines.append(f"{routine:10s} {' '.join(f'{a}={v}' for a, v in size):>30s}{cells}")
    return lines + [""] + probe_table(native) + memory_lines(native)


def memory_lines(native):
    """The memory probe's figures and chi2's share of them."""
    m = nat.memory(native)
    if not m:
        return []
    case = m["chi2_case"]
    lines = ["", f"memory read, one thread, {m['buffer_mib']} MiB buffer: streaming "
             f"{fmt_value(m['sequential_gbs'])} GB/s, whole lines in random order "
             f"{fmt_value(m['random_lines_gbs'])} GB/s",
             f"chi2 nom={case['nom']} nal={case['nal']} nentries={case['nentries']} on "
             f"{case['table_copies']} copies of its tables, {case['bytes_touched'] / 1e6:.1f} MB "
             "of cache lines per call:"]
    for target, f in m["chi2"].items():
        lines.append(f"  {target:8s} {fmt_value(f['gbs'])} GB/s, "
                     f"{fmt_value(f['x_sequential'])} x streaming")
    return lines


def summary(entries):
    return ["summary:"] + [f"  {key}: " + ", ".join(f"{k} {fmt_value(v)}" for k, v in entry.items())
                           for key, entry in entries.items()]


def write_json(results, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(results, indent=1))


def plot(results, path):
    """Throughput of matsum and kramskron against size, one panel each, for
    those present; False when matplotlib is missing or neither is."""
    routines = [r for r in ("matsum", "kramskron") if results.get(r)]
    if not routines:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, len(routines), figsize=(5.2 * len(routines) + 2.2, 4.2),
                             squeeze=False)
    native = results.get("native")
    for ax, routine in zip(axes[0], routines):
        rows = results[routine]
        sizes = [r["nom"] for r in rows]
        # Throughput falls as time rises: the first quartile of time is the
        # upper end of the bar.
        mid = [terms_per_ns(r) for r in rows]
        lo = [m - terms_per_ns(r, r["fitkern"]["time"]["q3"]) for m, r in zip(mid, rows)]
        hi = [terms_per_ns(r, r["fitkern"]["time"]["q1"]) - m for m, r in zip(mid, rows)]
        ax.errorbar(sizes, mid, yerr=[lo, hi], fmt="o-", capsize=3, label="fitkern")
        for name in rows[0]["peers"]:
            ax.plot(sizes, [terms_per_ns(r, r["peers"][name]["time"]["median"]) for r in rows],
                    ".--", label=name)
        if native:
            for target in dict.fromkeys(k["target"] for k in native["kernels"]):
                ks = [nat.kernel(native, routine, target, nom=n, nx=n) for n in sizes]
                if all(ks):
                    ax.plot(sizes, [n * n / k["ns"]["median"] for n, k in zip(sizes, ks)], ":",
                            label=f"kernel {target}")
            rates, widest = nat.division_limits(native)
            ax.axhline(rates[widest], color="k", lw=0.8, ls="--",
                       label=f"pure division, {widest}")
            best = nat.best_mixed(native, routine)
            if best:
                ax.axhline(best["rate"]["median"], color="k", lw=0.8, ls="-",
                           label="division with the routine's operations, best width")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("nom = nx")
        ax.set_ylabel("terms per ns (median, bars: quartiles)")
        ax.set_title(routine)
    # One legend for all panels, beside them, where it hides no line.
    handles, labels = axes[0][0].get_legend_handles_labels()
    first = labels.index("fitkern")
    order = [first] + [i for i in range(len(labels)) if i != first]
    fig.legend([handles[i] for i in order], [labels[i] for i in order], fontsize=7,
               loc="center right")
    fig.suptitle(results["machine"]["cpu"], fontsize=9)
    fig.tight_layout(rect=(0, 0, 1 - 2.0 / fig.get_figwidth(), 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
