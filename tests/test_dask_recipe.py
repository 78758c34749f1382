"""The Dask recipe: chunked runs on a local cluster agree with one call."""

import sys
from pathlib import Path

import _drift
import _render
import numpy as np
import pytest
from conftest import make_drift_case

distributed = pytest.importorskip("dask.distributed")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import dask_recipe  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


def test_drift_over_pair_chunks(client):
    case = make_drift_case(n=500, n_segments=12, n_pairs=20_000, spread=20.0)
    args = [case[k] for k in ("coords", "times", "idx_i", "idx_j", "mu")]
    cost, grad = dask_recipe.cost_and_gradient(client, *args, 1.0, 2.0, 3.0, chunk_pairs=3_000)
    want_cost, want_grad = _drift.cost_and_gradient(*args, 1.0, 2.0, 3.0, 1)
    assert cost == pytest.approx(want_cost, rel=1e-12)
    np.testing.assert_allclose(grad, want_grad, rtol=1e-10, atol=1e-12)
    stats = dask_recipe.overlap_per_segment(client, *args, 1.0, 2.0, chunk_pairs=3_000)
    for got, want in zip(stats, _drift.overlap_per_segment(*args, 1.0, 2.0, 1), strict=True):
        np.testing.assert_allclose(got, want, rtol=1e-12)


@pytest.mark.parametrize("gaussian", [False, True])
def test_render_over_localization_chunks(client, gaussian):
    rng = np.random.default_rng(4)
    n = 30_000
    x, y = rng.uniform(-5, 105, (2, n)).astype(np.float32)
    sigma = rng.uniform(0.3, 2, n).astype(np.float32)
    color = rng.uniform(0, 1, (n, 3)).astype(np.float32)
    args = (x, y, sigma, sigma, 1.0, color, 0.0, 0.0, 1.0, 100, 80, gaussian)
    image, col, count = dask_recipe.render(client, *args, chunk=7_000)
    want = _render.render(*args, n_threads=1)
    assert count == want[2]
    np.testing.assert_allclose(image, want[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(col, want[1], rtol=1e-5, atol=1e-5)
