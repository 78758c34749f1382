"""Demonstration on simulated data: a drifting set of localizations, the
drift cost with its gradient, the per-segment quality figures, and renders."""

import time

import numpy as np
from scipy.spatial import cKDTree

import _drift
import _render


def simulate(rng, n_sites=400, per_site=60, n_segments=50, field=5000.0, precision=8.0):
    sites = rng.uniform(0, field, (n_sites, 3)) * [1, 1, 0.05]
    site = rng.integers(0, n_sites, n_sites * per_site)
    times = np.sort(rng.integers(0, n_segments, site.size))
    phase = np.linspace(0, 1, n_segments)[:, None]
    drift = np.hstack([120 * np.sin(2 * phase), 80 * phase**2, 10 * phase]) - [0, 0, 0]
    coords = sites[site] + rng.normal(0, precision, (site.size, 3)) + drift[times]
    return coords, times, drift


def main():
    rng = np.random.default_rng(2026)
    coords, times, true_drift = simulate(rng)
    pairs = cKDTree(coords).query_pairs(60.0, output_type="ndarray")
    idx_i, idx_j = pairs[:, 0].copy(), pairs[:, 1].copy()
    print(f"{len(coords):,} localizations, {len(pairs):,} pairs, {len(true_drift)} segments")

    for label, mu in (("no correction", np.zeros_like(true_drift)), ("true drift", true_drift - true_drift[0])):
        start = time.perf_counter()
        cost, grad = _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, 8.0, 2.0, 3.0)
        observed, null, counts = _drift.overlap_per_segment(coords, times, idx_i, idx_j, mu, 8.0, 2.0)
        took = time.perf_counter() - start
        print(f"{label:>14}: cost {cost:.6g}, |gradient| {np.linalg.norm(grad):.4g}, "
              f"observed/null {observed.sum() / null.sum():.3f}, "
              f"{int(counts.sum()) // 2:,} cross-segment pairs ({took * 1e3:.1f} ms)")

    x, y = coords[:, 0], coords[:, 1]
    for gaussian in (False, True):
        image, color, count = _render.render(x, y, 8.0, 8.0, 1.0, np.zeros((0, 3)), 0.0, 0.0, 10.0,
                                             512, 512, gaussian)
        print(f"render {'Gaussians' if gaussian else 'points':>9}: {count:,} localizations in the "
              f"{image.shape[1]} x {image.shape[0]} image, total weight {image.sum(dtype=np.float64):.1f}")


if __name__ == "__main__":
    main()
