"""The batch example on a local Dask cluster gives what the same fits give
serially, reports a failed task without losing the others, and names the
spectra whose fits stay above the noise."""
import importlib
import os
import shutil
import signal
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed", reason="dask.distributed is not installed (the `dask` extra)")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
STEPS = 3000


@pytest.fixture(scope="module")
def batch():
    with pytest.MonkeyPatch.context() as mp:
        mp.syspath_prepend(str(EXAMPLES))
        return importlib.import_module("batch")


@pytest.fixture(scope="module")
def client(batch):
    from distributed import Client

    with batch.local_cluster(2) as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def problems(batch):
    return batch.make_problems(5, nom=16, seed=3, nan_at=2)


@pytest.fixture(scope="module")
def remote(batch, client, problems):
    assert len(client.scheduler_info()["workers"]) == 2
    return batch.run_batch(client, problems, steps=STEPS, entries=10, seed=1,
                           show_progress=False)


def test_cluster_results_equal_serial_results_bit_for_bit(batch, problems, remote):
    local = batch.run_serial(problems, steps=STEPS, entries=10, seed=1)
    assert remote.rows.keys() == local.rows.keys() and len(remote.rows) == 8
    for key, value in remote.rows.items():
        assert value.shape[0] == 5
        assert value.tobytes() == local.rows[key].tobytes(), key
    assert [i for i, _ in local.failed] == [i for i, _ in remote.failed] == [2]


def test_a_failed_task_is_reported_and_the_others_kept(problems, remote, tmp_path):
    (index, exc), = remote.failed
    assert index == 2 and isinstance(exc, ValueError) and "error bar" in str(exc)
    assert np.all(np.isnan(remote.rows["spectrum"][2]))
    assert np.all(np.isfinite(np.delete(remote.rows["spectrum"], 2, axis=0)))

    out = tmp_path / "b.npz"
    remote.save(str(out), problems)
    with np.load(out) as saved:
        assert saved["failed"].tolist() == [2]
        assert saved["errors"][0].startswith("ValueError: ")
        np.testing.assert_array_equal(saved["chi"], remote.rows["chi"])
        assert saved["true_centres"].shape == saved["centres"].shape == (5, 2)


def test_warning_names_the_short_fits_and_never_the_truth(batch, problems, remote):
    sf = batch.sf
    limit = sf.misfit_limit(problems[0].values)
    # Short fits stay far above the noise; the failed one (NaN) has no misfit to judge.
    assert batch.cli.under_converged(remote.rows["misfit"], limit) == [0, 1, 3, 4]
    # The true spectra misfit by their noise alone (spectrum 2's NaN error bar
    # makes its misfit NaN, which is never named).
    truth = np.array([p.misfit(sf.score_spectrum(p, p.spectrum)[0]) for p in problems])
    assert np.all(np.abs(np.delete(truth, 2) - 1.0) < 0.5) and np.isnan(truth[2])
    assert batch.cli.under_converged(truth, limit) == []
    assert batch.cli.convergence_warning(truth, problems[0].values) is None


def test_the_script_warns_of_spectra_above_the_noise(batch, client, tmp_path, capsys):
    out = tmp_path / "b.npz"
    status = batch.main(["--n", "3", "--steps", "2000", "--entries", "10", "--quiet",
                         "--scheduler", client.scheduler.address, "--out", str(out)])
    captured = capsys.readouterr()
    assert status == 0 and "3 of 3 spectra" in captured.out
    with np.load(out) as saved:
        misfit = saved["misfit"]
    assert np.all(misfit > 1.5)
    warning = captured.err.splitlines()
    assert warning[0].startswith("warning: 3 of 3 spectra") and "above 1.50" in warning[0]
    assert warning[1].strip().startswith(
        "spectrum (misfit) " + ", ".join(f"{i} ({m:.2f})" for i, m in enumerate(misfit)))


def test_results_are_written_as_they_arrive(batch, client, problems, tmp_path):
    saver = batch.Saver(str(tmp_path / "b.npz"), problems, every=0.0)
    arrived = []

    def on_result(outcomes):
        saver(outcomes)
        arrived.append(len(outcomes))
        with np.load(saver.path) as saved:  # each write is a whole file of what has arrived
            done = np.count_nonzero(~np.isnan(saved["chi"])) if "chi" in saved else 0
            assert done + saved["failed"].size == len(outcomes)

    batch.run_batch(client, problems, steps=2000, entries=10, seed=1, show_progress=False,
                    on_result=on_result)
    assert arrived == [1, 2, 3, 4, 5]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.npz"]


def test_results_are_kept_when_the_final_write_fails(batch, problems, remote, tmp_path, capsys):
    folder = tmp_path / "gone"
    folder.mkdir()
    saver = batch.Saver(str(folder / "b.npz"), problems)
    folder.rmdir()  # after the options were checked, before the end
    kept = batch.keep(remote, saver)
    assert kept is not None and kept != str(saver.path)
    with np.load(kept) as saved:
        np.testing.assert_array_equal(saved["chi"], remote.rows["chi"])
    Path(kept).unlink()
    assert capsys.readouterr().err.startswith(f"cannot write {saver.path}: ")


def test_the_local_cluster_counts_the_cpus_this_process_may_use(batch, monkeypatch):
    if hasattr(batch.os, "sched_getaffinity"):
        assert batch.usable_cpus() == len(batch.os.sched_getaffinity(0))
        monkeypatch.setattr(batch.os, "sched_getaffinity", lambda pid: {0, 3})
        assert batch.usable_cpus() == 2
    else:
        assert batch.usable_cpus() == (batch.os.cpu_count() or 1)
    assert batch.parse_args([]).workers == batch.usable_cpus()


BAD_OPTIONS = [
    ("--n", "0", "must be at least 1, got 0"),
    ("--workers", "0", "must be at least 1, got 0"),
    ("--steps", "1999", "must be at least 2000 (two blocks of 1000 steps), got 1999"),
    ("--entries", "1", "must be at least 2 (an exchange moves weight between two), got 1"),
    ("--noise", "-0.5", "must be a finite number above 0, got -0.5"),
    ("--seed", "-1", "must be at least 0, got -1"),
    ("--timeout", "0", "must be a finite number above 0, got 0"),
    ("--scheduler", "nonsense",
     "'nonsense' is not an address of the form PROTOCOL://HOST:PORT, such as tcp://HOST:8786"),
    # Without its protocol Dask would take it for tcp and wait on it.
    ("--scheduler", "localhost:8786",
     "'localhost:8786' is not an address of the form PROTOCOL://HOST:PORT"),
    ("--scheduler", "tcp://host", "'tcp://host' is not an address of the form tcp://HOST:PORT"),
    ("--scheduler", "tcp://host:70000",
     "'tcp://host:70000' is not an address of the form tcp://HOST:PORT"),
    ("--scheduler", "htp://host:8786", "unknown protocol 'htp' in 'htp://host:8786'; one of "),
    ("--nan-at", "32", "must be a spectrum index below --n 32, got 32"),
    ("--out", "batch.csv", "'batch.csv' must end in .npz"),
    ("--out", "{tmp}/none/b.npz", "cannot write '{tmp}/none/b.npz': no folder '{tmp}/none'"),
]


@pytest.mark.parametrize("option, value, message", BAD_OPTIONS,
                         ids=[f"{o}={v}" for o, v, _ in BAD_OPTIONS])
def test_a_bad_option_is_refused_at_once_with_a_usage_error(batch, capsys, tmp_path, option,
                                                           value, message):
    with pytest.raises(SystemExit) as stop:
        batch.parse_args([option, value.format(tmp=tmp_path)])
    assert stop.value.code == 2
    last = capsys.readouterr().err.splitlines()[-1]
    assert f": error: argument {option}: {message.format(tmp=tmp_path)}" in last


def test_help_names_each_default_once(batch, capsys):
    with pytest.raises(SystemExit):
        batch.parse_args(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "(default: None)" not in text and text.count("default") == 8
    assert f"(default: {batch.usable_cpus()}, the CPUs this process may use)" in text


def test_a_scheduler_that_does_not_answer_ends_the_run_in_one_line(batch, tmp_path):
    import socket

    with socket.socket() as closed:  # bound, never listening: connections are refused
        closed.bind(("127.0.0.1", 0))
        address = "tcp://127.0.0.1:%d" % closed.getsockname()[1]
        with pytest.raises(SystemExit) as stop:
            batch.main(["--scheduler", address, "--timeout", "0.5",
                        "--out", str(tmp_path / "b.npz")])
    assert stop.value.code == f"batch.py: no scheduler answered at {address} within 0.5 s (OSError)"


def test_the_script_reports_a_failed_task_in_one_line_and_closes_quietly(tmp_path):
    out = tmp_path / "b.npz"
    run = subprocess.run([sys.executable, str(EXAMPLES / "batch.py"), "--n", "2", "--steps",
                          "2000", "--entries", "10", "--workers", "2", "--nan-at", "1",
                          "--out", str(out)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 1
    err = run.stderr.splitlines()
    assert err[0] == ("spectrum 1 failed: ValueError: sqmc holds a data value or error bar "
                      "that is not finite and positive")
    # Then the warning, in two lines; no log of Dask's, no bar (stderr is a pipe).
    assert err[1].startswith("warning: 1 of 2 spectra") and len(err) == 3, run.stderr
    done = run.stdout.splitlines()[1]
    assert done.startswith("1 of 2 spectra in ") and done.endswith(f"; results in {out}")
    with np.load(out) as saved:
        assert saved["failed"].tolist() == [1]


# A child that runs the script and says "arrived K" as each result arrives.
COUNTING_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import batch
handle = batch.Saver.__call__
def counted(self, outcomes):
    handle(self, outcomes)
    print("arrived", len(outcomes), flush=True)
batch.Saver.__call__ = counted
if sys.argv[2] == "--first-only-quick":
    # Every spectrum after the first takes a thousand times its steps, so
    # that however fast or slow the machine (or Dask's submitting of the
    # tasks), the first result arrives while the others still run.
    fit = batch.fit_task
    def first_only_quick(index, problem, steps, entries, seed):
        return fit(index, problem, steps if index == 0 else 1000 * steps, entries, seed)
    batch.fit_task = first_only_quick
    del sys.argv[2]
sys.exit(batch.main(sys.argv[2:]))
"""


def batch_child(*options, first_only_quick=False, **popen):
    child_options = ["--first-only-quick"] if first_only_quick else []
    return subprocess.Popen([sys.executable, "-c", COUNTING_CHILD, str(EXAMPLES), *child_options,
                             "--quiet", "--entries", "10", *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


@pytest.mark.parametrize("signum, status, whole_group", [
    # Ctrl-C in a terminal: SIGINT to the script and its workers at once.
    (signal.SIGINT, 130, True),
    # kill: SIGTERM to the script alone.
    (signal.SIGTERM, 143, False),
], ids=["ctrl-c", "kill"])
def test_an_interrupted_batch_saves_every_finished_spectrum_in_one_line(tmp_path, signum,
                                                                        status, whole_group):
    out = tmp_path / "b.npz"
    # The first fit takes a fraction of a second and the others minutes each,
    # so the signal meets the batch in the middle however slow the machine
    # is to deliver it.
    total = 8
    child = batch_child("--n", str(total), "--steps", "60000", "--workers", "2", "--out", str(out),
                        first_only_quick=True, start_new_session=True)
    try:
        lines = []
        while not any(line.startswith("arrived") for line in lines):
            line = child.stdout.readline()
            assert line, child.stderr.read()
            lines.append(line)
        if whole_group:
            os.killpg(child.pid, signum)
        else:
            child.send_signal(signum)
        out_text, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
    assert child.returncode == status, err
    with np.load(out) as saved:
        finished, chi = saved["finished"], saved["chi"]
    arrived = max(int(line.split()[1]) for line in lines + out_text.splitlines()
                  if line.startswith("arrived"))
    assert np.count_nonzero(finished) == arrived >= 1
    assert np.all(np.isfinite(chi[finished])) and np.all(np.isnan(chi[~finished]))
    assert arrived < total
    assert err == (f"interrupted: {arrived} of {total} spectra saved in {out} "
                   "(unfinished rows are NaN)\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.npz"]  # no .tmp beside it


def test_the_results_file_takes_the_umask_and_replaces_the_old_one_whole(batch, problems,
                                                                         remote, tmp_path):
    out = tmp_path / "b.npz"
    out.write_bytes(b"an older run")
    umask = os.umask(0o027)
    try:
        saver = batch.Saver(str(out), problems)
    finally:
        os.umask(umask)
    saver.write(remote)
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    with np.load(out) as saved:
        assert saved["finished"].tolist() == [True] * 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.npz"]


def test_a_periodic_write_that_fails_is_warned_of_once_and_the_fits_go_on(batch, client,
                                                                          problems, tmp_path,
                                                                          capsys):
    folder = tmp_path / "gone"
    folder.mkdir()
    saver = batch.Saver(str(folder / "b.npz"), problems, every=0.0)
    folder.rmdir()  # after the options were checked
    done = batch.run_batch(client, problems, steps=2000, entries=10, seed=1,
                           show_progress=False, on_result=saver)
    assert done.finished.all() and len(saver.outcomes) == 5
    warning, = capsys.readouterr().err.splitlines()
    assert warning.startswith(f"warning: cannot write {saver.path} (No such file or directory)"
                              "; the fits go on")


FULL_DISK_CHILD = """
set -e
mount -t tmpfs -o size=256k tmpfs "$1"
cat /dev/zero > "$1/filler" 2>/dev/null || true
shift
exec "$@"
"""


def test_a_full_disk_loses_no_result(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a small tmpfs in a private mount namespace needs root and unshare")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"unshare -m is refused here: {probe.stderr.decode().strip()}")
    disk, temporary = tmp_path / "disk", tmp_path / "tmp"
    disk.mkdir()
    temporary.mkdir()
    run = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK_CHILD, "sh",
         str(disk), sys.executable, str(EXAMPLES / "batch.py"), "--quiet", "--n", "3",
         "--steps", "2000", "--entries", "10", "--workers", "2", "--out", str(disk / "b.npz")],
        capture_output=True, text=True, timeout=300, env=dict(os.environ, TMPDIR=str(temporary)))
    err = run.stderr.splitlines()
    assert run.returncode == 1, run.stderr
    assert err[0].startswith(f"warning: cannot write {disk}/b.npz (No space left on device); "
                             "the fits go on")
    assert err[1] == f"cannot write {disk}/b.npz: No space left on device"
    kept, = temporary.glob("batch-*.npz")
    assert run.stdout.splitlines()[1].endswith(f"; results in {kept}")
    with np.load(kept) as saved:
        assert saved["finished"].all() and np.all(np.isfinite(saved["chi"]))
    assert not any(line.startswith("Traceback") for line in err)
