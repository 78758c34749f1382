"""When does a cluster pay off? One drift evaluation over every pair within a
radius: on one machine (cKDTree over all localizations, then one
_drift.cost_and_gradient call on every core) against nimbra_dask on a local
cluster of two single-threaded worker processes, whose data are made on the
workers.

    python benchmarks/dask_scaling.py [n]        # default n = 10,000,000
"""

import sys
import time

import _drift
import dask.array as da
import distributed
import numpy as np
from scipy.spatial import cKDTree

import nimbra_dask

RADIUS, SIGMA, SEGMENTS = 20.0, 5.0, 100


def localizations(n, chunks):
    """Clustered localizations (200 per site, 10 nm spread, 25 nm in z) in a
    field that grows with n, in acquisition order, as a Dask array."""
    side = 20_000.0 * np.sqrt(n / 1e6)
    rs = da.random.RandomState(3)
    n_sites = n // 200
    sites = rs.uniform(0, 1, (n_sites, 3), chunks=(n_sites, 3)) * np.array([side, side, 500.0])
    pick = rs.randint(0, n_sites, n, chunks=chunks)
    coords = sites[pick] + rs.normal(0, 1, (n, 3), chunks=(chunks, 3)) * np.array([10.0, 10.0, 25.0])
    times = (da.arange(n, chunks=chunks) * SEGMENTS // n).astype(np.int64)
    return coords.rechunk((chunks, 3)), times


def main(n):
    mu = np.random.default_rng(1).normal(0, 2.0, (SEGMENTS, 3))
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        coords, times = localizations(n, chunks=1_000_000)
        coords, times = client.persist([coords, times])
        distributed.wait([coords, times])
        start = time.perf_counter()
        cost, _ = nimbra_dask.drift_cost_and_gradient(coords, times, mu, SIGMA, 2.0, RADIUS, 3.0, partitions=16)
        cluster_s = time.perf_counter() - start
        local_coords, local_times = coords.compute(), times.compute()

    start = time.perf_counter()
    pairs = cKDTree(local_coords - mu[local_times]).query_pairs(RADIUS, output_type="ndarray")
    found_s = time.perf_counter() - start
    want, _ = _drift.cost_and_gradient(local_coords, local_times, pairs[:, 0], pairs[:, 1], mu, SIGMA, 2.0, 3.0, 2)
    one_s = time.perf_counter() - start
    assert abs(cost - want) <= 1e-9 * abs(want)
    print(f"n = {n:,} localizations, {len(pairs):,} pairs within {RADIUS:g} nm")
    print(
        f"one machine: {one_s:.1f} s ({found_s:.1f} s of it the pair search, "
        f"{(local_coords.nbytes + local_times.nbytes + pairs.nbytes) / 2**20:,.0f} MB of localizations and pairs)"
    )
    print(f"local cluster, 2 workers x 1 thread: {cluster_s:.1f} s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000)
