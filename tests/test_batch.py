"""The batch example on a local Dask cluster gives what the same fits give
serially, reports a failed task without losing the others, and names the
spectra whose fits stay above the noise."""
import importlib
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
    limit = batch.misfit_limit(problems[0].values)
    # Short fits stay far above the noise; the failed one (NaN) has no misfit to judge.
    assert batch.under_converged(remote.rows["misfit"], limit) == [0, 1, 3, 4]
    # The true spectra misfit by their noise alone (spectrum 2's NaN error bar
    # makes its misfit NaN, which is never named).
    truth = np.array([p.misfit(sf.score_spectrum(p, p.spectrum)[0]) for p in problems])
    assert np.all(np.abs(np.delete(truth, 2) - 1.0) < 0.5) and np.isnan(truth[2])
    assert batch.under_converged(truth, limit) == []
    assert batch.convergence_warning(truth, problems[0].values) is None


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
