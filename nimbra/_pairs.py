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


# Localizations the pair count is judged from, and probes among them.
SAMPLE = 50_000
PROBES = 5_000


def sample_indices(n: int, rng: np.random.Generator) -> NDArray[np.intp]:
    """A random sample of at most SAMPLE of range(n), for judging pair counts."""
    if n <= SAMPLE:
        return np.arange(n)
    return np.sort(rng.choice(n, SAMPLE, replace=False))


def expected_pairs(
    sample: NDArray[np.float64], n_total: int, radius: float, rng: np.random.Generator, n_threads: int
) -> float:
    """About how many pairs within `radius` the n_total points hold, of which
    `sample` are a uniform random sample: judged from the neighbours of a few
    thousand probes among the sample."""
    if len(sample) < 2 or n_total < 2:
        return 0.0
    share = len(sample) / n_total
    tree = cKDTree(sample)
    probes = sample[rng.integers(0, len(sample), min(len(sample), PROBES))]
    found = tree.query_ball_point(probes, radius, return_length=True, workers=thread_count(n_threads))
    # Each probe finds itself.
    per_point = max(0.0, float(np.mean(found)) - 1.0) / share
    return n_total * per_point / 2.0


def budget_share(
    sample: NDArray[np.float64], n_total: int, radius: float, budget: float, rng: np.random.Generator, n_threads: int
) -> float:
    """The share of the points to keep so that the pairs within `radius`
    among them number about `budget` (1 when they hold fewer): pairs grow
    as the square of the share."""
    total = expected_pairs(sample, n_total, radius, rng, n_threads)
    return 1.0 if total <= budget else float(np.sqrt(budget / total))


def subset_for_budget(
    points: NDArray[np.float64], radius: float, budget: float, rng: np.random.Generator, n_threads: int
) -> NDArray[np.intp]:
    """Indices of a random subset of `points` among which the pairs within
    `radius` number about `budget` (all points when they hold fewer)."""
    n = len(points)
    share = budget_share(points[sample_indices(n, rng)], n, radius, budget, rng, n_threads)
    if share >= 1.0:
        return np.arange(n)
    return np.flatnonzero(rng.random(n, dtype=np.float32) < share)


def find_pairs(
    points: NDArray[np.float64],
    radius: float,
    *,
    subset: NDArray[np.intp] | None = None,
    groups: NDArray[np.integer] | None = None,
    ids: NDArray[np.integer] | None = None,
    n_threads: int = 0,
) -> tuple[NDArray[np.integer], NDArray[np.integer]]:
    """(idx_i, idx_j), int32 (int64 past 2^31 points), every unordered pair of distinct points of
    `subset` (all points by default) within `radius`, as indices into
    `points` (or the `ids` of those points, when given); pairs whose two
    points share a group are left out.

    The points are sorted along their widest axis and cut into slabs of
    equal counts; each slab's KD-tree holds the slab and the points within
    `radius` above it, and keeps the pairs whose lower point is its own, so
    every pair is found exactly once.
    """
    chosen = np.arange(len(points)) if subset is None else np.asarray(subset)
    if len(chosen) < 2:
        empty = np.zeros(0, np.int32)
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

    # The narrowest index type that holds every index: pairs are the
    # largest arrays of an estimate.
    largest = len(points) if ids is None else int(ids.max(initial=0)) + 1
    index_type = np.int32 if largest < 2**31 else np.int64
    named = chosen if ids is None else np.asarray(ids)[chosen]

    def slab(k: int) -> tuple[NDArray[np.integer], NDArray[np.integer]]:
        a, b, c = cuts[k], cuts[k + 1], max(reach[k], cuts[k + 1])
        if b <= a:
            empty: NDArray[np.integer] = np.zeros(0, index_type)
            return empty, empty
        found = cKDTree(local[a:c]).query_pairs(radius, output_type="ndarray")
        keep = found[:, 0] < (b - a)  # query_pairs gives i < j: i is the lower point
        if grouped is not None:
            keep &= grouped[found[:, 0] + a] != grouped[found[:, 1] + a]
        i = named[found[keep, 0] + a].astype(index_type)
        j = named[found[keep, 1] + a].astype(index_type)
        del found, keep
        return i, j

    if n_slabs == 1 or threads == 1:
        parts = [slab(k) for k in range(n_slabs)]
    else:
        with ThreadPoolExecutor(min(threads, n_slabs)) as pool:
            parts = list(pool.map(slab, range(n_slabs)))
    idx_i = np.concatenate([p[0] for p in parts])
    idx_j = np.concatenate([p[1] for p in parts])
    del parts
    return idx_i, idx_j
