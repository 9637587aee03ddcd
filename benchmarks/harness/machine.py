"""What the benchmarks say about the machine they ran on."""
import os
import platform
import time
from pathlib import Path

import numpy as np


def cpu_name():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def describe():
    return {"cpu": cpu_name(), "cores": os.cpu_count(), "python": platform.python_version(),
            "numpy": np.__version__}


def cpus():
    """The CPUs this process may run on: its affinity mask, not the machine's count."""
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return list(range(os.cpu_count() or 1))


def _busy_jiffies(cpu_set):
    """Time the given CPUs spent neither idle nor waiting for I/O, in clock ticks."""
    busy = 0
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpu_set:
            ticks = [int(f) for f in fields]
            busy += sum(ticks) - ticks[3] - ticks[4]
    return busy


def _own_threads_ns():
    """Per thread of this process: ns on a CPU, and ns runnable but waiting for one."""
    out = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            on_cpu, waiting = (int(v) for v in (task / "schedstat").read_text().split()[:2])
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
        out[task.name] = (on_cpu, waiting)
    return out


def load():
    """A snapshot of what runs on this process's CPUs, for noise() later;
    None where the system does not tell (it reads Linux's /proc)."""
    try:
        return {"wall": time.perf_counter(), "cpus": cpus(), "busy": _busy_jiffies(set(cpus())),
                "threads": _own_threads_ns()}
    except OSError:
        return None


def noise(before, after):
    """How much other processes ran on this process's CPUs between two
    snapshots: their average number of busy CPUs, and the time this
    process's threads waited for a CPU as a share of the time they ran."""
    if not before or not after:
        return None
    wall = after["wall"] - before["wall"]
    own = [(ns[0] - before["threads"].get(t, (0, 0))[0], ns[1] - before["threads"].get(t, (0, 0))[1])
           for t, ns in after["threads"].items()]
    ran, waited = sum(o[0] for o in own) * 1e-9, sum(o[1] for o in own) * 1e-9
    busy = (after["busy"] - before["busy"]) / os.sysconf("SC_CLK_TCK")
    return {"seconds": wall, "cpus": len(after["cpus"]),
            "others_busy_cpus": max(0.0, busy - ran) / wall,
            "own_busy_cpus": ran / wall, "own_wait_share": waited / ran if ran else 0.0}
