"""Candidate pairs: every pair of localizations within a radius, among a
random subset sized to a budget, found by SciPy's KD-tree on slabs in
parallel threads."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
from numpy.typing import NDArray
from scipy.spatial import cKDTree

# Points a slab holds at least: below this the threads' start-up and the
# halos cost more than they save.
MIN_SLAB = 50_000


def thread_count(n_threads: int) -> int:
    import os

    if n_threads >= 1:
        return int(n_threads)
    return max(1, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1))


def expected_pairs(points: NDArray[np.float64], radius: float, rng: np.random.Generator, n_threads: int) -> float:
    """About how many pairs within `radius` all of `points` hold, judged
    from the neighbours of a few thousand probes in a random subset."""
    n = len(points)
    if n < 2:
        return 0.0
    share = min(1.0, 200_000 / n)
    subset = points[rng.random(n) < share] if share < 1 else points
    if len(subset) < 2:
        return 0.0
    tree = cKDTree(subset)
    probes = points[rng.integers(0, n, min(n, 5000))]
    found = tree.query_ball_point(probes, radius, return_length=True, workers=thread_count(n_threads))
    # A probe that is in the subset finds itself.
    per_point = max(0.0, float(np.mean(found)) - share) / share
    return n * per_point / 2.0


def subset_for_budget(
    points: NDArray[np.float64], radius: float, budget: float, rng: np.random.Generator, n_threads: int
) -> NDArray[np.intp]:
    """Indices of a random subset of `points` among which the pairs within
    `radius` number about `budget` (all points when they hold fewer).
    Pairs grow as the square of the share kept."""
    n = len(points)
    total = expected_pairs(points, radius, rng, n_threads)
    share = 1.0 if total <= budget else float(np.sqrt(budget / total))
    if share >= 1.0:
        return np.arange(n)
    return np.flatnonzero(rng.random(n) < share)


def find_pairs(
    points: NDArray[np.float64],
    radius: float,
    *,
    subset: NDArray[np.intp] | None = None,
    groups: NDArray[np.integer] | None = None,
    n_threads: int = 0,
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """(idx_i, idx_j), int64, every unordered pair of distinct points of
    `subset` (all points by default) within `radius`, as indices into
    `points`; pairs whose two points share a group are left out.

    The points are sorted along their widest axis and cut into slabs of
    equal counts; each slab's KD-tree holds the slab and the points within
    `radius` above it, and keeps the pairs whose lower point is its own, so
    every pair is found exactly once.
    """
    chosen = np.arange(len(points)) if subset is None else np.asarray(subset)
    if len(chosen) < 2:
        empty = np.zeros(0, np.int64)
        return empty, empty
    local = points[chosen]
    axis = int(np.argmax(np.ptp(local, axis=0)))
    order = np.argsort(local[:, axis], kind="stable")
    chosen, local = chosen[order], local[order]
    key = local[:, axis]
    threads = thread_count(n_threads)
    n_slabs = max(1, min(4 * threads, len(chosen) // MIN_SLAB))
    cuts = np.linspace(0, len(chosen), n_slabs + 1).astype(np.intp)
    # A little more than the radius, so that rounding of the distance never
    # loses a pair that the tree finds within it.
    reach = np.searchsorted(key, key[np.maximum(cuts[1:] - 1, 0)] + radius * (1 + 1e-9) + 1e-9, side="right")
    grouped = None if groups is None else np.asarray(groups)[chosen]

    def slab(k: int) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
        a, b, c = cuts[k], cuts[k + 1], max(reach[k], cuts[k + 1])
        if b <= a:
            empty = np.zeros(0, np.int64)
            return empty, empty
        found = cKDTree(local[a:c]).query_pairs(radius, output_type="ndarray")
        i, j = found[:, 0], found[:, 1]
        keep = i < (b - a)  # query_pairs gives i < j: i is the lower point
        i, j = i[keep] + a, j[keep] + a
        if grouped is not None:
            other = grouped[i] != grouped[j]
            i, j = i[other], j[other]
        return chosen[i].astype(np.int64), chosen[j].astype(np.int64)

    if n_slabs == 1 or threads == 1:
        parts = [slab(k) for k in range(n_slabs)]
    else:
        with ThreadPoolExecutor(min(threads, n_slabs)) as pool:
            parts = list(pool.map(slab, range(n_slabs)))
    idx_i = np.concatenate([p[0] for p in parts])
    idx_j = np.concatenate([p[1] for p in parts])
    return idx_i, idx_j
