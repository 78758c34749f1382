"""The start: the drift of blocks of segments by correlation, coarse to fine,
bounded and checked.

The acquisition is cut into blocks of whole segments. Every pair of blocks
is correlated, and the shift of each pair is taken at the correlation's peak
within a bound; the blocks' drifts are then the least-squares solution of
all those pairwise shifts, refitted without the pairs that disagree with it
(redundant cross-correlation). Coarse first, on images of the whole field
(FFT, x and y), then in z from the depth differences of pairs close in x
and y, then finer and finer from the histogram of pair differences within a
window around the previous answer.
"""

from __future__ import annotations

from dataclasses import dataclass

import _render
import numpy as np
import scipy.fft
from numpy.typing import NDArray
from scipy.ndimage import gaussian_filter

from ._pairs import find_pairs, subset_for_budget, thread_count

# Coarsest image side, in pixels: the whole field and the drift bound fit
# in it, so that a drift of several um is found at once.
COARSE_SIDE = 256
# A peak must stand this many robust deviations above its window's median.
MIN_PEAK_SCORE = 5.0
# Pairs for one histogram level.
LEVEL_PAIRS = 1_000_000
MIN_BLOCK_LOCALIZATIONS = 1500
MAX_BLOCKS = 16
# A jump between two blocks is taken apart segment by segment when it is
# larger than this many localization precisions (and than the changes
# around it): the fit's reach from the start is a few.
JUMP_SIGMAS = 2.5
# Localizations the histogram levels (and the checks) work on, at most.
LEVEL_POINTS = 2_000_000


@dataclass
class Match:
    """The shift of block b relative to block a (b's drift minus a's)."""

    a: int
    b: int
    shift: NDArray[np.float64]
    score: float
    # How far the peak stands above the value at zero shift, on the score's
    # scale: a peak off zero contradicts zero only when this is large.
    over_zero: float = 0.0


@dataclass
class BlockDrift:
    shifts: NDArray[np.float64]  # (B, 3)
    centres: NDArray[np.float64]  # (B,) mean frame of each block
    good: NDArray[np.bool_]  # (B,) held by consistent matches
    block_of: NDArray[np.intp]  # (n,)
    matches: int  # consistent matches in the last level
    tried: int  # block pairs with a peak in the last level
    pixel: float  # of the coarse images
    steps: tuple[int, ...]  # first frames after sudden jumps between blocks
    regular_of: NDArray[np.intp] | None = None  # the blocks before any was split, for checks

    @property
    def checked_blocks(self) -> tuple[NDArray[np.intp], int]:
        of = self.block_of if self.regular_of is None else self.regular_of
        return of, int(of.max()) + 1 if len(of) else 0


def blocks(edges: NDArray[np.int64], frames: NDArray[np.int64]) -> tuple[NDArray[np.intp], int]:
    """Each localization's block: whole segments, about equal in
    localizations, at least MIN_BLOCK_LOCALIZATIONS each where possible."""
    n_segments = len(edges) - 1
    n = len(frames)
    count = int(np.clip(n // MIN_BLOCK_LOCALIZATIONS, 2, min(MAX_BLOCKS, n_segments)))
    if n_segments < 2:
        return np.zeros(n, np.intp), 1
    block_of_segment = _segment_blocks(edges, frames, count)
    segment = np.searchsorted(edges, frames, side="right") - 1
    return block_of_segment[segment], int(block_of_segment.max()) + 1


def _segment_blocks(edges: NDArray[np.int64], frames: NDArray[np.int64], count: int) -> NDArray[np.intp]:
    """The block of each segment, for about `count` blocks of equal counts."""
    n_segments = len(edges) - 1
    n = len(frames)
    segment = np.searchsorted(edges, frames, side="right") - 1
    per_segment = np.bincount(segment, minlength=n_segments)
    cumulative = np.cumsum(per_segment)
    # Block boundaries at the segment where the cumulative count passes each
    # share, kept distinct so that every block holds a segment.
    targets = n * np.arange(1, count) / count
    cut = np.searchsorted(cumulative, targets, side="left") + 1
    cut = np.unique(np.clip(cut, 1, n_segments - 1))
    first_segment = np.concatenate([[0], cut])
    return np.searchsorted(first_segment, np.arange(n_segments), side="right") - 1


def _peak(window: NDArray[np.float64], counts: bool = False) -> tuple[NDArray[np.float64], float, float] | None:
    """Sub-pixel position (pixels from the window's centre, axis order of the
    array) and score of a window's maximum; None when the maximum is on the
    window's edge (the true peak may lie beyond the bound).

    The score of an image correlation is the peak's height over the window's
    median in robust deviations; that of a histogram of counts (smoothed by
    a Gaussian of one cell), its Poisson z-score over the counts on the
    window's faces, which the peak itself may fill when the window is only
    a few peak widths wide.
    """
    flat = int(np.argmax(window))
    index = np.unravel_index(flat, window.shape)
    centre = np.array([(s - 1) / 2 for s in window.shape])
    offset = np.zeros(window.ndim)
    for axis, i in enumerate(index):
        if i == 0 or i == window.shape[axis] - 1:
            return None
        lo = list(index)
        hi = list(index)
        lo[axis] -= 1
        hi[axis] += 1
        m, c, p = window[tuple(lo)], window[index], window[tuple(hi)]
        den = m - 2 * c + p
        offset[axis] = 0.0 if den >= 0 else 0.5 * (m - p) / den
    peak = float(window[index])
    at_zero = float(window[tuple(int(c) for c in centre)]) if all(float(c).is_integer() for c in centre) else peak
    if counts:
        faces = np.concatenate([np.take(window, [0, -1], axis=axis).ravel() for axis in range(window.ndim)])
        border = float(np.median(faces))
        # Variance of a count smoothed by a unit Gaussian: the count times the
        # sum of the squared weights, (4 pi)^(-1/2) per axis.
        kappa = (4.0 * np.pi) ** (-0.5 * window.ndim)
        noise = np.sqrt(kappa * max(peak, 1.0))
        score = (peak - border) / noise
        over_zero = (peak - at_zero) / noise
    else:
        median = float(np.median(window))
        spread = 1.4826 * float(np.median(np.abs(window - median)))
        score = (peak - median) / spread if spread > 0 else (np.inf if peak > median else 0.0)
        over_zero = (peak - at_zero) / spread if spread > 0 else 0.0
    return np.asarray(index, np.float64) - centre + offset, score, over_zero


def fft_matches(
    coords: NDArray[np.float64],
    block_of: NDArray[np.intp],
    n_blocks: int,
    pixel: float,
    bound: float,
    n_threads: int,
) -> list[Match]:
    """Pairwise x, y shifts of the blocks from the correlation of their
    images, with the peak sought within `bound` of zero."""
    # The field from a sample: a stray localization far out does not make
    # the images huge, and tens of millions need not be sorted.
    step = max(1, len(coords) // 1_000_000)
    lo = np.quantile(coords[::step, :2], 0.001, axis=0) - 2 * pixel
    hi = np.quantile(coords[::step, :2], 0.999, axis=0) + 2 * pixel
    size = np.ceil((hi - lo) / pixel).astype(int) + 1
    reach = int(np.ceil(bound / pixel)) + 1
    padded = [scipy.fft.next_fast_len(int(s) + reach + 2, real=True) for s in size]
    threads = thread_count(n_threads)
    spectra = []
    for b in range(n_blocks):
        sel = block_of == b
        image, _, _ = _render.render(
            coords[sel, 0] - lo[0],
            coords[sel, 1] - lo[1],
            pixel,
            pixel,
            1.0,
            [],
            0.0,
            0.0,
            pixel,
            int(size[0]),
            int(size[1]),
            True,
            n_threads=n_threads,
        )
        image -= image.mean()
        spectra.append(scipy.fft.rfft2(image, s=(padded[1], padded[0]), workers=threads))
    rows = np.arange(-reach, reach + 1) % padded[1]
    cols = np.arange(-reach, reach + 1) % padded[0]
    out = []
    for a in range(n_blocks):
        for b in range(a + 1, n_blocks):
            cc = scipy.fft.irfft2(spectra[b] * np.conj(spectra[a]), s=(padded[1], padded[0]), workers=threads)
            found = _peak(cc[np.ix_(rows, cols)])
            if found is not None:
                (dy, dx), score, over_zero = found
                out.append(Match(a, b, np.array([dx * pixel, dy * pixel, 0.0]), score, over_zero))
    return out


def histogram_matches(
    coords: NDArray[np.float64],
    block_of: NDArray[np.intp],
    n_blocks: int,
    radius: float,
    search_axes: int,
    window: NDArray[np.float64],
    cell: float,
    hist_axes: list[int],
    rng: np.random.Generator,
    n_threads: int,
) -> list[Match]:
    """Pairwise shifts of the blocks from the histogram of the differences
    of pairs of localizations from two blocks: pairs within `radius` in the
    first `search_axes` axes, their differences along `hist_axes` binned in
    cells of side `cell` within +-`window` (one value per axis of
    `hist_axes`)."""
    points = coords[:, :search_axes]
    subset = subset_for_budget(points, radius, LEVEL_PAIRS, rng, n_threads)
    i, j = find_pairs(points, radius, subset=subset, groups=block_of, n_threads=n_threads)
    a, b = block_of[i], block_of[j]
    diff = coords[np.ix_(j, hist_axes)] - coords[np.ix_(i, hist_axes)]
    swap = a > b
    diff[swap] *= -1
    a, b = np.where(swap, b, a), np.where(swap, a, b)
    half = np.ceil(window / cell).astype(np.int64)
    shape = tuple(int(h) for h in 2 * half + 1)
    index = np.round(diff / cell).astype(np.int64) + half
    inside = np.all((index >= 0) & (index < np.array(shape)), axis=1)
    index, a, b = index[inside], a[inside], b[inside]
    pair = a * n_blocks + b
    used, pair_index = np.unique(pair, return_inverse=True)
    n_cells = int(np.prod(shape))
    flat = np.ravel_multi_index(tuple(index.T), shape)
    counts = np.bincount(pair_index * n_cells + flat, minlength=len(used) * n_cells).astype(np.float64)
    counts = counts.reshape((len(used),) + shape)
    smooth = gaussian_filter(counts, sigma=(0.0,) + (1.0,) * len(hist_axes), mode="constant")
    out = []
    for k, key in enumerate(used):
        found = _peak(smooth[k], counts=True)
        if found is None:
            continue
        offset, score, over_zero = found
        shift = np.zeros(3)
        shift[hist_axes] = offset * cell
        out.append(Match(int(key // n_blocks), int(key % n_blocks), shift, score, over_zero))
    return out


def solve(
    n_blocks: int, matches: list[Match], tolerance: float, axes: slice
) -> tuple[NDArray[np.float64], NDArray[np.bool_], int]:
    """Block shifts (block 0 at zero) that best explain the matches in the
    least-squares sense, refitted without the worst match while any
    disagrees with the solution by more than `tolerance` (or by more than
    three times the matches' typical disagreement). Returns the shifts, the
    blocks held by at least one match that was kept, and the matches kept."""
    good_matches = [m for m in matches if m.score >= MIN_PEAK_SCORE]
    shifts = np.zeros((n_blocks, 3))
    while True:
        held = np.zeros(n_blocks, bool)
        if not good_matches:
            return shifts, held, 0
        rows = len(good_matches)
        design = np.zeros((rows + 1, n_blocks))
        target = np.zeros((rows + 1, 3))
        for r, m in enumerate(good_matches):
            design[r, m.a] -= 1.0
            design[r, m.b] += 1.0
            target[r] = m.shift
            held[m.a] = held[m.b] = True
        # Block 0 at zero; blocks no match holds stay at zero for now.
        design[rows, 0] = 1.0
        solution, *_ = np.linalg.lstsq(design, target, rcond=None)
        residual = np.linalg.norm((design[:rows] @ solution - target[:rows])[:, axes], axis=1)
        limit = max(tolerance, 3.0 * 1.4826 * float(np.median(residual)))
        worst = int(np.argmax(residual))
        if residual[worst] <= limit:
            shifts = solution - solution[0]
            return shifts, _connected(n_blocks, good_matches, held), rows
        del good_matches[worst]


def _connected(n_blocks: int, matches: list[Match], held: NDArray[np.bool_]) -> NDArray[np.bool_]:
    """Blocks joined to the largest group of blocks by kept matches: only
    their shifts are relative to one another."""
    parent = list(range(n_blocks))

    def root(x: int) -> int:
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for m in matches:
        parent[root(m.a)] = root(m.b)
    roots = np.array([root(b) for b in range(n_blocks)])
    sizes = np.bincount(roots, minlength=n_blocks)
    joined: NDArray[np.bool_] = held & (roots == np.argmax(sizes))
    return joined


def block_drift(
    coords: NDArray[np.float64],
    frames: NDArray[np.int64],
    edges: NDArray[np.int64],
    sigma: float,
    bound: NDArray[np.float64],
    dims: int,
    rng: np.random.Generator,
    n_threads: int,
) -> BlockDrift:
    """Blocks' drift in working coordinates, coarse to fine, down to cells
    of about two localization precisions.

    Where two blocks in a row differ by far more than their neighbours do
    (a sudden jump of the stage), the two are correlated again segment by
    segment, and a step is put between the two segments the jump falls
    between: interpolating across it would put the segments of that stretch
    out of reach of the fit."""
    n_segments = len(edges) - 1
    segment = np.searchsorted(edges, frames, side="right") - 1
    block_of, n_blocks = blocks(edges, frames)
    if n_blocks < 2:
        return BlockDrift(
            np.zeros((n_blocks, 3)), np.array([frames.mean()]), np.zeros(n_blocks, bool), block_of, 0, 0, sigma, ()
        )
    result = _correlated(coords, frames, block_of, n_blocks, sigma, bound, dims, rng, n_threads)
    jumps = _jumps(result, sigma)
    if not jumps:
        return result
    block_of_segment = np.zeros(n_segments, np.intp)
    block_of_segment[segment] = block_of
    split = np.zeros(n_segments, bool)
    # Runs of neighbouring intervals make one region each: its blocks are
    # split, and one step is looked for in it.
    regions: list[list[int]] = []
    for b in jumps:
        if regions and b == regions[-1][-1] + 1:
            regions[-1].append(b)
        else:
            regions.append([b])
    in_region = [np.isin(block_of_segment, list(range(r[0], r[-1] + 2))) for r in regions]
    for mask in in_region:
        split |= mask
    # The split blocks' segments become blocks of their own, in time order,
    # or runs of segments where one alone holds too few localizations to
    # correlate.
    per_segment = np.bincount(segment, minlength=n_segments)
    new_of_segment = np.zeros(n_segments, np.intp)
    current, previous, held = -1, None, 0
    for k in range(n_segments):
        if split[k]:
            label: tuple[str, int] = ("split", int(block_of_segment[k]))
            if label != previous or held >= MIN_BLOCK_LOCALIZATIONS:
                current, previous, held = current + 1, label, 0
            held += int(per_segment[k])
        else:
            label = ("block", int(block_of_segment[k]))
            if label != previous:
                current, previous, held = current + 1, label, 0
        new_of_segment[k] = current
    if current + 1 <= n_blocks:
        return result  # nothing could be split finer
    fine_of = new_of_segment[segment]
    fine = _correlated(coords, frames, fine_of, current + 1, sigma, bound, dims, rng, n_threads)
    steps = []
    for mask in in_region:
        inside = np.unique(new_of_segment[mask])
        after = _largest_step(fine, inside, sigma)
        if after is not None:
            # The first frame of the block after the jump.
            steps.append(int(frames[fine_of == after].min()))
    fine.steps = tuple(sorted(steps))
    fine.regular_of = block_of
    return fine


def _correlated(
    coords: NDArray[np.float64],
    frames: NDArray[np.int64],
    block_of: NDArray[np.intp],
    n_blocks: int,
    sigma: float,
    bound: NDArray[np.float64],
    dims: int,
    rng: np.random.Generator,
    n_threads: int,
) -> BlockDrift:
    counts = np.bincount(block_of, minlength=n_blocks)
    with np.errstate(invalid="ignore", divide="ignore"):
        centres = np.bincount(block_of, frames.astype(np.float64), minlength=n_blocks) / counts
    extent = float(np.max(np.ptp(coords[:, :2], axis=0)))
    # The histogram levels work on a random sample of the localizations: they
    # take a budget of pairs anyway, and a corrected copy of tens of millions
    # of localizations would cost more than the pairs.
    sample = np.sort(rng.choice(len(coords), LEVEL_POINTS, replace=False)) if len(coords) > LEVEL_POINTS else None
    local = coords if sample is None else coords[sample]
    local_of = block_of if sample is None else block_of[sample]
    lateral_bound = float(bound[0])
    pixel = max(sigma, (extent + lateral_bound) / COARSE_SIDE)
    matches = fft_matches(coords, block_of, n_blocks, pixel, lateral_bound, n_threads)
    shifts, good, kept = solve(n_blocks, matches, 2.0 * pixel, slice(0, 2))
    tried = len(matches)
    if dims == 3:
        # z from the depth differences of pairs close in x and y.
        corrected = local - shifts[local_of]
        cell_z = max(pixel / 2, 2.0 * sigma)
        matches = histogram_matches(
            corrected, local_of, n_blocks, 2.0 * pixel, 2, np.array([float(bound[2])]), cell_z, [2], rng, n_threads
        )
        z_shift, z_good, _ = solve(n_blocks, matches, 2.0 * cell_z, slice(2, 3))
        shifts[:, 2] = z_shift[:, 2]
        good &= z_good
    cell = pixel
    axes = list(range(dims))
    while cell > 2.0 * sigma * 1.01:
        side = 3.0 * cell
        cell = max(2.0 * sigma, cell / 4)
        corrected = local - shifts[local_of]
        matches = histogram_matches(
            corrected, local_of, n_blocks, side * np.sqrt(dims), dims, np.full(dims, side), cell, axes, rng, n_threads
        )
        update, level_good, kept = solve(n_blocks, matches, 2.0 * cell, slice(0, dims))
        tried = len(matches)
        shifts += np.where(level_good[:, None], update, 0.0)
        good &= level_good
    good &= np.isfinite(centres)
    return BlockDrift(shifts, centres, good, block_of, kept, tried, pixel, ())


def _jumps(result: BlockDrift, sigma: float) -> list[int]:
    """Blocks b after which the drift jumps: the change from b to b + 1
    stands out of the changes around it by far more than their spread and
    than the fit's reach. A jump within a block splits its change between
    the two intervals either side: those are looked at together as well,
    and both blocks after b are then split."""
    good = np.flatnonzero(result.good)
    if len(good) < 4:
        return []
    shifts = result.shifts[good]
    change = np.diff(shifts, axis=0)
    n = len(change)

    def trend(k: int, width: int) -> NDArray[np.float64]:
        around = [change[m] for m in (k - 1, k + width) if 0 <= m < n]
        return np.mean(around, axis=0) * width if around else np.zeros(3)

    single = np.array([np.linalg.norm(change[k] - trend(k, 1)) for k in range(n)])
    # Two intervals together only where both their neighbours are there to
    # say what the drift does around them.
    double = np.array(
        [np.linalg.norm(change[k] + change[k + 1] - trend(k, 2)) if 0 < k < n - 2 else 0.0 for k in range(n - 1)]
    )
    spread = 1.4826 * float(np.median(single))
    limit = max(JUMP_SIGMAS * sigma, 5.0 * spread)
    out: set[int] = set()
    for excess, width in ((single, 1), (double, 2)):
        for k in (int(x) for x in np.flatnonzero(excess > limit)):
            # The largest of neighbouring excesses marks the jump.
            if (k > 0 and excess[k - 1] > excess[k]) or (k + 1 < len(excess) and excess[k + 1] > excess[k]):
                continue
            if all(good[k + m + 1] == good[k + m] + 1 for m in range(width)):
                out.update(int(good[k + m]) for m in range(width))
    return sorted(out)


def _largest_step(fine: BlockDrift, inside: NDArray[np.intp], sigma: float) -> int | None:
    """The fine block just after the jump: the one change among those
    blocks that is several times any other and beyond the fit's reach."""
    ok = [b for b in inside if fine.good[b]]
    if len(ok) < 2:
        return None
    change = np.linalg.norm(np.diff(fine.shifts[ok], axis=0), axis=1)
    order = np.argsort(change)[::-1]
    first = change[order[0]]
    second = change[order[1]] if len(change) > 1 else 0.0
    if first < JUMP_SIGMAS * sigma or first < 3.0 * second:
        return None
    return int(ok[order[0] + 1])
