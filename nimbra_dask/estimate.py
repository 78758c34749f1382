"""nimbra.estimate_drift over localizations partitioned on a Dask cluster.

The estimate needs a bounded number of localizations however many there are
(the in-memory estimator itself fits at most a budget of pairs among a
random subset of them), so the cluster draws two random samples of the
localizations where the partitions live, a chunk at a time: the first
reaches the client and is fitted there by nimbra's estimator, with the
segments set from the whole acquisition; the second, which the fit never
saw, stays on the cluster and checks the correction against none, its pairs
found where its partitions live (drift_cost_and_gradient). Only the sample,
the frame range and the counts travel.
"""

from __future__ import annotations

import warnings
from typing import Any

import dask
import dask.array as da
import numpy as np
from numpy.typing import ArrayLike, NDArray

from nimbra import DriftResult, DriftWarning
from nimbra._timeline import edges_for
from nimbra.drift import CUTOFF, FINAL_WIDTH, NO_WORSE, estimate_with_edges

from .drift import drift_cost_and_gradient
from .graph import as_dask, known_rows, with_rows

# Localizations of the sample the fit is made from: more than the in-memory
# estimator fits at its largest pair budget.
SAMPLE = 2_000_000


def _draw(block: NDArray[Any], seed: int, index: int, share: float, which: int) -> NDArray[np.bool_]:
    """A chunk's membership of sample `which` (0: the fit's, 1: the
    check's): the two never share a localization."""
    u = np.random.default_rng([seed, index]).random(len(block))
    return (u >= which * share) & (u < (which + 1) * share)


def _members(rows: da.Array, seed: int, share: float, which: int) -> da.Array:
    blocks = rows.to_delayed().ravel()
    parts = [
        da.from_delayed(dask.delayed(_draw)(b, seed, k, share, which), shape=(c,), dtype=bool)
        for k, (b, c) in enumerate(zip(blocks, rows.chunks[0], strict=True))
    ]
    return da.concatenate(parts) if parts else da.zeros(0, bool)


def estimate_drift(
    coords: ArrayLike,
    frames: ArrayLike,
    precision: ArrayLike,
    *,
    frames_per_segment: int | None = None,
    n_segments: int | None = None,
    max_drift: ArrayLike | None = None,
    n_threads: int = 0,
    progress: Any = None,
    seed: int | None = None,
    sample: int = SAMPLE,
) -> DriftResult:
    """nimbra.estimate_drift over Dask arrays chunked along n (NumPy arrays
    are taken as one chunk), with the same parameters and result.

    The segments and the localizations per segment are those of all the
    data; the uncertainties are those of the sample's fit. ``diagnostics``
    gives the sample's size and the held-out check's figure.

    Parameters
    ----------
    coords : dask or NumPy array, shape (n, 2) or (n, 3)
        Chunked along n, with known chunk sizes; lengths in any unit (nm in
        the examples).
    frames : dask or NumPy array of int, shape (n,)
    precision, frames_per_segment, n_segments, max_drift, n_threads, progress, seed
        As for `nimbra.estimate_drift`.
    sample : int, optional
        Localizations the fit is made from, drawn at random on the cluster
        (all of them when there are fewer); as many again, drawn apart from
        them, check the correction there.

    Returns
    -------
    nimbra.DriftResult
        As `nimbra.estimate_drift` gives it.
    """
    coords = as_dask(coords)
    frames = as_dask(frames)
    if coords.ndim != 2 or coords.shape[1] not in (2, 3):
        raise ValueError("coords must be (n, 2) or (n, 3)")
    known_rows(coords, "coords")
    known_rows(frames, "frames")
    if frames.ndim != 1 or frames.shape[0] != coords.shape[0]:
        raise ValueError("frames must be (n,), one per localization")
    if isinstance(sample, bool) or not isinstance(sample, (int, np.integer)) or sample < 2:
        raise ValueError("sample must be an integer of at least 2")
    n, dims = coords.shape
    if n < 2:
        raise ValueError("coords must hold at least two localizations")
    per_localization = (
        np.ndim(precision) >= 1 and np.shape(precision)[0] == n and not (np.ndim(precision) == 1 and n == dims)
    )
    frames = with_rows(frames, coords.chunks[0])
    first, last = (int(v) for v in dask.compute(frames.min(), frames.max()))
    edges = edges_for(first, last + 1, n, frames_per_segment, n_segments)
    seed_value = int(np.random.SeedSequence(seed).generate_state(1)[0])
    share = min(1.0, sample / n)
    fit_rows = _members(frames, seed_value, share, 0)
    picked = [coords[fit_rows], frames[fit_rows]]
    if per_localization:
        picked.append(with_rows(as_dask(precision), coords.chunks[0])[fit_rows])
    gathered = dask.compute(*picked)
    sample_precision = gathered[2] if per_localization else precision
    result = estimate_with_edges(
        gathered[0],
        gathered[1],
        sample_precision,
        edges,
        max_drift=max_drift,
        n_threads=n_threads,
        progress=progress,
        seed=seed,
    )
    result.diagnostics["sample"] = len(gathered[0])
    counts = _counts(frames, edges)
    result.segments["localizations"] = counts
    if result.status != "failed" and share < 0.5:
        gain = _held_out_gain(coords, frames, result, seed_value, share, first, last)
        result.diagnostics["held_out_gain"] = gain
        if gain < 1.0 - NO_WORSE:
            result = _refused(result, gain)
    if result.status != "ok":
        warnings.warn(f"drift estimate {result.status}: {result.message}", DriftWarning, stacklevel=2)
    return result


def _counts(frames: da.Array, edges: NDArray[np.int64]) -> NDArray[np.int64]:
    """Localizations per segment, counted on the cluster."""
    segment = frames.map_blocks(lambda block: np.searchsorted(edges, block, side="right") - 1, dtype=np.int64)
    return np.asarray(da.bincount(segment, minlength=len(edges) - 1).compute(), np.int64)


def _held_out_gain(
    coords: da.Array,
    frames: da.Array,
    result: DriftResult,
    seed: int,
    share: float,
    first: int,
    last: int,
) -> float:
    """The overlap of the held-out sample corrected over its overlap
    uncorrected, each over every pair within the cost's cutoff, found on
    the cluster."""
    rows = _members(frames, seed, share, 1)
    held = coords[rows]
    held_frames = frames[rows]
    held.compute_chunk_sizes()
    held_frames.compute_chunk_sizes()
    if held.shape[1] == 2:
        held = da.concatenate([held, da.zeros((held.shape[0], 1), chunks=(held.chunks[0], 1))], axis=1)
    times = (held_frames - first).astype(np.int64)
    per_frame = np.zeros((last - first + 1, 3))
    per_frame[:, : result.drift.shape[1]] = result.drift_at(np.arange(first, last + 1))
    width = FINAL_WIDTH * float(np.mean(result.precision[:2]))
    radius = CUTOFF * width
    corrected, _ = drift_cost_and_gradient(held, times, per_frame, width, 1.0, radius, CUTOFF)
    raw, _ = drift_cost_and_gradient(held, times, np.zeros_like(per_frame), width, 1.0, radius, CUTOFF)
    return float(corrected / raw) if raw > 0 else (np.inf if corrected > 0 else 1.0)


def _refused(result: DriftResult, gain: float) -> DriftResult:
    from dataclasses import replace

    segments = result.segments.copy()
    segments["verdict"] = "failed"
    return replace(
        result,
        drift=np.full_like(result.drift, np.nan),
        knot_values=np.full_like(result.knot_values, np.nan),
        status="failed",
        message=(f"the held-out localizations overlap less corrected than uncorrected ({gain:.3f} of their overlap)"),
        segments=segments,
    )
