"""The batch example on a local Dask cluster gives what the same fits give
serially, and reports a failed task without losing the others."""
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
