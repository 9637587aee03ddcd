"""Interleaved timing rounds and the statistics that the benchmarks report."""
import time
import timeit
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Rounds:
    """How long to time: `count` rounds, each one batch of every contender,
    a batch being enough calls to last `min_batch` seconds."""
    count: int
    min_batch: float


QUICK = Rounds(count=9, min_batch=0.01)
FULL = Rounds(count=25, min_batch=0.02)


def timer(fn, args):
    """A timer of the call fn(*args) as written, with no wrapper around it."""
    return timeit.Timer("fn(*args)", globals={"fn": fn, "args": args})


def calls_per_batch(t, min_batch):
    """Calls enough for one batch to last min_batch seconds. Growing the
    batch until it does also warms the call up (compilation, caches, the
    clock frequency) before any round is timed."""
    number = 1
    while (elapsed := t.timeit(number)) < min_batch:
        number = max(2 * number, int(1.2 * number * min_batch / max(elapsed, 1e-9)))
    return number


# Threads of a BLAS keep spinning for about 0.1 s after a call (OpenBLAS,
# measured on 3 threads); a contender that leaves them spinning is followed
# by this long a pause, untimed, so that they slow no other contender. The
# next contender's first call after the pause is not timed either: idle CPUs
# wake slowly, in a virtual machine by milliseconds.
SETTLE = 0.2


def interleaved(contenders, rounds, settle=()):
    """Seconds per call of each contender in each round.

    contenders maps a name to (fn, args). Every round times one batch of
    each, the order rotating from round to round, so that a change in the
    machine's load falls on all of them alike and none always runs first.
    After a batch of a contender named in settle the run idles SETTLE s,
    and every batch then follows an untimed call.
    """
    names = list(contenders)
    timers = {name: timer(*contenders[name]) for name in names}

    def settled(name, measure, *args):
        if settle:
            timers[name].timeit(1)
        out = measure(*args)
        if name in settle:
            time.sleep(SETTLE)
        return out

    number = {name: settled(name, calls_per_batch, timers[name], rounds.min_batch)
              for name in names}
    seconds = {name: [] for name in names}
    for r in range(rounds.count):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            seconds[name].append(settled(name, timers[name].timeit, number[name])
                                 / number[name])
    return seconds


def spread(samples):
    """Median, quartiles and range of a list of figures."""
    q1, median, q3 = np.percentile(samples, [25, 50, 75])
    return {"median": float(median), "q1": float(q1), "q3": float(q3),
            "min": float(min(samples)), "max": float(max(samples)), "rounds": len(samples)}


def ratio(numerator, denominator):
    """The spread of per-round ratios of two contenders timed in the same rounds."""
    return spread([a / b for a, b in zip(numerator, denominator, strict=True)])
