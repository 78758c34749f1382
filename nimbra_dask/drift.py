"""The drift cost over every pair of localizations within a radius, found
and summed where the partitions live.

Space is cut into slabs along the axis where the drift-corrected positions
spread most. Each input chunk sends every localization to the slab that
holds it (its core) and to every other slab within `radius` of it (their
halo). Each slab finds its pairs with a KD-tree over its core and halo and
keeps a pair when the one of its two localizations with the lower index is
core there: every pair within the radius is kept by exactly one slab.
"""

from __future__ import annotations

import math
from typing import Any

import _drift
import dask
import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.spatial import cKDTree

from .graph import as_dask, known_rows, row_chunks, run, tree_sum, with_rows

SEGMENT_MESSAGE = "times must lie in [0, n_segments) for every paired localization"
# The slabs are cut from the corrected positions' extent: a NaN or an
# infinity there would leave no slab to hold it (and read as "no
# localizations"), so such positions are refused, as the pair search would.
FINITE_MESSAGE = "coords - mu[times] must be finite"

# A halo a little wider than the radius, so that a pair the KD-tree finds
# within the radius (its distance rounded) is never missed for rounding.
HALO_MARGIN = 1e-9


def _corrected(coords: Any, times: Any, mu: NDArray[np.float64]) -> NDArray[np.float64]:
    times = np.asarray(times).astype(np.int64, copy=False)
    if times.size and (times.min() < 0 or times.max() >= len(mu)):
        raise ValueError(SEGMENT_MESSAGE)
    corrected: NDArray[np.float64] = np.asarray(coords, np.float64) - mu[times]
    return corrected


def _extent(coords: Any, times: Any, mu: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(lowest, highest) drift-corrected position of a chunk, per axis."""
    c = _corrected(coords, times, mu)
    if not len(c):
        return np.full(3, np.inf), np.full(3, -np.inf)
    if not np.isfinite(c).all():
        raise ValueError(FINITE_MESSAGE)
    return c.min(axis=0), c.max(axis=0)


def _plan(slabs: int, radius: float, *extents: Any) -> tuple[int, NDArray[np.float64], float] | None:
    """(axis, slab edges, halo reach) from the chunks' extents, or None when
    there are no localizations."""
    low = np.min([e[0] for e in extents], axis=0)
    high = np.max([e[1] for e in extents], axis=0)
    if not np.all(np.isfinite(low)):
        return None
    axis = int(np.argmax(high - low))
    edges = np.linspace(low[axis], high[axis], slabs + 1)
    reach = radius * (1 + HALO_MARGIN) + HALO_MARGIN * max(abs(low[axis]), abs(high[axis]))
    return axis, edges, reach


def _split(
    coords: Any, times: Any, first: int, mu: NDArray[np.float64], slabs: int, plan: Any
) -> tuple[tuple[Any, ...], ...]:
    """The chunk's localizations per slab: (indices, coords, times, core)."""
    if plan is None:
        empty = (np.zeros(0, np.int64), np.asarray(coords)[:0], np.asarray(times)[:0], np.zeros(0, bool))
        return (empty,) * slabs
    axis, edges, reach = plan
    u = _corrected(coords, times, mu)[:, axis]
    core = np.clip(np.searchsorted(edges[1:-1], u, side="right"), 0, slabs - 1)
    lowest = np.clip(np.searchsorted(edges[1:], u - reach, side="left"), 0, slabs - 1)
    highest = np.clip(np.searchsorted(edges[:-1], u + reach, side="right") - 1, 0, slabs - 1)
    highest = np.maximum(highest, core)
    lowest = np.minimum(lowest, core)
    count = highest - lowest + 1
    rows = np.repeat(np.arange(len(u)), count)
    slab = np.repeat(lowest, count) + (np.arange(len(rows)) - np.repeat(np.cumsum(count) - count, count))
    order = np.argsort(slab, kind="stable")
    rows, slab = rows[order], slab[order]
    bounds = np.searchsorted(slab, np.arange(slabs + 1))
    coords, times = np.asarray(coords), np.asarray(times)
    return tuple(
        (rows[a:b] + first, coords[rows[a:b]], times[rows[a:b]], slab[a:b] == core[rows[a:b]])
        for a, b in zip(bounds[:-1], bounds[1:], strict=True)
    )


def _slab_cost(
    pieces: list[Any], mu: NDArray[np.float64], sigma: float, sigma_factor: float, radius: float, cutoff_sigmas: float
) -> tuple[float, NDArray[np.float64]]:
    """The cost and gradient of the pairs a slab keeps."""
    index = np.concatenate([p[0] for p in pieces])
    core = np.concatenate([p[3] for p in pieces])
    if not core.any():
        return 0.0, np.zeros(mu.shape)
    coords = np.concatenate([p[1] for p in pieces])
    times = np.concatenate([p[2] for p in pieces])
    pairs = cKDTree(_corrected(coords, times, mu)).query_pairs(radius, output_type="ndarray")
    i, j = pairs[:, 0], pairs[:, 1]
    lower = np.where(index[i] < index[j], i, j)
    keep = core[lower]
    return _drift.cost_and_gradient(coords, times, i[keep], j[keep], mu, sigma, sigma_factor, cutoff_sigmas, 1)


def _add(*parts: Any) -> tuple[Any, Any]:
    return sum(p[0] for p in parts), sum(p[1] for p in parts)


def _check(
    coords: Any, times: Any, mu: NDArray[Any], sigma: float, sigma_factor: float, radius: float, cutoff_sigmas: float
) -> None:
    """The checks of one _drift.cost_and_gradient call, in its order and with
    its messages, then those of the radius; nothing runs before they pass."""
    if coords.ndim != 2 or coords.shape[1] != 3:
        raise ValueError("coords must be (n, 3)")
    known_rows(coords, "coords")
    known_rows(times, "times")
    # The element types, mu and the numbers, exactly as each slab's call
    # takes them (its pairs are int64): a TypeError here, not on a worker.
    empty = np.zeros(0, np.int64)
    _drift.cost_and_gradient(
        np.zeros((0, 3), coords.dtype),
        np.zeros(0, times.dtype),
        empty,
        empty,
        mu,
        sigma,
        sigma_factor,
        cutoff_sigmas,
        1,
    )
    if times.ndim != 1 or times.shape[0] != coords.shape[0]:
        raise ValueError("times must be (n,), one per localization")
    if not np.isfinite(np.asarray(mu, np.float64)).all():
        raise ValueError(FINITE_MESSAGE)
    if not (isinstance(radius, (int, float, np.integer, np.floating)) and math.isfinite(radius) and radius > 0):
        raise ValueError("radius must be a positive finite number")


def drift_cost_and_gradient(
    coords: ArrayLike | Any,
    times: ArrayLike | Any,
    mu: ArrayLike,
    sigma: float,
    sigma_factor: float,
    radius: float,
    cutoff_sigmas: float = 0.0,
    *,
    partitions: int | None = None,
    progress: bool = False,
) -> tuple[float, NDArray[np.float64]]:
    """`_drift.cost_and_gradient` over every unordered pair of localizations
    whose drift-corrected positions (``coords - mu[times]``) lie within
    `radius` of each other, as scipy's cKDTree.query_pairs finds them.

    The pairs are found and summed on the cluster in `partitions` slabs;
    only the cost and the gradient reach the caller.

    Parameters
    ----------
    coords : dask or NumPy array, shape (n, 3)
        x, y, z of each localization (nm in the examples), chunked along n
        (a NumPy array is taken as one chunk).
    times : dask or NumPy array of int, shape (n,)
        The segment of each localization.
    mu : array_like, shape (n_segments, 3)
        The drift of each segment: a localization of segment t is corrected
        as ``coords - mu[t]``.
    sigma, sigma_factor, cutoff_sigmas
        As for `_drift.cost_and_gradient`.
    radius : float
        The largest distance between the corrected positions of a pair, in
        the units of coords.
    partitions : int, optional
        Slabs of space (by default one per chunk of coords).
    progress : bool, optional
        Show distributed's progress bar while the cluster works.

    Returns
    -------
    cost : float
    gradient : ndarray of float64, shape (n_segments, 3)

    Raises
    ------
    ValueError
        As one `_drift.cost_and_gradient` call would, and for corrected
        positions that are not finite (from the first step on the cluster
        for coords, before anything runs for mu).
    """
    coords, times = as_dask(coords), as_dask(times)
    given = np.asarray(mu)
    _check(coords, times, given, sigma, sigma_factor, radius, cutoff_sigmas)
    mu = np.ascontiguousarray(given, np.float64)
    n = coords.shape[0]
    slabs = max(1, int(partitions) if partitions is not None else len(coords.chunks[0]))
    chunks = coords.chunks[0] if partitions is None else row_chunks(n, slabs)
    coords, times = with_rows(coords, chunks), with_rows(times, chunks)
    coord_parts, time_parts = coords.to_delayed().ravel(), times.to_delayed().ravel()
    firsts = np.concatenate([[0], np.cumsum(chunks)[:-1]]).astype(np.int64)

    # The slabs span the corrected positions' extent along their widest axis,
    # worked out on the cluster in the same graph: one round trip a call.
    extent = dask.delayed(_extent, pure=True)
    plan = dask.delayed(_plan, pure=True)(
        slabs, radius, *(extent(c, t, mu) for c, t in zip(coord_parts, time_parts, strict=True))
    )
    split = dask.delayed(_split, pure=True, nout=slabs)
    per_chunk = [
        split(c, t, first, mu, slabs, plan) for c, t, first in zip(coord_parts, time_parts, firsts, strict=True)
    ]
    slab_cost = dask.delayed(_slab_cost, pure=True)
    parts = [
        slab_cost([pieces[s] for pieces in per_chunk], mu, sigma, sigma_factor, radius, cutoff_sigmas)
        for s in range(slabs)
    ]
    cost, gradient = run(tree_sum(parts, _add), progress)
    return float(cost), np.asarray(gradient, np.float64)
