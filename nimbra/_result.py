"""What estimate_drift returns."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._inputs import frame_numbers
from ._timeline import Curve

Status = Literal["ok", "uncertain", "failed"]
STATUSES = ("ok", "uncertain", "failed")
VERDICTS = ("ok", "uncertain", "failed")


class DriftWarning(UserWarning):
    """An estimate of the drift that may be wrong (status "uncertain"), or
    none at all (status "failed"); the result says why."""


def segment_table(dims: int, n_segments: int) -> NDArray[np.void]:
    dtype = np.dtype(
        [
            ("first_frame", np.int64),
            ("end_frame", np.int64),
            ("localizations", np.int64),
            ("pairs", np.int64),
            ("uncertainty", np.float64, (dims,)),
            ("verdict", "U9"),
        ]
    )
    return np.zeros(n_segments, dtype)


@dataclass(frozen=True, repr=False, eq=False)
class DriftResult:
    """The drift of an acquisition, segment by segment, and how far to trust it.

    Attributes
    ----------
    drift : ndarray, shape (n_segments, d)
        Drift of each segment at its centre frame, in the units of coords,
        segment 0 at zero: a localization is corrected by subtracting the
        drift at its frame (``coords - drift_at(frames)``). NaN when the
        status is "failed".
    segment_edges : ndarray of int64, shape (n_segments + 1,)
        First frame of each segment, then one past the last frame.
    status : {"ok", "uncertain", "failed"}
        "ok": every check passed. "uncertain": an estimate is given, but
        some segments could not be confirmed (see `segments` and
        `message`). "failed": the data do not support an estimate.
    message : str
        Why the status is what it is.
    segments : structured ndarray, shape (n_segments,)
        Per segment: ``first_frame``, ``end_frame`` (one past its last),
        ``localizations`` (in the segment), ``pairs`` (pairs of the final
        fit that touch it), ``uncertainty`` (1 sigma per axis of its drift,
        relative to the mean drift over the localizations, in the units of
        coords) and ``verdict`` ("ok", "uncertain" or "failed").
    steps : tuple of int
        Frames at which a sudden jump was found: the drift changes between
        frame f - 1 and frame f.
    precision : ndarray, shape (d,)
        The localization precision per axis that set the kernel widths.
    diagnostics : dict
        Figures of the run (times, pairs, smoothing) for the curious.
    """

    drift: NDArray[np.float64]
    segment_edges: NDArray[np.int64]
    status: Status
    message: str
    segments: NDArray[np.void]
    steps: tuple[int, ...]
    precision: NDArray[np.float64]
    knot_positions: NDArray[np.float64] = field(repr=False)
    knot_values: NDArray[np.float64] = field(repr=False)
    diagnostics: dict[str, Any] = field(default_factory=dict, repr=False)

    @property
    def uncertainty(self) -> NDArray[np.float64]:
        """(n_segments, d): 1 sigma of each segment's drift per axis."""
        return np.asarray(self.segments["uncertainty"])

    @property
    def ok(self) -> bool:
        """Whether the status is "ok"."""
        return self.status == "ok"

    def drift_at(self, frames: ArrayLike) -> NDArray[np.float64]:
        """The drift at each frame, (n, d), in the units of coords.

        Linear between the centre frames of the segments (and extended
        linearly beyond the first and the last centre), with a step at each
        frame of `steps`. NaN when the status is "failed".

        Parameters
        ----------
        frames : array_like of int, shape (n,)
            Frame numbers, as in the data of the estimate.

        Returns
        -------
        ndarray of float64, shape (n, d)
            The drift at each frame, in the units of coords: subtract it
            from a localization of that frame to correct it.

        Raises
        ------
        ValueError
            If a frame lies outside ``[segment_edges[0], segment_edges[-1])``.
        """
        f = _frames_of(frames)
        first, end = int(self.segment_edges[0]), int(self.segment_edges[-1])
        if f.size and (f.min() < first or f.max() >= end):
            raise ValueError(f"frames must lie in [{first}, {end}), the frames of the segments")
        curve = Curve(self.knot_positions, self.knot_values)
        return curve.at(f.astype(np.float64))

    def correct(self, coords: ArrayLike, frames: ArrayLike, *, allow_failed: bool = False) -> NDArray[np.float64]:
        """``coords - drift_at(frames)``: a new (n, d) array of drift-corrected
        localizations.

        Parameters
        ----------
        coords : array_like, shape (n, d)
            Localizations with as many columns as the data of the estimate,
            in its units.
        frames : array_like of int, shape (n,)
            The frame of each.
        allow_failed : bool, optional
            Give NaN instead of raising when the status is "failed".

        Returns
        -------
        ndarray of float64, shape (n, d)
            A new array; the caller's is not written.

        Raises
        ------
        ValueError
            If the status is "failed" (unless `allow_failed`, which gives
            NaN), if the shapes do not match, or if a frame lies outside the
            segments.
        """
        if self.status == "failed" and not allow_failed:
            raise ValueError("the drift estimate failed: " + self.message + " (pass allow_failed=True to get NaN)")
        xyz = coordinates_any(coords)
        if xyz.shape[1] != self.drift.shape[1]:
            raise ValueError(f"coords must have {self.drift.shape[1]} columns, as the data of the estimate")
        f = frame_numbers(frames, len(xyz))
        return xyz - self.drift_at(f)

    def __repr__(self) -> str:
        n, d = self.drift.shape
        verdicts = {v: int(np.sum(self.segments["verdict"] == v)) for v in VERDICTS}
        sd = self.segments["uncertainty"]
        median = np.median(sd, axis=0) if n else np.zeros(d)
        counts = ", ".join(f"{k} {v}" for k, v in verdicts.items() if v)
        span = np.ptp(self.drift, axis=0) if n and self.status != "failed" else np.full(d, np.nan)
        return (
            f"DriftResult(status={self.status!r}, {n} segments ({counts}), drift spans "
            + " / ".join(f"{s:.1f}" for s in span)
            + ", median uncertainty "
            + " / ".join(f"{s:.2f}" for s in median)
            + f", steps at {list(self.steps)}; {self.message})"
        )


def _frames_of(frames: ArrayLike) -> NDArray[np.int64]:
    array = np.asarray(frames)
    return frame_numbers(array.ravel(), array.size)


def coordinates_any(coords: ArrayLike) -> NDArray[np.float64]:
    """Like coordinates(), but NaN rows are kept: a correction leaves them NaN."""
    try:
        array = np.array(coords, dtype=np.float64, copy=True)
    except (TypeError, ValueError) as error:
        raise TypeError("coords must hold real numbers") from error
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise ValueError("coords must be (n, 2) or (n, 3)")
    return array
