"""Deterministic benchmark workloads, generated once and cached outside the
repository (NIMBRA_BENCH_CACHE, default ~/.cache/nimbra-bench)."""

import os
from pathlib import Path

import numpy as np

CACHE = Path(os.environ.get("NIMBRA_BENCH_CACHE", Path.home() / ".cache" / "nimbra-bench"))


def _cached(name, build):
    path = CACHE / f"{name}.npz"
    if path.exists():
        with np.load(path) as data:
            return {k: data[k] for k in data.files}
    arrays = build()
    CACHE.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, **arrays)
    tmp.replace(path)
    return arrays


def drift_workload(n=1_000_000, n_sites=5_000, n_segments=200, radius=60.0, n_pairs=15_000_000, seed=1):
    """D1: clustered localizations in a 20 x 20 x 0.5 um field (nm), in frame
    order, all pairs within `radius` thinned (order kept) to about `n_pairs`."""

    def build():
        from scipy.spatial import cKDTree

        rng = np.random.default_rng(seed)
        field = np.array([20_000.0, 20_000.0, 500.0])
        n_clustered = int(n * 0.9)
        sites = rng.uniform(0, 1, (n_sites, 3)) * field
        clustered = sites[rng.integers(0, n_sites, n_clustered)] + rng.normal(0, 1, (n_clustered, 3)) * [10, 10, 25]
        background = rng.uniform(0, 1, (n - n_clustered, 3)) * field
        coords = np.vstack([clustered, background])
        frames = rng.permutation(n)  # acquisition order
        coords = coords[np.argsort(frames)]
        times = (np.arange(n) * n_segments // n).astype(np.int64)
        pairs = cKDTree(coords).query_pairs(radius, output_type="ndarray")
        keep = rng.random(len(pairs)) < min(1.0, n_pairs / len(pairs))
        pairs = pairs[keep]
        steps = rng.normal(0, 0.7 / np.sqrt(3), (n_segments, 3))
        mu = np.cumsum(steps, axis=0)
        mu -= mu.mean(axis=0)
        return dict(
            coords=coords,
            times=times,
            idx_i=np.ascontiguousarray(pairs[:, 0]).astype(np.int64),
            idx_j=np.ascontiguousarray(pairs[:, 1]).astype(np.int64),
            mu=mu,
        )

    tag = f"d1_{n}_{n_sites}_{n_segments}_{radius:g}_{n_pairs}_{seed}"
    return _cached(tag, build)


def drift_f32(d):
    return dict(
        coords=d["coords"].astype(np.float32),
        times=d["times"].astype(np.int32),
        idx_i=d["idx_i"].astype(np.int32),
        idx_j=d["idx_j"].astype(np.int32),
        mu=d["mu"],
    )


def points_workload(n=10_000_000, size=4096, color=False, seed=2):
    """R1 / R1c: uniform points over a size x size image, one weight for all."""
    rng = np.random.default_rng(seed)
    out = dict(
        x=rng.uniform(0, size, n).astype(np.float32),
        y=rng.uniform(0, size, n).astype(np.float32),
        weight=np.array([1.0], np.float32),
        color=rng.uniform(0, 1, (n, 3)).astype(np.float32) if color else np.zeros((0, 3), np.float32),
        nx=size,
        ny=size,
    )
    return out


def gaussian_workload(n=1_000_000, size=2048, seed=3):
    """R2: Gaussians of 0.5 to 2 pixel widths, one weight per localization."""
    rng = np.random.default_rng(seed)
    return dict(
        x=rng.uniform(0, size, n).astype(np.float32),
        y=rng.uniform(0, size, n).astype(np.float32),
        sigma_x=rng.uniform(0.5, 2.0, n).astype(np.float32),
        sigma_y=rng.uniform(0.5, 2.0, n).astype(np.float32),
        weight=rng.uniform(0.5, 1.5, n).astype(np.float32),
        nx=size,
        ny=size,
    )


def _clustered_xy(rng, n, size):
    """Positions laid out as D1's: 90 % in clusters of 10-pixel spread around
    a few thousand sites, the rest uniform, in a random order."""
    n_clustered = int(n * 0.9)
    sites = rng.uniform(0, size, (5_000, 2))
    xy = sites[rng.integers(0, len(sites), n_clustered)] + rng.normal(0, 10, (n_clustered, 2))
    xy = np.vstack([xy, rng.uniform(0, size, (n - n_clustered, 2))])[rng.permutation(n)]
    return np.clip(xy, 0, size - 1e-3).astype(np.float32).T


def clustered_points_workload(n=10_000_000, size=4096, color=False, seed=4):
    """R1 / R1c with D1's layout: most points crowd a few rows."""
    rng = np.random.default_rng(seed)
    x, y = _clustered_xy(rng, n, size)
    out = points_workload(n=1, size=size, color=color, seed=seed)
    out.update(x=x, y=y, color=rng.uniform(0, 1, (n, 3)).astype(np.float32) if color else out["color"])
    return out


def clustered_gaussian_workload(n=1_000_000, size=2048, seed=5):
    """R2 with D1's layout."""
    rng = np.random.default_rng(seed)
    out = gaussian_workload(n=n, size=size, seed=seed)
    out["x"], out["y"] = _clustered_xy(rng, n, size)
    return out


def wide_gaussian_workload(n=20_000, size=2048, seed=6):
    """Gaussians whose windows have half-widths of about 20 to 60 pixels
    (widths of 7.5 to 22 pixels at the default roiks of 2.7)."""
    rng = np.random.default_rng(seed)
    out = gaussian_workload(n=n, size=size, seed=seed)
    out["sigma_x"] = rng.uniform(7.5, 22.0, n).astype(np.float32)
    out["sigma_y"] = rng.uniform(7.5, 22.0, n).astype(np.float32)
    return out
