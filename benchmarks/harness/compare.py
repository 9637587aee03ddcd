"""fitkern's call against its peers on one set of arguments."""
from . import checks, timing


def entry(seconds, fitkern_seconds):
    """One contender's figures: its times per round, their spread, and the
    spread of its per-round ratio to fitkern's time."""
    return {"rounds_s": seconds, "time": timing.spread(seconds),
            "x_fitkern": timing.ratio(seconds, fitkern_seconds)}


def measure(fk, args, peers, rounds, partial=None):
    """Times fk(*args) and each peer on the same arguments in the same
    interleaved rounds, once each peer's results have been checked against
    fitkern's. partial maps names to (fn, args) that compute only part of
    the result: timed alongside, never checked.

    Returns fitkern's entry, the peers' and the partial ones'."""
    want = fk(*args)
    verdicts = {}
    for name, fn in peers.items():
        got = fn(*args)
        verdicts[name] = {"agrees": checks.agree(got, want), "bitwise": checks.same_bits(got, want)}
    contenders = {("fitkern", ""): (fk, args)}
    contenders.update({("peer", name): (fn, args) for name, fn in peers.items()})
    contenders.update({("partial", name): call for name, call in (partial or {}).items()})
    seconds = timing.interleaved(contenders, rounds)
    own = seconds[("fitkern", "")]
    fitkern = {"rounds_s": own, "time": timing.spread(own)}
    by_peer = {name: entry(seconds[("peer", name)], own) | verdicts[name] for name in peers}
    by_partial = {name: entry(seconds[("partial", name)], own) for name in partial or {}}
    return fitkern, by_peer, by_partial


def best_peer_ratio(row, group="peers", prefix="numpy"):
    """Per-round ratio of the fastest peer whose name starts with prefix, in
    that round, to fitkern's time."""
    rounds = [p["rounds_s"] for name, p in row[group].items() if name.startswith(prefix)]
    return timing.ratio([min(r) for r in zip(*rounds)], row["fitkern"]["rounds_s"])
