"""Drift estimation in one call: segments, a bounded and checked start, the
pair fit over _drift's cost, smoothing where the data are thin, calibrated
uncertainties and checks of the result."""

from __future__ import annotations

import time
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.spatial import cKDTree
from scipy.special import chdtri

from . import _checks, _inputs, _start, _statistics
from ._fit import Problem, fit, index_pairs
from ._pairs import budget_share, find_pairs, sample_indices
from ._progress import Progress, ProgressCallback
from ._result import DriftResult, DriftWarning, segment_table
from ._start import LEVEL_POINTS
from ._timeline import Curve, Timeline, segment_edges

# The kernel of the final fit, in localization precisions: a little
# narrower than the precision weighs the pairs of one molecule above those
# of its neighbours on a structure, which lowers the error where structures
# are finer than a few precisions.
FINAL_WIDTH = 0.7
# The first fit's kernel, in final widths: the start's histogram cell (two
# precisions), and the number of fits from there before the final one.
WIDE = 2.0 / FINAL_WIDTH
WIDE_STAGES = 1
# The cost counts pairs within this many kernel widths of each other at the
# drift being tried; pairs are looked for a margin farther out, so that the
# set the cost sees is that of the drift it is at, not of where the search
# was made (which would pin the estimate to its own start).
CUTOFF = 4.0
MARGIN_WIDE = 1.5
MARGIN = 1.0
# Pairs for the wide and for the final fit: the final budget is about 16
# pairs a localization (beyond that a localization's share of the
# information grows little), within limits that keep a call of the cost in
# milliseconds to tens of them and the pairs' indices in a few hundred MB.
WIDE_PAIRS = 2_000_000
FINAL_PAIRS_PER_LOCALIZATION = 16
FINAL_PAIRS = (2_000_000, 16_000_000)
# A re-search of pairs follows when a fit moved any knot this far (final widths).
RESEARCH = 0.3
# The smoothing is redone with its penalty in the fit while it moves a knot
# farther than this (final widths), at most this many times.
SMOOTHING_MOVE = 1.0
SMOOTHING_ROUNDS = 3
# Jumps: at most this many, each found by a score test whose chance of a
# false alarm anywhere in the acquisition is this.
MAX_STEPS = 4
STEP_FALSE_ALARM = 1e-3
# Knots standing out of both neighbours are restarted at most this often;
# the contrast of a knot with the quadratic through the two either side.
SPIKE_ROUNDS = 2
SPIKE_CONTRAST = (1.0 / 6.0, -2.0 / 3.0, 1.0, -2.0 / 3.0, 1.0 / 6.0)
# A step's place is sought again after each fit, at most this many times.
PLACEMENTS = 4
# Localizations of one segment within a cube of this side (precisions) are
# taken as one unit of noise for the uncertainty: a molecule's burst, or a
# few molecules on one small structure.
MOLECULE_CELL = 8.0
# A segment whose pairs per localization fall below this share of the median
# is suspect: it may be misregistered with the rest.
LOW_PAIR_RATE = 0.25
# Localizations in segments that are not "ok", as a share of all, that make
# the whole estimate "uncertain".
UNCERTAIN_SHARE = 0.01
# The check against no correction: pairs it uses, and how much less the
# corrected localizations may overlap than the uncorrected ones (rounding
# and noise where there is no drift to find) before the estimate is refused.
CHECK_PAIRS = 1_000_000
NO_WORSE = 0.01


def estimate_drift(
    coords: ArrayLike,
    frames: ArrayLike,
    precision: ArrayLike,
    *,
    frames_per_segment: int | None = None,
    n_segments: int | None = None,
    max_drift: ArrayLike | None = None,
    n_threads: int = 0,
    progress: bool | ProgressCallback | None = None,
    seed: int | None = None,
) -> DriftResult:
    """Estimate the stage drift of an SMLM acquisition from its localizations.

    The acquisition is cut into segments of consecutive frames; the drift of
    each is found by maximising the overlap of pairs of localizations from
    different times after correction (``_drift.cost_and_gradient``), from a
    start found by redundant cross-correlation of blocks of segments, and is
    then checked. The result says how far to trust it: a status, and per
    segment an uncertainty and a verdict.

    Parameters
    ----------
    coords : array_like, shape (n, 2) or (n, 3)
        Localizations x, y (and z), in any unit (nm in the examples); a
        pandas DataFrame of the coordinate columns works too.
    frames : array_like of int, shape (n,)
        Frame of each localization (any first frame; whole-number floats are
        taken).
    precision : float or array_like
        Localization precision (1 sigma) in the units of coords: one number
        for every axis, (d,) per axis, (n,) per localization or (n, d). Its
        median per axis sets the widths of the kernels.
    frames_per_segment, n_segments : int, optional
        The segmentation, one or the other; by default segments of equal
        length holding about 2,000 localizations each on average, between 2
        and 200 segments.
    max_drift : float or array_like, optional
        Largest drift to look for between any two times, per axis or one for
        all, in the units of coords; by default half the field's width
        laterally and the data's depth in z.
    n_threads : int
        Threads of the native calls and of the pair search; 0 for every core.
    progress : bool or callable, optional
        True for a progress bar on stderr, or a callable taking
        (message, fraction done); nothing is printed by default.
    seed : int, optional
        Seed of the random subsets (pairs, checks): the same seed gives the
        same result.

    Returns
    -------
    DriftResult
        ``drift`` (n_segments, d) with segment 0 at zero, ``segment_edges``,
        ``status``, ``segments`` (per-segment uncertainty and verdict),
        ``drift_at(frames)`` and ``correct(coords, frames)``.

    Raises
    ------
    ValueError, TypeError
        For inputs of the wrong shape or type, non-finite coordinates or
        precisions, non-integer frames, or both segmentations given.

    Warns
    -----
    DriftWarning
        When the status is "uncertain" or "failed".

    Notes
    -----
    Sign convention: a localization is corrected as ``coords - drift_at(frame)``.
    The drift is linear between segment centres (and steps where a jump was
    found); only differences in time are observable, so segment 0 is held
    at zero. The uncertainties are 1-sigma errors relative to the mean drift
    of all localizations, from the sandwich covariance of the pair overlap
    (smoothed where the data are thin); the test suite checks them against
    the truth in simulation.

    Examples
    --------
    >>> import nimbra
    >>> sim = nimbra.simulate(60_000, seed=2)
    >>> result = nimbra.estimate_drift(sim.coords, sim.frames, sim.precision, seed=0)
    >>> result.status
    'ok'
    >>> corrected = result.correct(sim.coords, sim.frames)
    """
    result = estimate_with_edges(
        coords,
        frames,
        precision,
        None,
        frames_per_segment=frames_per_segment,
        n_segments=n_segments,
        max_drift=max_drift,
        n_threads=n_threads,
        progress=progress,
        seed=seed,
    )
    if result.status != "ok":
        warnings.warn(f"drift estimate {result.status}: {result.message}", DriftWarning, stacklevel=2)
    return result


def estimate_with_edges(
    coords: ArrayLike,
    frames: ArrayLike,
    precision: ArrayLike,
    edges: NDArray[np.int64] | None,
    *,
    frames_per_segment: int | None = None,
    n_segments: int | None = None,
    max_drift: ArrayLike | None = None,
    n_threads: int = 0,
    progress: bool | ProgressCallback | None = None,
    seed: int | None = None,
) -> DriftResult:
    """estimate_drift without its warning, and with the segments' edges
    given when they are (nimbra_dask's sample sets them from all the data)."""
    work, dims = _inputs.working_coordinates(coords)
    n = len(work)
    if n < 2:
        raise ValueError("coords must hold at least two localizations")
    frame = _inputs.frame_numbers(frames, n)
    sigma = _inputs.precision_medians(precision, n, dims)
    bound = _inputs.bound(max_drift, dims)
    threads = _inputs.thread_request(n_threads)
    report = Progress(progress)
    if edges is None:
        edges = segment_edges(frame, frames_per_segment, n_segments)
    run = _Run(work, dims, frame, sigma, edges, bound, threads, report, np.random.default_rng(seed))
    del work
    result = run.estimate()
    report(f"done: {result.status}", 1.0)
    return result


# A fit's pairs: (idx_i, idx_j) and the localizations the search drew them
# from.
Pairs = tuple[NDArray[np.integer], NDArray[np.integer], NDArray[np.intp]]


@dataclass
class _State:
    """A finished fit: its timeline, problem, fitted knots and pairs, and
    the smoothed knots with their error covariance per axis."""

    timeline: Timeline
    problem: Problem
    values: NDArray[np.float64]
    pairs: Pairs
    smoothed: NDArray[np.float64]
    covariance: list[NDArray[np.float64]]


def _piecewise(timeline: Timeline, centres: NDArray[np.float64], shifts: NDArray[np.float64]) -> NDArray[np.float64]:
    """Block shifts interpolated to the knots, each stretch between steps
    from the blocks whose centres lie in it."""
    out = np.zeros((timeline.n_knots, 3))
    positions = timeline.positions
    bounds = [-np.inf, *timeline.steps, np.inf]
    for piece, lo, hi in zip(timeline.pieces(), bounds[:-1], bounds[1:], strict=True):
        inside = (centres > lo) & (centres < hi)
        if inside.sum() == 0:
            inside = np.ones(len(centres), bool)
        out[piece] = _linear(positions[piece], centres[inside], shifts[inside])
    return out


def _linear(
    positions: NDArray[np.float64], centres: NDArray[np.float64], shifts: NDArray[np.float64]
) -> NDArray[np.float64]:
    """Block shifts interpolated linearly to the knots, and extended beyond
    the first and the last block along their nearest piece (a drift of
    several um moves by a lot within half a block)."""
    out = np.zeros((len(positions), 3))
    for axis in range(3):
        out[:, axis] = np.interp(positions, centres, shifts[:, axis])
        if len(centres) >= 2:
            for end, (a, b) in ((positions < centres[0], (0, 1)), (positions > centres[-1], (-2, -1))):
                slope = (shifts[b, axis] - shifts[a, axis]) / (centres[b] - centres[a])
                anchor = 0 if a == 0 else -1
                out[end, axis] = shifts[anchor, axis] + slope * (positions[end] - centres[anchor])
    return out


def _all_knots(problem: Problem, free_block: NDArray[np.float64]) -> NDArray[np.float64]:
    """A covariance over the free knots as one over all of them (the
    reference knot, fixed at zero, with none)."""
    free = problem.free
    full = np.zeros((problem.n_knots, problem.n_knots))
    full[np.ix_(free, free)] = free_block
    return full


class _Run:
    """One estimate: the working coordinates and everything derived."""

    def __init__(
        self,
        work: NDArray[np.float64],
        dims: int,
        frames: NDArray[np.int64],
        sigma: NDArray[np.float64],
        edges: NDArray[np.int64],
        bound: NDArray[np.float64] | None,
        threads: int,
        report: Progress,
        rng: np.random.Generator,
    ):
        self.started = time.perf_counter()
        self.dims = dims
        self.frames = frames
        self.edges = edges
        self.threads = threads
        self.report = report
        self.rng = rng
        self.sigma_axes = sigma
        # Working coordinates: each axis scaled so that its precision is the
        # lateral one (the kernel is isotropic), centred, z = 0 in 2-D.
        self.sigma = float(np.mean(sigma[:2]))
        self.scale = self.sigma / sigma
        # Working coordinates, in place in the caller-independent copy:
        # centred, each axis scaled so that its precision is the lateral one.
        for axis in range(self.dims):
            column = work[:, axis]
            column -= column.mean()
            column *= self.scale[axis]
        self.work = work
        extent = np.ptp(self.work, axis=0)
        if bound is None:
            lateral = 0.5 * float(max(extent[0], extent[1]))
            self.bound = np.array([lateral, lateral, max(float(extent[2]), self.sigma)])
        else:
            self.bound = np.zeros(3)
            self.bound[: self.dims] = bound * self.scale
            if self.dims == 2:
                self.bound[2] = self.sigma
        self.segment = (np.searchsorted(edges, frames, side="right") - 1).astype(np.int32)
        self.diagnostics: dict[str, Any] = {}
        self.final = FINAL_WIDTH * self.sigma
        self.budget = float(np.clip(FINAL_PAIRS_PER_LOCALIZATION * len(work), *FINAL_PAIRS))

    # -- the steps -----------------------------------------------------------

    def estimate(self) -> DriftResult:
        n_segments = len(self.edges) - 1
        if n_segments < 2:
            return self._result(Timeline(self.edges), np.zeros((1, 3)), None, "ok", "one segment: no drift to estimate")
        self.report("cross-correlation start", 0.0)
        start = _start.block_drift(
            self.work, self.frames, self.edges, self.sigma, self.bound, self.dims, self.rng, self.threads
        )
        self.blocks = start
        self._time("start")
        good = start.good
        if good.sum() < 2:
            return self._failed("the blocks of segments did not correlate with one another: no structure seen twice")
        timeline = Timeline(self.edges, tuple(f - 0.5 for f in start.steps))
        values = _piecewise(timeline, start.centres[good], start.shifts[good])
        problem = self._problem(timeline)
        values -= values[problem.reference_knot]
        # A jump the start found is placed to the frame before the fit, over
        # the whole stretch between the two blocks it fell between.
        for step in timeline.steps:
            timeline, problem, values = self._placed(
                timeline, problem, values, None, int(np.ceil(step)), int(np.max(np.diff(self.edges)))
            )
        # From the start's resolution down to the final kernel, in steps that
        # each stay within the capture range of the one before.
        for k, width in enumerate(np.geomspace(WIDE * self.final, self.final, WIDE_STAGES + 1)[:-1]):
            self.report(f"pair fit, kernel {width / self.scale[0]:.3g}", 0.2 + 0.1 * k)
            values = self._stage(problem, values, width, MARGIN_WIDE, WIDE_PAIRS)
        self.report("pair fit, final kernel", 0.45)
        values, pairs = self._final_stage(problem, values)
        for step in timeline.steps:
            timeline, problem, values, pairs = self._place_and_fit(timeline, problem, values, pairs, int(np.ceil(step)))
        self._time("fit")
        # Jumps first, on the unsmoothed fit: a smoothing that knew of no
        # jump would bend its neighbourhood out of the fit's reach.
        self.report("looking for jumps", 0.55)
        state = self._steps(timeline, problem, values, pairs)
        self._time("steps")
        self.report("checks", 0.85)
        return self._checked(state.timeline, state.problem, state.smoothed, state.covariance, state.pairs)

    def _fitted(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
        refit_first: bool = True,
    ) -> _State:
        """The final fit and its smoothing. Where the smoothing moves knots
        farther than the quadratic picture of the cost holds (thin data, whose
        unsmoothed fit wanders), the fit is made again with the smoothing's
        penalty in it, from the smoothed knots, until the two agree."""
        spacing = float(np.mean(np.diff(self.edges)))
        penalty = _statistics.second_differences(timeline.positions, timeline.pieces(), spacing)
        strength = None
        chosen: list[float] | None = None
        if not refit_first:
            values, pairs = self._without_spikes(timeline, problem, values, pairs)
        for round_ in range(SMOOTHING_ROUNDS):
            if refit_first or round_ > 0:
                values, pairs = self._final_stage(problem, values, pairs[2], penalty, strength)
                self.info = self._ratios(problem, values, pairs)
            # Else the caller has just taken self.info at these knots.
            smoothed, covariance, results = self._smooth(timeline, problem, values, pairs, penalty, chosen)
            chosen = [r.strength for r in results]
            moved = float(np.max(np.abs(smoothed - values)))
            if moved < SMOOTHING_MOVE * self.final:
                break
            strength = np.ones(3)
            strength[: self.dims] = [r.penalty_in_cost_units for r in results]
            values = smoothed
        return _State(timeline, problem, values, pairs, smoothed, covariance)

    def _problem(self, timeline: Timeline) -> Problem:
        bins = timeline.bins(self.frames)
        return Problem(self.work, bins, timeline.n_knots, int(timeline.centre_knot[0]), self.dims, self.threads)

    def _pairs(
        self,
        problem: Problem,
        values: NDArray[np.float64],
        radius: float,
        budget: float,
        subset: NDArray[np.intp] | None = None,
    ) -> Pairs:
        started = time.perf_counter()
        if subset is None:
            sample = sample_indices(len(self.work), self.rng)
            share = budget_share(
                self._corrected(problem, values, sample), len(self.work), radius, budget, self.rng, self.threads
            )
            n = len(self.work)
            subset = np.arange(n) if share >= 1.0 else np.flatnonzero(self.rng.random(n, dtype=np.float32) < share)
        # Only the localizations of the subset are corrected: at tens of
        # millions a corrected copy of them all would cost more than the pairs.
        points = self._corrected(problem, values, subset)
        i, j = find_pairs(points, radius, groups=problem.bins.of[subset], ids=subset, n_threads=self.threads)
        del points
        ii, jj = index_pairs(i, j, len(self.work))
        seconds = self.diagnostics.get("pair_search_seconds", 0.0) + time.perf_counter() - started
        self.diagnostics["pair_search_seconds"] = round(seconds, 3)
        return ii, jj, subset

    def _corrected(self, problem: Problem, values: NDArray[np.float64], which: NDArray[np.intp]) -> NDArray[np.float64]:
        """Working coordinates of localizations `which`, drift-corrected."""
        bins = problem.bins
        corrected: NDArray[np.float64] = self.work[which] - bins.drift(values)[bins.of[which]]
        return corrected

    def _stage(
        self, problem: Problem, values: NDArray[np.float64], width: float, margin: float, budget: float
    ) -> NDArray[np.float64]:
        i, j, _ = self._pairs(problem, values, (CUTOFF + margin) * width, budget)
        fitted, calls = fit(problem, values, (i, j), width, CUTOFF)
        self.diagnostics.setdefault("evaluations", []).append(calls)
        return fitted

    def _final_stage(
        self,
        problem: Problem,
        values: NDArray[np.float64],
        subset: NDArray[np.intp] | None = None,
        penalty: NDArray[np.float64] | None = None,
        strength: NDArray[np.float64] | None = None,
    ) -> tuple[NDArray[np.float64], Pairs]:
        # One subset for every search of this stage: a search anew then
        # differs only by the correction it is made at.
        for _ in range(3):
            pairs = self._pairs(problem, values, (CUTOFF + MARGIN) * self.final, self.budget, subset)
            subset = pairs[2]
            fitted, calls = fit(problem, values, pairs[:2], self.final, CUTOFF, penalty, strength)
            self.diagnostics.setdefault("evaluations", []).append(calls)
            moved = float(np.max(np.abs(fitted - values)))
            values = fitted
            if moved < RESEARCH * self.final:
                break
        self.diagnostics["pairs"] = len(pairs[0])
        self.diagnostics["localizations_in_pairs"] = len(pairs[2])
        return values, pairs

    def _ratios(
        self,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
    ) -> _statistics.Information:
        # Units only for the localizations the pairs can touch: the
        # others all share one label, which no pair reads.
        subset = pairs[2]
        groups = _statistics.molecule_groups(
            self.work[subset, : self.dims], self.segment[subset], MOLECULE_CELL * self.sigma
        )
        labels, inverse = np.unique(groups, return_inverse=True)
        unit = np.zeros(len(self.work), np.int32)
        unit[subset] = inverse.ravel()
        bins = problem.bins
        return _statistics.information(
            self.work,
            bins,
            bins.drift(values),
            pairs[0],
            pairs[1],
            self.final,
            CUTOFF,
            problem.n_knots,
            unit,
            len(labels),
            self.dims,
            self.rng,
        )

    def _steps(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
    ) -> _State:
        """Sudden jumps of the drift, found one at a time by a score test on
        the time bins' gradients, placed to the frame by the overlap, and
        kept when the jump fitted there (smoothed either side) stands out of
        its uncertainty; the state returned is smoothed."""
        self.info = self._ratios(problem, values, pairs)
        free = problem.free
        ratio = np.ones(3)
        for c in range(self.dims):
            h = np.trace(self.info.curvature[c][np.ix_(free, free)])
            jj = np.trace(self.info.covariance[c][np.ix_(free, free)])
            ratio[c] = jj / h if h > 0 and jj > 0 else 1.0
        state: _State | None = None
        for _ in range(MAX_STEPS):
            found = self._step_candidate(timeline, problem, values, pairs, ratio)
            if found is None:
                break
            frame, threshold = found
            info = self.info
            t2, p2, v2 = self._with_step(timeline, problem, values, frame)
            v2, pairs2 = self._final_stage(p2, v2, pairs[2])
            # The score test places a jump to within about a segment (the
            # bins right at it, misplaced, have lost their pairs).
            t2, p2, v2, pairs2 = self._place_and_fit(t2, p2, v2, pairs2, frame)
            if len(t2.steps) == len(timeline.steps):
                # Placed onto a step already there: nothing new.
                self.info = info
                break
            self.info = self._ratios(p2, v2, pairs2)
            candidate = self._fitted(t2, p2, v2, pairs2, refit_first=False)
            # The score test's tails are heavier than chi-square's where the
            # data are thin: a step stays only if the fitted jump itself
            # stands out of its uncertainty.
            if self._step_z2(candidate, frame) < threshold:
                self.info = info
                break
            state = candidate
            timeline, problem, values, pairs = state.timeline, state.problem, state.values, state.pairs
        if state is None or state.timeline is not timeline:
            state = self._fitted(timeline, problem, values, pairs, refit_first=False)
        self.diagnostics["steps"] = list(state.timeline.steps)
        return state

    def _step_z2(self, state: _State, frame: int) -> float:
        """Squared size of the step nearest `frame` over its variance, summed
        over the axes, after smoothing either side."""
        positions = state.timeline.positions
        step = min(state.timeline.steps, key=lambda p: abs(p - frame))
        left = int(np.flatnonzero(positions == step)[0])
        right = left + 1
        total = 0.0
        for axis in range(self.dims):
            full = _all_knots(state.problem, state.covariance[axis])
            var = full[left, left] + full[right, right] - 2.0 * full[left, right]
            jump = state.smoothed[right, axis] - state.smoothed[left, axis]
            total += jump * jump / var if var > 0 else 0.0
        self.diagnostics.setdefault("step_tests", []).append(round(total, 1))
        return total

    def _step_candidate(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
        ratio: NDArray[np.float64],
    ) -> tuple[int, float] | None:
        """The frame of the likeliest jump and the threshold its fitted size
        must pass, or None. The threshold is Bonferroni's over every
        candidate frame, so a frame nominated by either look below is tested
        at the same level."""
        bins = problem.bins
        _, gradient = problem.bin_cost(values, pairs[:2], self.final, CUTOFF)
        curvature = _statistics.bin_curvature(
            self.work, bins, bins.drift(values), pairs[0], pairs[1], self.final, CUTOFF, self.rng
        )
        scores = _statistics.step_scores(bins, gradient, curvature, ratio, problem.n_knots, self.dims)
        # Steps only between the first and the last centre (beyond them the
        # curve is an extension), and not where one already is.
        start = bins.first_frame
        allowed = (start > timeline.centres[0]) & (start <= timeline.centres[-1])
        for step in timeline.steps:
            allowed &= np.abs(start - np.ceil(step)) > 2 * timeline.bin_width()
        candidates = max(int(allowed.sum()), 1)
        threshold = float(chdtri(self.dims, STEP_FALSE_ALARM / candidates))
        scores = np.where(allowed, scores, 0.0)
        best = int(np.argmax(scores))
        self.diagnostics.setdefault("step_scores", []).append(
            (
                float(scores[best]),
                threshold,
                *(np.percentile(scores[allowed], [50, 95, 99]).tolist() if allowed.any() else []),
            )
        )
        if scores[best] > threshold:
            return int(start[best]), threshold
        between = self._knot_jump(timeline, problem, values, threshold)
        return None if between is None else (between, threshold)

    def _knot_jump(
        self, timeline: Timeline, problem: Problem, values: NDArray[np.float64], threshold: float
    ) -> int | None:
        """A jump between two knots' segments, which the unsmoothed fit
        follows (so the score test, which asks what the knots cannot take,
        sees none) and the smoothing would spread over its neighbours: the
        difference of the two knots against the local trend of four (linear
        and quadratic trends cancel), over its variance H^-1 J H^-1."""
        total = self._contrasts(timeline, problem, values, (-1, 2), (1.0 / 3.0, -1.0, 1.0, -1.0 / 3.0))
        if total is None:
            return None
        best = int(np.argmax(total))
        self.diagnostics.setdefault("knot_jumps", []).append((float(total[best]), threshold))
        if total[best] <= threshold:
            return None
        return int(np.ceil((timeline.positions[best] + timeline.positions[best + 1]) / 2))

    def _contrasts(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        reach: tuple[int, int],
        weights: tuple[float, ...],
    ) -> NDArray[np.float64] | None:
        """For each knot k whose window k + reach[0] .. k + reach[1] lies in
        one stretch between steps: the squared contrast of the window's
        unsmoothed knots with `weights`, over its variance H^-1 J H^-1,
        summed over the axes (0 elsewhere); None where H is singular."""
        free = problem.free
        n = problem.n_knots
        total = np.zeros(n)
        for axis in range(self.dims):
            h = self.info.curvature[axis][np.ix_(free, free)]
            j = self.info.covariance[axis][np.ix_(free, free)]
            try:
                h_inv = np.linalg.inv(h)
            except np.linalg.LinAlgError:
                return None
            covariance = _all_knots(problem, h_inv @ j @ h_inv)
            for piece in timeline.pieces():
                for k in piece[-reach[0] : len(piece) - reach[1]]:
                    a = np.zeros(n)
                    a[k + reach[0] : k + reach[1] + 1] = weights
                    var = float(a @ covariance @ a)
                    if var > 0:
                        total[k] += float(a @ values[:, axis]) ** 2 / var
        return total

    def _without_spikes(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
    ) -> tuple[NDArray[np.float64], Pairs]:
        """Knots that stand out of their neighbours far beyond their
        uncertainty (a thin segment's knot caught on a structure next to its
        own) are restarted on the quadratic through them and the fit made
        again: a smoothing over such a knot would take its strength from it."""
        threshold = float(chdtri(self.dims, STEP_FALSE_ALARM / max(problem.n_knots, 1)))
        for _ in range(SPIKE_ROUNDS):
            # Against the quadratic through the two knots either side, so
            # that a drift's own curvature between coarse segments is none.
            z2 = self._contrasts(timeline, problem, values, (-2, 2), SPIKE_CONTRAST)
            if z2 is None:
                break
            spikes = np.flatnonzero(z2 > threshold)
            self.diagnostics.setdefault("spikes", []).append(len(spikes))
            if len(spikes) == 0:
                break
            values = values.copy()
            values[spikes] -= sum(w * values[spikes + d] for d, w in zip(range(-2, 3), SPIKE_CONTRAST, strict=True))
            values, pairs = self._final_stage(problem, values, pairs[2])
            self.info = self._ratios(problem, values, pairs)
        return values, pairs

    def _with_step(
        self, timeline: Timeline, problem: Problem, values: NDArray[np.float64], frame: int
    ) -> tuple[Timeline, Problem, NDArray[np.float64]]:
        """The timeline with a step at `frame` (between frame - 1 and frame),
        its knots valued from the curve so far."""
        new = timeline.with_step(frame - 0.5)
        curve = Curve(timeline.positions, values)
        new_values = curve.at(new.positions)
        problem = self._problem(new)
        return new, problem, new_values - new_values[problem.reference_knot]

    def _place_and_fit(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
        frame: int,
    ) -> tuple[Timeline, Problem, NDArray[np.float64], Pairs]:
        """The step at `frame` placed and the fit made again, until the place
        holds: a fit with the step misplaced bends the knots next to it
        towards the localizations on its wrong side, which pulls the next
        placement short of the true frame."""
        reach = max(2 * timeline.bin_width(), int(np.max(np.diff(self.edges))))
        for _ in range(PLACEMENTS):
            count = len(timeline.steps)
            timeline, problem, values = self._placed(timeline, problem, values, pairs, frame, reach)
            if len(timeline.steps) < count:
                values, pairs = self._final_stage(problem, values, pairs[2])
                break
            placed = int(np.ceil(min(timeline.steps, key=lambda p: abs(p - frame))))
            values, pairs = self._final_stage(problem, values, pairs[2])
            if placed == frame:
                break
            reach = max(2 * timeline.bin_width(), 2 * abs(placed - frame))
            frame = placed
        return timeline, problem, values, pairs

    def _placed(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs | None,
        frame: int,
        reach: int | None = None,
    ) -> tuple[Timeline, Problem, NDArray[np.float64]]:
        """The step at `frame` moved to where, within `reach`, the data say
        the drift jumps.

        The curve beyond the window is trusted (a fit with the step
        misplaced bends the knots next to it, not those a segment away): its
        last line before the window and its first line after it, extended
        across, are the drift before and after the jump. Every localization
        in the window is corrected by each, and its overlap with its
        neighbours among all other localizations counted; the jump is at the
        frame that best splits the window into frames that match the first
        line and frames that match the second. The knots in the window then
        take their values from the two lines."""
        reach = 2 * timeline.bin_width() if reach is None else int(reach)
        width = self.final if pairs is not None else WIDE * self.final
        subset = pairs[2] if pairs is not None else np.arange(len(self.work))
        step = frame - 0.5
        if step not in timeline.steps:
            # Merged into another on the way here.
            return timeline, problem, values
        others_steps = [p for p in timeline.steps if p != step]
        lo = max([frame - reach, timeline.centres[0] + 1] + [p + 1 for p in others_steps if p < step])
        hi = min([frame + reach, timeline.centres[-1]] + [p for p in others_steps if p > step])
        lo, hi = int(np.ceil(lo)), int(np.floor(hi))
        if not lo <= step < hi:
            return timeline, problem, values
        # Every localization of the window votes; the reference is the fit's.
        near = np.flatnonzero((self.frames >= lo) & (self.frames < hi))
        frames = self.frames[subset]
        others = subset[(frames < lo) | (frames >= hi)]
        if hi - lo < 2 or len(near) == 0 or len(others) == 0:
            return timeline, problem, values
        curve = Curve(timeline.positions, values)
        span = float(np.max(np.diff(self.edges)))
        before = curve.at(np.array([lo - span, lo - 1.0]))
        after = curve.at(np.array([float(hi), hi + span]))

        def line(ends: NDArray[np.float64], at: NDArray[np.float64], t0: float, t1: float) -> NDArray[np.float64]:
            out: NDArray[np.float64] = ends[0] + (ends[1] - ends[0]) * ((at - t0) / (t1 - t0))[:, None]
            return out

        fixed = self.work[others] - problem.bins.drift(values)[problem.bins.of[others]]
        tree = cKDTree(fixed)
        a = 1.0 / (4.0 * width * width)
        near_frames = self.frames[near].astype(np.float64)
        matched = []
        for ends, t0, t1 in ((before, lo - span, lo - 1.0), (after, float(hi), hi + span)):
            shifted = self.work[near] - line(ends, near_frames, t0, t1)
            distances, _ = tree.query(shifted, k=32, distance_upper_bound=CUTOFF * width, workers=self.threads or -1)
            overlap = np.where(np.isfinite(distances), np.exp(-(np.nan_to_num(distances, posinf=0.0) ** 2) * a), 0.0)
            matched.append(np.bincount(self.frames[near] - lo, overlap.sum(axis=1), minlength=hi - lo))
        # Frames lo .. f - 1 before the jump, f .. hi - 1 after it.
        first = np.concatenate([[0.0], np.cumsum(matched[0])])
        second = np.concatenate([np.cumsum(matched[1][::-1])[::-1], [0.0]])
        split = int(np.argmax((first + second)[1:-1])) + 1
        best = lo + split
        if any(abs(p - (best - 0.5)) < 2 * timeline.bin_width() for p in others_steps):
            # Placed onto another step: one jump the start saw twice. The
            # frames between the two would be a piece of their own whose
            # knots hardly any localization determines.
            left = int(np.flatnonzero(timeline.positions == step)[0])
            fewer = Timeline(timeline.edges, tuple(others_steps))
            self.diagnostics.setdefault("placement", []).append((frame, None))
            return fewer, self._problem(fewer), np.delete(values, [left, left + 1], axis=0)
        moved = timeline.moved_step(step, best - 0.5)
        new_values = np.zeros((moved.n_knots, values.shape[1]))
        # Knots outside the window are the same, in the same order; those in
        # it come from the line of their side.
        old_out = np.flatnonzero((timeline.positions < lo) | (timeline.positions >= hi))
        new_out = np.flatnonzero((moved.positions < lo) | (moved.positions >= hi))
        new_values[new_out] = values[old_out]
        inside = np.flatnonzero((moved.positions >= lo) & (moved.positions < hi))
        jump_left = int(np.flatnonzero(moved.positions == best - 0.5)[0])
        for k in inside:
            position = np.array([moved.positions[k]])
            side_after = moved.positions[k] > best - 0.5 or k == jump_left + 1
            ends, t0, t1 = (after, float(hi), hi + span) if side_after else (before, lo - span, lo - 1.0)
            new_values[k] = line(ends, position, t0, t1)[0]
        self.diagnostics.setdefault("placement", []).append((frame, best))
        return moved, self._problem(moved), new_values

    def _smooth(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        pairs: Pairs,
        penalty: NDArray[np.float64],
        fixed: list[float] | None = None,
    ) -> tuple[NDArray[np.float64], list[NDArray[np.float64]], list[_statistics.Smoothed]]:
        """The knots smoothed as far as their noise asks, and their error
        covariance per axis (free knots, working units)."""
        i, j, _ = pairs
        info = self.info
        _, gradient = problem.cost(values, (i, j), self.final, CUTOFF)
        free = problem.free
        reduced = penalty[np.ix_(free, free)]
        out = values.copy()
        covariance = []
        raw = []
        strengths = []
        results = []
        for axis in range(self.dims):
            h = info.curvature[axis][np.ix_(free, free)]
            jj = info.covariance[axis][np.ix_(free, free)]
            result = _statistics.smooth(
                h, jj, values[free, axis], gradient[free, axis], reduced, None if fixed is None else fixed[axis]
            )
            out[free, axis] = result.values
            covariance.append(result.covariance)
            raw.append(
                result.raw_covariance if result.raw_covariance is not None else np.full_like(result.covariance, np.nan)
            )
            strengths.append(result.strength)
            results.append(result)
        self.diagnostics["smoothing"] = strengths
        self.diagnostics["raw_values"] = values[:, : self.dims] / self.scale
        self.diagnostics["raw_covariance"] = raw
        return out, covariance, results

    def _checked(
        self,
        timeline: Timeline,
        problem: Problem,
        values: NDArray[np.float64],
        covariance: list[NDArray[np.float64]],
        pairs: Pairs,
    ) -> DriftResult:
        i, j, used = pairs
        n_segments = timeline.n_segments
        count = np.bincount(self.segment, minlength=n_segments)
        if not np.all(np.isfinite(values)):
            return self._failed("the fit did not converge to finite values")
        verdict, reasons = self._verdicts(problem, values)
        self._time("checks")
        in_pairs = np.zeros(len(self.work), bool)
        in_pairs[used] = True
        touching, rate = _checks.pair_rates(i, j, self.segment, in_pairs, n_segments)
        median_rate = np.nanmedian(rate) if np.any(np.isfinite(rate)) else np.nan
        low = ~(rate >= LOW_PAIR_RATE * median_rate) & (verdict == "ok") & (count > 0)
        if np.any(low):
            verdict[low] = "uncertain"
            reasons.append(f"{int(low.sum())} segments have few pairs for their localizations")
        weights = self._knot_weights(problem)
        sd = self._segment_sd(timeline, problem, covariance, weights)
        vague = np.any(sd > self.sigma_axes, axis=1) & (verdict == "ok")
        if np.any(vague):
            verdict[vague] = "uncertain"
            reasons.append(f"{int(vague.sum())} segments are known less well than one localization")
        gain = self._gain(problem, values)
        self.diagnostics["overlap_gain"] = gain
        share_bad = count[verdict != "ok"].sum() / max(count.sum(), 1)
        failed_share = count[verdict == "failed"].sum() / max(count.sum(), 1)
        if gain < 1.0 - NO_WORSE:
            return self._failed(
                f"the corrected localizations overlap less than the uncorrected ones ({gain:.3f} of their overlap)"
            )
        confirmed_share = count[verdict == "ok"].sum() / max(count.sum(), 1)
        if failed_share > 0.5:
            status, message = "failed", "; ".join(reasons)
        elif confirmed_share < 0.5:
            # Most of the acquisition could not be confirmed: what the fit
            # found is no estimate to correct with.
            status, message = "failed", "; ".join(reasons)
        elif share_bad > UNCERTAIN_SHARE:
            status, message = "uncertain", "; ".join(reasons)
        else:
            status, message = "ok", "every check passed"
        return self._result(timeline, values, (sd, verdict, touching), status, message)

    def _verdicts(self, problem: Problem, values: NDArray[np.float64]) -> tuple[NDArray[np.str_], list[str]]:
        """Each segment's verdict from the registration check of its block."""
        n_segments = len(self.edges) - 1
        block_of, n_blocks = self.blocks.checked_blocks
        n = len(self.work)
        sample = np.sort(self.rng.choice(n, LEVEL_POINTS, replace=False)) if n > LEVEL_POINTS else np.arange(n)
        check = _checks.registration(
            self._corrected(problem, values, sample),
            block_of[sample],
            n_blocks,
            self.final,
            self.dims,
            self.blocks.pixel,
            float(self.bound[0]),
            self.rng,
            self.threads,
        )
        self.diagnostics["registration"] = dict(
            confirmed=check.confirmed.tolist(), contradicted=check.contradicted.tolist()
        )
        verdict = np.full(n_segments, "ok", dtype="U9")
        reasons = []
        block_of_segment = np.zeros(n_segments, np.intp)
        block_of_segment[self.segment] = block_of
        wrong = check.misregistered[block_of_segment]
        unconfirmed = ~check.registered[block_of_segment] & ~wrong
        if np.any(wrong):
            verdict[wrong] = "failed"
            reasons.append(f"{int(wrong.sum())} segments are seen elsewhere by the rest after correction")
        if np.any(unconfirmed):
            verdict[unconfirmed] = "uncertain"
            reasons.append(f"{int(unconfirmed.sum())} segments could not be confirmed by most of the rest")
        return verdict, reasons

    def _gain(self, problem: Problem, values: NDArray[np.float64]) -> float:
        """The overlap of the corrected localizations over that of the
        uncorrected ones, each with its own pairs (within the cost's cutoff)
        among the same random localizations; the lower of the figures at the
        final kernel and at the start's coarse scale, which sees errors
        larger than the final kernel reaches."""
        gains = []
        n = len(self.work)
        zero = np.zeros_like(values)
        for width in (self.final, max(WIDE * self.final, self.blocks.pixel)):
            radius = CUTOFF * width
            sample = sample_indices(n, self.rng)
            share = min(
                budget_share(self._corrected(problem, values, sample), n, radius, CHECK_PAIRS, self.rng, self.threads),
                budget_share(self._corrected(problem, zero, sample), n, radius, CHECK_PAIRS, self.rng, self.threads),
            )
            chosen = np.arange(n) if share >= 1 else np.flatnonzero(self.rng.random(n, dtype=np.float32) < share)
            overlap = []
            for v in (values, zero):
                i, j, _ = self._pairs(problem, v, radius, CHECK_PAIRS, chosen)
                cost, _ = problem.cost(v, (i, j), width, CUTOFF)
                overlap.append(cost)
            gains.append(overlap[0] / overlap[1] if overlap[1] > 0 else (np.inf if overlap[0] > 0 else 1.0))
        return float(min(gains))

    # -- helpers -------------------------------------------------------------

    def _knot_weights(self, problem: Problem) -> NDArray[np.float64]:
        """Each knot's share of the localizations' drift (sums to 1)."""
        bins = problem.bins
        w = np.zeros(problem.n_knots)
        np.add.at(w, bins.knot, bins.count * (1.0 - bins.weight))
        if problem.n_knots > 1:
            np.add.at(w, bins.knot + 1, bins.count * bins.weight)
        return w / w.sum()

    def _segment_sd(
        self,
        timeline: Timeline,
        problem: Problem,
        covariance: list[NDArray[np.float64]],
        weights: NDArray[np.float64],
    ) -> NDArray[np.float64]:
        """1 sigma of each segment's drift relative to the localizations'
        mean drift, per axis, in the units of coords."""
        k = problem.n_knots
        centring = np.eye(k) - np.outer(np.ones(k), weights)
        out = np.zeros((timeline.n_segments, self.dims))
        for axis in range(self.dims):
            full = _all_knots(problem, covariance[axis])
            var = np.einsum("ab,bc,ac->a", centring, full, centring)
            out[:, axis] = np.sqrt(np.maximum(var[timeline.centre_knot], 0.0)) / self.scale[axis]
        return out

    def _time(self, what: str) -> None:
        self.diagnostics.setdefault("seconds", {})[what] = round(time.perf_counter() - self.started, 3)

    def _failed(self, message: str) -> DriftResult:
        timeline = Timeline(self.edges)
        n = timeline.n_segments
        values = np.full((timeline.n_knots, 3), np.nan)
        verdict = np.full(n, "failed", dtype="U9")
        sd = np.full((n, self.dims), np.nan)
        return self._result(timeline, values, (sd, verdict, np.zeros(n, np.int64)), "failed", message)

    def _result(
        self,
        timeline: Timeline,
        values: NDArray[np.float64],
        per_segment: tuple[NDArray[np.float64], NDArray[np.str_], NDArray[np.int64]] | None,
        status: str,
        message: str,
    ) -> DriftResult:
        n = timeline.n_segments
        table = segment_table(self.dims, n)
        table["first_frame"] = self.edges[:-1]
        table["end_frame"] = self.edges[1:]
        table["localizations"] = np.bincount(self.segment, minlength=n)
        if per_segment is None:
            table["verdict"] = "ok"
        else:
            sd, verdict, touching = per_segment
            table["uncertainty"] = sd
            table["verdict"] = verdict
            table["pairs"] = touching
        knot_values = values[:, : self.dims] / self.scale
        knot_values = knot_values - knot_values[timeline.centre_knot[0]]
        if status == "failed":
            knot_values = np.full_like(knot_values, np.nan)
        drift = knot_values[timeline.centre_knot]
        self._time("total")
        return DriftResult(
            drift=drift,
            segment_edges=self.edges.copy(),
            status=status,  # type: ignore[arg-type]
            message=message,
            segments=table,
            steps=tuple(int(np.ceil(s)) for s in timeline.steps),
            precision=self.sigma_axes.copy(),
            knot_positions=timeline.positions.copy(),
            knot_values=knot_values,
            diagnostics=self.diagnostics,
        )
