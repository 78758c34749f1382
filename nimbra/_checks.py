"""Checks of a finished estimate that do not take the fit's word for it.

Registration: after correction, every pair of blocks of segments (near in
time or far apart) is correlated again, and a block counts as registered
only when most of the other blocks find it where the correction put it:
its correlation peak with each of them lies at zero shift. Agreement with
its neighbours in time alone does not count, as neighbours may share a
wrong shift. This is done twice: finely, from the histogram of pair
differences within a few kernel widths, and coarsely, from images of the
whole field within the drift bound, which sees a block put hundreds of nm
wrong.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from ._start import MIN_PEAK_SCORE, Match, fft_matches, histogram_matches

# Histogram cells of the fine check, in final kernel widths, and the window
# it searches, in cells; a peak within this many cells of zero confirms.
CHECK_CELL = 1.0
CHECK_WINDOW = 8
CONFIRM_CELLS = 2.0
# A block is registered when this share of its partner blocks confirm it.
CONFIRMING_SHARE = 0.5


@dataclass
class Registration:
    confirmed: NDArray[np.int64]  # (B,) partner blocks that find it at zero (fine)
    contradicted: NDArray[np.int64]  # (B,) partners whose peak is elsewhere (fine or coarse)
    partners: int  # B - 1

    @property
    def registered(self) -> NDArray[np.bool_]:
        need = max(1, int(np.ceil(CONFIRMING_SHARE * self.partners)))
        return (self.confirmed >= need) & (self.contradicted <= self.confirmed // 4)

    @property
    def misregistered(self) -> NDArray[np.bool_]:
        """Blocks that more partners see elsewhere than where they are."""
        return self.contradicted > np.maximum(self.confirmed, 1)


def _tally(
    matches: list[Match], n_blocks: int, tolerance: float, axes: int
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    confirmed = np.zeros(n_blocks, np.int64)
    contradicted = np.zeros(n_blocks, np.int64)
    for m in matches:
        if m.score < MIN_PEAK_SCORE:
            continue
        off = float(np.linalg.norm(m.shift[:axes]))
        if off > tolerance and m.over_zero < MIN_PEAK_SCORE:
            # Off zero, but zero itself is about as high (a ridge along a
            # filament, or noise): it neither confirms nor contradicts.
            continue
        target = confirmed if off <= tolerance else contradicted
        target[m.a] += 1
        target[m.b] += 1
    return confirmed, contradicted


def registration(
    corrected: NDArray[np.float64],
    block_of: NDArray[np.intp],
    n_blocks: int,
    width: float,
    dims: int,
    coarse_pixel: float,
    bound: float,
    rng: np.random.Generator,
    n_threads: int,
) -> Registration:
    if n_blocks < 2:
        return Registration(np.ones(n_blocks, np.int64), np.zeros(n_blocks, np.int64), 1)
    cell = CHECK_CELL * width
    side = CHECK_WINDOW * cell
    fine = histogram_matches(
        corrected,
        block_of,
        n_blocks,
        side * np.sqrt(dims),
        dims,
        np.full(dims, side),
        cell,
        list(range(dims)),
        rng,
        n_threads,
    )
    confirmed, contradicted = _tally(fine, n_blocks, CONFIRM_CELLS * cell, dims)
    coarse = fft_matches(corrected, block_of, n_blocks, coarse_pixel, bound, n_threads)
    _, coarse_off = _tally(coarse, n_blocks, 2.0 * coarse_pixel, 2)
    return Registration(confirmed, contradicted + coarse_off, n_blocks - 1)


def pair_rates(
    i: NDArray[np.integer],
    j: NDArray[np.integer],
    segment: NDArray[np.integer],
    used: NDArray[np.bool_],
    n_segments: int,
) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """Pairs touching each segment, and pairs per localization of the fit in
    it (NaN for a segment without any)."""
    touching = np.bincount(segment[i], minlength=n_segments) + np.bincount(segment[j], minlength=n_segments)
    fitted = np.bincount(segment[used], minlength=n_segments)
    with np.errstate(invalid="ignore", divide="ignore"):
        rate = np.where(fitted > 0, touching / np.maximum(fitted, 1), np.nan)
    return touching.astype(np.int64), rate
