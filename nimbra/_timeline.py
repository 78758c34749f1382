"""Segments, knots and time bins: how a drift curve is described.

The drift is a continuous curve, linear between knots: one knot at the
centre frame of each segment, and two knots at the same place (the values
just before and just after) wherever a jump has been found. Beyond the first
and the last centre the nearest piece is extended.

The fit does not evaluate the curve at every frame: frames are grouped into
short time bins that never straddle a knot, and all localizations of a bin
are corrected by the curve at the mean frame of the bin (exact for the mean,
since the curve is linear there). The bins are the "segments" handed to
_drift, and a knot's gradient is the weighted sum of its bins' gradients.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

# Bins per segment: fine enough that the drift within a bin is a small part
# of the localization precision even when it moves by several precisions a
# segment; _drift's scratch grows with the bin count, so it stays bounded.
BINS_PER_SEGMENT = 16
MAX_BINS = 8192

# The rule used when neither frames_per_segment nor n_segments is given.
LOCALIZATIONS_PER_SEGMENT = 2000
MAX_SEGMENTS = 200


def segment_edges(
    frames: NDArray[np.int64], frames_per_segment: int | None, n_segments: int | None
) -> NDArray[np.int64]:
    """First frame of each segment, then one past the last frame."""
    return edges_for(int(frames.min()), int(frames.max()) + 1, len(frames), frames_per_segment, n_segments)


def edges_for(
    first: int, end: int, n_localizations: int, frames_per_segment: int | None, n_segments: int | None
) -> NDArray[np.int64]:
    """The segments of frames [first, end) holding n_localizations."""
    span = end - first
    if frames_per_segment is not None and n_segments is not None:
        raise ValueError("give frames_per_segment or n_segments, not both")
    if frames_per_segment is not None:
        fps = _positive_int(frames_per_segment, "frames_per_segment")
        count = -(-span // fps)
        # The last segment holds what is left, which may be fewer frames.
        return np.append(first + fps * np.arange(count, dtype=np.int64), end)
    if n_segments is None:
        n_segments = default_segment_count(n_localizations, span)
    count = _positive_int(n_segments, "n_segments")
    if count > span:
        raise ValueError(f"n_segments must be at most the number of frames spanned ({span})")
    return first + (np.arange(count + 1, dtype=np.int64) * span) // count


def default_segment_count(n_localizations: int, span: int) -> int:
    """Segments of about LOCALIZATIONS_PER_SEGMENT localizations each,
    between 2 and MAX_SEGMENTS, never shorter than a frame."""
    count = int(round(n_localizations / LOCALIZATIONS_PER_SEGMENT))
    return max(1, min(max(count, 2), MAX_SEGMENTS, span))


def _positive_int(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a positive integer")
    return int(value)


@dataclass(frozen=True)
class Curve:
    """A piecewise linear curve over frames: values at knot positions,
    where two knots at one position make a step."""

    positions: NDArray[np.float64]  # (K,), non-decreasing
    values: NDArray[np.float64]  # (K, d)

    def at(self, frames: NDArray[np.float64]) -> NDArray[np.float64]:
        if len(self.positions) == 1:
            return np.repeat(self.values[:1], len(frames), axis=0)
        k, w = interval_weights(self.positions, frames)
        return self.values[k] * (1.0 - w)[:, None] + self.values[k + 1] * w[:, None]


def interval_weights(
    positions: NDArray[np.float64], t: NDArray[np.float64]
) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """For each t, the knot k on its left and the weight of knot k + 1,
    extending the first and the last piece beyond the ends. A position held
    by two knots (a step) is never inside a piece: t on its right takes the
    second."""
    if len(positions) == 1:
        return np.zeros(len(t), np.intp), np.zeros(len(t))
    k = np.searchsorted(positions, t, side="right") - 1
    k = np.clip(k, 0, len(positions) - 2)
    # A step's two knots share a position: a t left of it would take the
    # zero-length piece only when it equals the position, which frames
    # (integers) never do, as steps sit between frames.
    width = positions[k + 1] - positions[k]
    w = np.where(width > 0, (t - positions[k]) / np.where(width > 0, width, 1.0), 0.0)
    return k, w


class Timeline:
    """Segments, knots (segment centres and steps) and the fit's time bins."""

    def __init__(self, edges: NDArray[np.int64], steps: tuple[float, ...] = ()):
        self.edges = edges
        self.n_segments = len(edges) - 1
        self.centres = (edges[:-1] + edges[1:] - 1) / 2.0
        self.steps = tuple(sorted(steps))
        positions = np.concatenate([self.centres, np.repeat(np.asarray(self.steps, np.float64), 2)])
        order = np.argsort(positions, kind="stable")
        self.positions = positions[order]
        # Where each segment's centre knot landed among the knots.
        self.centre_knot = np.argsort(order, kind="stable")[: self.n_segments]
        self.n_knots = len(self.positions)

    def with_step(self, at: float) -> Timeline:
        return Timeline(self.edges, self.steps + (float(at),))

    def pieces(self) -> list[NDArray[np.intp]]:
        """The knots of each stretch between steps, in order."""
        cuts = [i + 1 for i in range(self.n_knots - 1) if self.positions[i + 1] == self.positions[i]]
        return np.split(np.arange(self.n_knots), cuts)

    def bin_edges(self, frames_in_use: NDArray[np.int64]) -> NDArray[np.int64]:
        """Frame edges of the time bins: within each segment about
        BINS_PER_SEGMENT of them, cut again at every knot."""
        first, end = int(self.edges[0]), int(self.edges[-1])
        width = self.bin_width()
        regular = np.arange(first, end, width, dtype=np.int64)
        # A frame at a knot's position (an integer centre) belongs to the
        # piece on its right, where its weight on the left knot is 1.
        cuts = np.ceil(self.positions).astype(np.int64)
        # Around a step, a bin a frame: where exactly it falls is then a
        # question the cost can answer to the frame.
        near_steps = [np.arange(int(np.ceil(p)) - 2 * width, int(np.ceil(p)) + 2 * width + 1) for p in self.steps]
        edges = np.unique(np.concatenate([regular, cuts, self.edges, *near_steps]))
        return edges[(edges >= first) & (edges <= end)]

    def bin_width(self) -> int:
        span = int(self.edges[-1] - self.edges[0])
        return max(1, -(-span // min(MAX_BINS, BINS_PER_SEGMENT * self.n_segments)))

    def moved_step(self, old: float, new: float) -> Timeline:
        steps = list(self.steps)
        steps[steps.index(old)] = float(new)
        return Timeline(self.edges, tuple(steps))

    def bins(self, frames: NDArray[np.int64]) -> Bins:
        edges = self.bin_edges(frames)
        index = np.searchsorted(edges, frames, side="right")
        index -= 1
        n_bins = len(edges) - 1
        count = np.bincount(index, minlength=n_bins)
        total = np.bincount(index, weights=frames.astype(np.float64), minlength=n_bins)
        # A bin's localizations move with the curve at their mean frame; an
        # empty bin takes its middle frame (it moves nothing).
        middle = (edges[:-1] + edges[1:] - 1) / 2.0
        mean_frame = np.where(count > 0, total / np.maximum(count, 1), middle)
        knot, weight = interval_weights(self.positions, mean_frame)
        # int32 below 2^31 localizations (the pairs' type must match it).
        index_type = np.int32 if len(frames) < 2**31 else np.int64
        return Bins(index.astype(index_type), knot, weight, count, edges[:-1].copy())


@dataclass(frozen=True)
class Bins:
    """Each localization's bin, and each bin's left knot and the weight of
    the knot after it."""

    of: NDArray[np.integer]  # (n,)
    knot: NDArray[np.intp]  # (n_bins,)
    weight: NDArray[np.float64]  # (n_bins,)
    count: NDArray[np.int64]  # (n_bins,)
    first_frame: NDArray[np.int64]  # (n_bins,)

    @property
    def n_bins(self) -> int:
        return len(self.knot)

    def drift(self, knot_values: NDArray[np.float64]) -> NDArray[np.float64]:
        """(n_bins, 3) drift of each bin from (K, 3) knot values."""
        w = self.weight[:, None]
        return (
            knot_values[self.knot] * (1.0 - w) + knot_values[self.knot + 1] * w
            if len(knot_values) > 1
            else (np.repeat(knot_values[:1], self.n_bins, axis=0))
        )

    def to_knots(self, per_bin: NDArray[np.float64], n_knots: int) -> NDArray[np.float64]:
        """The transpose of drift(): (n_bins, c) per-bin values summed into
        (n_knots, c) knot values."""
        out = np.zeros((n_knots, per_bin.shape[1]))
        if n_knots == 1:
            out[0] = per_bin.sum(axis=0)
            return out
        for c in range(per_bin.shape[1]):
            out[:, c] = np.bincount(self.knot, per_bin[:, c] * (1.0 - self.weight), minlength=n_knots)
            out[:, c] += np.bincount(self.knot + 1, per_bin[:, c] * self.weight, minlength=n_knots)
        return out
