"""fitkern's kernels on many threads, called from numba-compiled code as
examples/parallel_numba.py calls them, against what a user gets without:
one fitkern call, loops of their own compiled by numba with parallel=True
and fastmath=True, and NumPy's forms on all BLAS threads.

    taskset -c 0-3 python benchmarks/parallel.py [--quick] [--threads 1 2 4] [--out DIR]

The cases, each on 1 to N threads (N: the CPUs of the process's affinity
mask, which taskset sets):
- blocks: matsum and kramskron at nom = nx = 4000, their frequencies split
  into blocks, one kernel call each;
- chains: 4 walkers of the tutorial's Metropolis loop, 1000 steps each (a
  chi2_ call a step), on tables of 64 data points by 200 basis functions,
  10 entries, swept side by side, against the same sweeps one after another;
- calls: 4 independent chi2 calls of 512 data points by 200 basis
  functions, 1000 entries, against the same calls one after another;
- launch: a prange with nothing to do, the cost of starting and ending one.
numba's thread count is set with numba.set_num_threads before each call; a
check before timing runs a prange on each count and counts the threads it
saw. The first calls, which compile and start numba's threads, are not
timed. Writes DIR/parallel.json; needs the `bench` extra.
"""
import sys
import types
from pathlib import Path

import numpy as np

import peers
from harness import checks, machine, report, suite, timing

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import numba  # noqa: E402
import parallel_numba as pn  # noqa: E402
import spectral_fit as sf  # noqa: E402

NAME = "parallel"
NATIVE_ROUTINES = ()
DESCRIPTION = " ".join(__doc__.split("\n\n")[0].split())
BLOCKS_SIZE = 4000
CHAINS = dict(walkers=4, steps=1000, nom=64, nal=200, entries=10)
CALLS = dict(models=4, nom=512, nal=200, entries=1000)


def add_options(parser):
    parser.add_argument("--threads", type=int, nargs="+",
                        help="numba thread counts to time (default 1 to the CPUs allowed)")
    # What a user of NumPy gets on a machine of many cores; each NumPy batch
    # is followed by a pause, so that its spinning BLAS threads slow no other.
    parser.set_defaults(blas_threads="all")


def on_threads(t, fn):
    def call(*args):
        numba.set_num_threads(t)
        return fn(*args)
    return call


@numba.njit(parallel=True)
def thread_ids(n):
    ids = np.empty(n, np.int64)
    for i in numba.prange(n):
        ids[i] = numba.get_thread_id()
    return ids


@numba.njit(parallel=True)
def launch(out):
    for i in numba.prange(out.size):
        out[i] = i


def threads_seen(t):
    """How many of numba's threads a prange on t threads runs on."""
    numba.set_num_threads(t)
    return len(set(thread_ids(64 * t).tolist()))


# ---- the contenders of a case --------------------------------------------------
#
# A case maps a name to (fn, make): make() gives fresh arguments, fn(*args)
# the results (the chains change their arguments in place, so each contender
# is timed on arguments of its own).

def measure_case(ctx, contenders, baseline, bitwise, settle=()):
    """Each contender's time per round, speed-up over the baseline in the
    same rounds, and whether its results are the baseline's (bitwise for
    the names in bitwise, to rounding for the others)."""
    want = contenders[baseline][0](*contenders[baseline][1]())
    verdicts = {}
    for name, (fn, make) in contenders.items():
        got = fn(*make())
        verdicts[name] = checks.same_bits(got, want) if name in bitwise else \
            checks.agree(got, want)
    before = machine.load()
    seconds = timing.interleaved({name: (fn, make()) for name, (fn, make) in contenders.items()},
                                 ctx.rounds, settle)
    noise = machine.noise(before, machine.load())
    base = seconds[baseline]
    rows = {name: {"rounds_s": s, "time": timing.spread(s), "speedup": timing.ratio(base, s),
                   "bitwise" if name in bitwise else "agrees": verdicts[name]}
            for name, s in seconds.items()}
    return {"baseline": baseline, "contenders": rows, "noise": noise}


def numpy_family(routine):
    return {f"{name}, all BLAS threads": fn for name, fn in peers.NUMPY_PEERS[routine].items()}


def blocks_case(ctx, routine, inputs, split, threads):
    args = inputs(BLOCKS_SIZE, ctx.rng())
    loops, _ = peers.numba_peers(parallel=True, fastmath=True)
    fresh = lambda: args  # noqa: E731 - nothing here changes its arguments
    contenders = {"fitkern, one call": (getattr(ctx.module, routine), fresh)}
    contenders |= {f"fitkern blocks, {t} threads": (on_threads(t, split), fresh) for t in threads}
    contenders |= {f"numba parallel fastmath loop, {t} threads": (on_threads(t, loops[routine]),
                                                                  fresh) for t in threads}
    numpy = numpy_family(routine)
    contenders |= {name: (fn, fresh) for name, fn in numpy.items()}
    bitwise = {name for name in contenders if name.startswith("fitkern")}
    return measure_case(ctx, contenders, "fitkern, one call", bitwise, settle=set(numpy))


def blocks(ctx, threads):
    import kramskron
    import matsum
    return {"matsum": blocks_case(ctx, "matsum", matsum.inputs, pn.matsum_split, threads),
            "kramskron": blocks_case(ctx, "kramskron", kramskron.inputs, pn.kramskron_split,
                                     threads)}


def user_score(chi2):
    """A score of the tutorial's loop (gweigh, vary, tables) by a numba chi2 peer."""
    @numba.njit(fastmath=True)
    def score(gweigh, vary, tables):
        return chi2(gweigh, vary, *tables)
    return score


def chains_start(rng):
    """The walkers' state at the start of a block: their chains as rows,
    the target, their costs, temperatures and draws."""
    c = CHAINS
    problem = sf.make_problem(nom=c["nom"], grid=(-5.0, 5.0, c["nal"]), seed=int(rng.integers(99)))
    target = sf.Target(problem.tables(), problem.error_scale_squared())
    chains = [sf.start_chain(problem, c["entries"], rng)[0] for _ in range(c["walkers"])]
    costs = np.array([sf.cost_of(sf.chi2_score, chain, target) for chain in chains])
    draws = [sf.draw(rng, c["steps"]) for _ in range(c["walkers"])]
    return (pn.stacked(chains), target, costs, np.ones((c["walkers"], c["steps"])),
            sf.Draws(*(np.array(d) for d in zip(*draws))))


def copied(state):
    rows, target, costs, temps, draws = state
    return (sf.Chain(*(a.copy() for a in rows)), target, costs.copy(), temps, draws)


def swept(sweep):
    """A sweep of the walkers whose results are their costs and chains after it."""
    def run(rows, target, costs, temps, draws):
        sweep(rows, target, costs, temps, draws)
        return (costs, *rows)
    return run


def interpreted(score):
    """The walkers swept one after another by the tutorial's interpreted loop."""
    def sweep(rows, target, costs, temps, draws):
        for k in range(costs.size):
            chain = sf.Chain(*(a[k] for a in rows))
            costs[k] = sf.sweep(score, chain, target, costs[k], temps[k],
                                sf.Draws(*(d[k] for d in draws)))
    return sweep


def chains(ctx, threads):
    start = chains_start(ctx.rng())
    fresh = lambda: copied(start)  # noqa: E731
    fast, _ = peers.numba_peers(fastmath=True)
    user = pn.walkers_sweep(user_score(fast["chi2"]))
    serial = "fitkern chi2_, one walker after another"
    contenders = {serial: (swept(pn.walkers_sweep(pn.compiled_chi2, parallel=False)), fresh),
                  "fitkern.chi2, interpreted loop, one after another":
                      (swept(interpreted(sf.chi2_score)), fresh)}
    contenders |= {f"fitkern chi2_ walkers, {t} threads": (swept(on_threads(t, pn.sweep_walkers)),
                                                            fresh) for t in threads}
    contenders |= {f"numba fastmath chi2 walkers, {t} threads": (swept(on_threads(t, user)), fresh)
                   for t in threads}
    numpy = "numpy matmul, interpreted loop, all BLAS threads"
    score = sf.score_with(types.SimpleNamespace(chi2=peers.chi2_matmul))
    contenders[numpy] = (swept(interpreted(score)), fresh)
    bitwise = {name for name in contenders if name.startswith("fitkern")}
    return measure_case(ctx, contenders, serial, bitwise, settle={numpy})


def calls_inputs(rng):
    """Entries of CALLS["models"] trial models, half varied, half fixed, on
    one set of tables: rows of gweigh and vary, and the tables."""
    import chi2
    c = CALLS
    half = c["entries"] // 2
    tables = chi2.inputs(c["nom"], c["nal"], c["entries"], rng)[2:]
    gweigh = rng.uniform(0, 1, (c["models"], half))
    vary = rng.integers(1, c["nal"] + 1, (c["models"], half)).astype(float)
    return gweigh, vary, tables


def one_by_one(chi2):
    def calls(gweigh, vary, tables):
        return np.array([chi2(g, v, *tables) for g, v in zip(gweigh, vary)])
    return calls


def calls(ctx, threads):
    args = calls_inputs(ctx.rng())
    fresh = lambda: args  # noqa: E731
    loops, _ = peers.numba_peers(parallel=True, fastmath=True)
    fast, _ = peers.numba_peers(fastmath=True)
    user = pn.models_chi2(user_score(fast["chi2"]))
    serial = "fitkern.chi2, one call after another"
    contenders = {serial: (one_by_one(ctx.module.chi2), fresh)}
    contenders |= {f"fitkern chi2_ calls, {t} threads": (on_threads(t, pn.chi2_models), fresh)
                   for t in threads}
    contenders |= {f"numba parallel fastmath loop, {t} threads, one call after another":
                   (on_threads(t, one_by_one(loops["chi2"])), fresh) for t in threads}
    contenders |= {f"numba fastmath loop, calls on {t} threads": (on_threads(t, user), fresh)
                   for t in threads}
    numpy = numpy_family("chi2")
    contenders |= {name: (one_by_one(fn), fresh) for name, fn in numpy.items()}
    bitwise = {name for name in contenders if name.startswith("fitkern")}
    return measure_case(ctx, contenders, serial, bitwise, settle=set(numpy))


def launches(ctx, threads):
    """Seconds of a prange that does nothing on t threads, t of its own."""
    contenders = {f"{t} threads": (on_threads(t, launch), (np.empty(t),)) for t in threads}
    seconds = timing.interleaved(contenders, ctx.rounds)
    return {name: timing.spread(s) for name, s in seconds.items()}


def measure(ctx):
    cpus = machine.cpus()
    threads = ctx.opts.threads or list(range(1, len(cpus) + 1))
    seen = {t: threads_seen(t) for t in threads}
    ctx.notes["numba"] = (f"numba {numba.__version__}, {numba.threading_layer()} threading "
                          f"layer, NUMBA_NUM_THREADS {numba.config.NUMBA_NUM_THREADS}")
    ctx.notes["cpus_allowed"] = cpus
    before = machine.load()
    out = {"threads": threads, "threads_seen": seen, "cpus": cpus,
           "blocks": blocks(ctx, threads), "chains": chains(ctx, threads),
           "calls": calls(ctx, threads), "launch": launches(ctx, threads)}
    out["noise"] = machine.noise(before, machine.load())
    return out


# ---- what it found ----------------------------------------------------------------

def summarise(out, native):
    top = max(out["threads"])
    entries = {}
    for routine, case in out["blocks"].items():
        rows = case["contenders"]
        blocks = rows[f"fitkern blocks, {top} threads"]
        numba_loop = rows[f"numba parallel fastmath loop, {top} threads"]
        entries[f"{routine} nom=nx={BLOCKS_SIZE}, {top} threads"] = {
            "blocks_x_one_call": blocks["speedup"],
            "numba_loop_x_one_call": numba_loop["speedup"],
            "blocks_x_numba_loop": timing.ratio(numba_loop["rounds_s"], blocks["rounds_s"])}
    c = out["chains"]["contenders"]
    entries[f"chains {top} threads"] = {
        "walkers_x_serial": c[f"fitkern chi2_ walkers, {top} threads"]["speedup"],
        "numba_walkers_x_serial": c[f"numba fastmath chi2 walkers, {top} threads"]["speedup"]}
    c = out["calls"]["contenders"]
    entries[f"calls {top} threads"] = {
        "calls_x_serial": c[f"fitkern chi2_ calls, {top} threads"]["speedup"],
        "numba_parallel_loop_x_serial": c[f"numba parallel fastmath loop, {top} threads, one "
                                          "call after another"]["speedup"]}
    return entries


def noise_line(noise):
    if not noise:
        return "  (no load figures on this system)"
    return (f"  other processes kept {noise['others_busy_cpus']:.1f} of these {noise['cpus']} "
            f"CPUs busy on average; this process's threads waited for a CPU "
            f"{100 * noise['own_wait_share']:.0f}% as long as they ran")


def case_lines(title, case):
    lines = [title, f"  {'contender':62s} {'time per call':>18s} {'speed-up':>20s}"]
    for name, r in case["contenders"].items():
        t, x = r["time"], r["speedup"]
        same = r.get("bitwise", r.get("agrees"))
        mark = ("=" if same else "!") if "bitwise" in r else ("" if same else "!")
        lines.append(f"  {name:62s} {report.fmt_time(t['median'])} {report.fmt_spread(t):>5s}"
                     f"  {x['median']:5.2f}x [{x['q1']:.2f}-{x['q3']:.2f}] {mark}")
    return lines + [noise_line(case["noise"])]


def lines(out):
    seen = ", ".join(f"{t}: {n}" for t, n in out["threads_seen"].items())
    text = [f"CPUs allowed: {out['cpus']}; threads set: threads seen in a prange {seen}",
            "speed-up: the baseline's time over the contender's, per round, median "
            "[quartiles]; = results bit for bit the baseline's, ! results that differ "
            "beyond rounding", ""]
    for routine, case in out["blocks"].items():
        text += case_lines(f"{routine} nom = nx = {BLOCKS_SIZE}, against one fitkern call:", case)
        text.append("")
    c = CHAINS
    text += case_lines(f"{c['walkers']} walkers of {c['steps']} Metropolis steps, chi2 of "
                       f"{c['nom']} x {c['nal']}, {c['entries']} entries, against the same "
                       "sweeps one after another:", out["chains"])
    text.append("")
    c = CALLS
    text += case_lines(f"{c['models']} chi2 calls of {c['nom']} x {c['nal']}, {c['entries']} "
                       "entries, against fitkern.chi2 one after another:", out["calls"])
    text += ["", "a prange with nothing to do: " + ", ".join(
        f"{name} {s['median'] * 1e6:.1f} us" for name, s in out["launch"].items()),
             "whole run:", noise_line(out["noise"])]
    return text


if __name__ == "__main__":
    sys.exit(suite.run_alone(sys.modules[__name__]))
