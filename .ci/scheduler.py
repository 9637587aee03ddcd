"""Runs CI's stages side by side, as many at once as this process's CPUs and
the machine's free memory allow.

The plan comes from .ci/run: one stage a line, tab-separated fields

    NAME  NEEDS(comma-separated)  CPUS  MEMORY(GiB)  MINUTES  COMMAND(shell words)

A stage starts once every stage it needs has passed and as many CPUs are free
as it asks for (or half the run's CPUs, if it asks more), and gets up to what
it asks of the free ones. The CPUs granted reach it as CI_JOBS and
CMAKE_BUILD_PARALLEL_LEVEL, so that the CPUs of the stages running at once
add up to no more than the process may use. Of the stages ready to start,
the one with the longest chain of MINUTES ahead of it (its own and its
dependents') goes first. Each stage writes its own log; one that fails stops
only the stages that need it. At the end a table gives every stage's outcome
and time, then the tail of each failed stage's log; the exit status is 1 if
any stage did not pass.
"""

import argparse
import os
import shlex
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

TAIL_LINES = 40
POLL_SECONDS = 0.5


@dataclass
class Stage:
    name: str
    needs: list
    cpus: int
    memory: float
    minutes: float
    command: list
    order: int
    dependents: list = field(default_factory=list)
    priority: float = 0.0
    outcome: str = "waiting"  # then running, ok, FAILED or not run
    granted: int = 0  # CPUs held while it runs
    given: int = 0  # CPUs it was given
    started: float = 0.0
    took: float = 0.0
    process: subprocess.Popen = None
    log: str = ""
    note: str = ""


def parse_plan(text):
    stages = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        fields = line.split("\t")
        if len(fields) != 6:
            sys.exit(f"scheduler: plan line {number} has {len(fields)} fields, not 6: {line!r}")
        name, needs, cpus, memory, minutes, command = fields
        if name in stages:
            sys.exit(f"scheduler: stage {name!r} is defined twice")
        stages[name] = Stage(
            name,
            [n for n in needs.split(",") if n],
            max(1, int(cpus)),
            float(memory),
            float(minutes),
            shlex.split(command),
            len(stages),
        )
    for stage in stages.values():
        for need in stage.needs:
            if need not in stages:
                sys.exit(f"scheduler: stage {stage.name!r} needs {need!r}, which no line defines")
            stages[need].dependents.append(stage)
    assign_priorities(stages)
    return stages


def assign_priorities(stages):
    """Each stage's MINUTES plus the longest chain of its dependents'."""
    state = {}

    def visit(stage):
        if state.get(stage.name) == "open":
            sys.exit(f"scheduler: the stages' needs form a cycle through {stage.name!r}")
        if stage.name not in state:
            state[stage.name] = "open"
            stage.priority = stage.minutes + max((visit(d) for d in stage.dependents), default=0)
            state[stage.name] = "done"
        return stage.priority

    for stage in stages.values():
        visit(stage)


def usable_memory_gib():
    """The memory free at the start: MemAvailable, capped by this cgroup's limit."""
    available = None
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) / 2**20
    try:
        with open("/sys/fs/cgroup/memory.max") as limit:
            text = limit.read().strip()
        if text != "max":
            available = min(available, int(text) / 2**30)
    except OSError:
        pass
    return available


def clock(start):
    seconds = int(time.monotonic() - start)
    return f"[{seconds // 60:3d}:{seconds % 60:02d}]"


class Scheduler:
    def __init__(self, stages, runner, log_dir):
        self.stages = stages
        self.runner = runner
        self.log_dir = log_dir
        self.cpus = len(os.sched_getaffinity(0))
        self.memory = usable_memory_gib()
        self.start = time.monotonic()
        self.running = []

    def say(self, text):
        print(f"{clock(self.start)} {text}", flush=True)

    def free(self):
        cpus = self.cpus - sum(s.granted for s in self.running)
        memory = self.memory - sum(s.memory for s in self.running)
        return cpus, memory

    def ready(self):
        waiting = [s for s in self.stages.values() if s.outcome == "waiting"]
        ready = [s for s in waiting if all(self.stages[n].outcome == "ok" for n in s.needs)]
        return sorted(ready, key=lambda s: (-s.priority, s.order))

    def launch(self, stage, cpus):
        stage.granted = stage.given = cpus
        stage.outcome = "running"
        stage.log = os.path.join(self.log_dir, stage.name + ".log")
        env = dict(
            os.environ, CI_STAGE=stage.name, CI_JOBS=str(cpus), CMAKE_BUILD_PARALLEL_LEVEL=str(cpus)
        )
        with open(stage.log, "w") as log:
            # A session of its own, so that an interrupt reaches every process
            # of the stage and nothing else.
            stage.process = subprocess.Popen(
                ["bash", self.runner, "--stage", *stage.command],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                env=env,
                start_new_session=True,
            )
        stage.started = time.monotonic()
        self.running.append(stage)
        self.say(f"start  {stage.name} ({cpus} CPU{'s' if cpus > 1 else ''})")

    def start_what_fits(self):
        # A stage waits for as many CPUs as it asks, or for half the run's if
        # it asks more: started on fewer, it would keep them for its whole
        # length. Smaller stages fill the gaps meanwhile.
        enough = (self.cpus + 1) // 2
        for stage in self.ready():
            cpus, memory = self.free()
            if cpus < min(stage.cpus, enough):
                continue
            # A stage larger than the whole machine runs once it is alone.
            if stage.memory > memory and self.running:
                continue
            self.launch(stage, min(stage.cpus, cpus))

    def reap(self):
        for stage in list(self.running):
            status = stage.process.poll()
            if status is None:
                continue
            self.running.remove(stage)
            stage.took = time.monotonic() - stage.started
            stage.granted = 0
            if status == 0:
                stage.outcome = "ok"
                self.say(f"ok     {stage.name} in {stage.took:.0f}s")
            else:
                stage.outcome = "FAILED"
                stage.note = f"exit {status}"
                self.say(
                    f"FAILED {stage.name} in {stage.took:.0f}s (exit {status}); log: {stage.log}"
                )
                self.cancel_dependents(stage)

    def cancel_dependents(self, failed):
        for stage in failed.dependents:
            if stage.outcome == "waiting":
                stage.outcome = "not run"
                stage.note = f"needs {failed.name}"
                self.say(f"skip   {stage.name}: needs {failed.name}, which failed")
                self.cancel_dependents(stage)

    def run(self):
        self.say(
            f"{len(self.stages)} stages on {self.cpus} CPUs and {self.memory:.1f} GiB; "
            f"logs in {self.log_dir}/"
        )
        while True:
            self.reap()
            self.start_what_fits()
            if not self.running:
                break
            time.sleep(POLL_SECONDS)
        return self.report()

    def stop(self):
        for stage in self.running:
            try:
                os.killpg(stage.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for stage in self.running:
            stage.process.wait()

    def report(self):
        width = max(len(s.name) for s in self.stages.values())
        lines = [f"{'stage':<{width}}  {'outcome':<8} {'time':>7}  CPUs  note"]
        for stage in sorted(self.stages.values(), key=lambda s: s.order):
            took = f"{stage.took:.0f}s" if stage.outcome in ("ok", "FAILED") else "-"
            cpus = str(stage.given or "-")
            lines.append(
                f"{stage.name:<{width}}  {stage.outcome:<8} {took:>7}  {cpus:>4}  "
                f"{stage.note}".rstrip()
            )
        total = time.monotonic() - self.start
        lines.append(f"{'all':<{width}}  {'':<8} {total:.0f}s on {self.cpus} CPUs")
        table = "\n".join(lines)
        with open(os.path.join(self.log_dir, "summary.txt"), "w") as summary:
            summary.write(table + "\n")
        print("\n== summary\n" + table)
        failed = [s for s in self.stages.values() if s.outcome == "FAILED"]
        for stage in failed:
            print(f"\n== the last {TAIL_LINES} lines of {stage.log}")
            with open(stage.log, errors="replace") as log:
                print("".join(log.readlines()[-TAIL_LINES:]), end="")
        return 0 if all(s.outcome == "ok" for s in self.stages.values()) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("plan", help="the plan file that .ci/run writes")
    parser.add_argument("--runner", required=True, help="the script that runs one stage")
    parser.add_argument("--log-dir", required=True)
    args = parser.parse_args()
    with open(args.plan) as plan:
        stages = parse_plan(plan.read())
    scheduler = Scheduler(stages, args.runner, args.log_dir)

    def interrupted(number, frame):
        scheduler.say(f"signal {number}: stopping the running stages")
        scheduler.stop()
        sys.exit(128 + number)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    return scheduler.run()


if __name__ == "__main__":
    sys.exit(main())
