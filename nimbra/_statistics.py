"""How well the data determine the knots, and the smoothing they support.

The cost is a sum over pairs, not a likelihood, so its curvature alone does
not give the estimate's variance. The sandwich does: with H the curvature of
-cost in the knots and J the covariance of its gradient, the estimate's
covariance is H^-1 J H^-1. J is estimated as a U-statistic's: each unit of
independent noise (a molecule's burst in one segment) has a share of the
gradient, the sum of its pairs' terms, so J = sum_u psi_u psi_u^T less the
terms each pair of units contributes twice. Both are taken on random
subsets of the pairs and units, scaled up.

The knots are then smoothed by a roughness penalty on their second
differences, whose strength is chosen by restricted maximum likelihood:
dense data keep their knots as fitted, sparse data borrow from their
neighbours. The uncertainty is the smoother's variance from the sandwich
plus the square of the bias the penalty gives the fitted curve.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sparse
from numpy.typing import NDArray
from scipy.linalg import cho_factor, cho_solve

from ._timeline import Bins

# Pairs on which the curvature is computed, and localizations whose shares
# of the gradient make J: enough that each knot's figure varies by a few
# per cent at most.
CURVATURE_PAIRS = 300_000
# Thickness of the shell inside the cutoff, in kernel widths.
SHELL = 0.3


@dataclass
class PairTerms:
    """The kept pairs' terms at the estimate, per axis."""

    i: NDArray[np.intp]
    j: NDArray[np.intp]
    kept: NDArray[np.intp]  # which of the pairs given these are
    gradient: NDArray[np.float64]  # (P, 3): d term / d drift of j's bin
    curvature: NDArray[np.float64]  # (P, 3): -d2 term / d d_c^2


def pair_terms(
    coords: NDArray[np.float64],
    bins: Bins,
    bin_drift: NDArray[np.float64],
    i: NDArray[np.integer],
    j: NDArray[np.integer],
    width: float,
    cutoff: float,
) -> PairTerms:
    """Each pair's gradient and curvature terms, as _drift computes the cost
    (kernel width `width`, pairs beyond `cutoff` widths left out)."""
    ii: NDArray[np.intp] = np.asarray(i, np.intp)
    jj: NDArray[np.intp] = np.asarray(j, np.intp)
    # Each localization corrected once, not once a pair it is in.
    ends = np.union1d(ii, jj) if len(ii) < len(coords) // 4 else None
    if ends is None:
        corrected = coords - bin_drift[bins.of]
        d = corrected[ii] - corrected[jj]
    else:
        corrected = coords[ends] - bin_drift[bins.of[ends]]
        d = corrected[np.searchsorted(ends, ii)] - corrected[np.searchsorted(ends, jj)]
    del corrected
    q = np.einsum("pc,pc->p", d, d)
    a = 1.0 / ((width + width) * (width + width))
    kept = np.flatnonzero(q <= (width * cutoff) ** 2)
    d, q, ii, jj = d[kept], q[kept], ii[kept], jj[kept]
    term = np.exp(-q * a) / width
    gradient = -2.0 * a * term[:, None] * d
    curvature = term[:, None] * (2.0 * a - 4.0 * a * a * d * d)
    # The estimate solves "gradient of the pairs within the cutoff = 0", and
    # as the drift moves, pairs cross the cutoff's sphere, each bringing or
    # taking its gradient: that flux lowers the curvature by the pairs'
    # density on the sphere (taken from a thin shell inside it) times their
    # gradient along the motion. Without it a uniform background of pairs
    # would seem to carry information.
    reach = width * cutoff
    shell = q > (reach - SHELL * width) ** 2
    if np.any(shell):
        unit = d[shell] / np.sqrt(q[shell])[:, None]
        on_sphere = 2.0 * a * reach * np.exp(-a * reach * reach) / width
        curvature[shell] -= on_sphere * unit * unit / (SHELL * width)
    return PairTerms(ii, jj, kept, gradient, curvature)


def _design(
    bins: Bins, i: NDArray[np.intp], j: NDArray[np.intp], n_knots: int
) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """How each pair's drift difference moves with the knots: e_j - e_i,
    j's bin weights minus i's, as four (knot, weight) columns."""
    bi, bj = bins.of[i], bins.of[j]
    if n_knots == 1:
        zeros = np.zeros((len(i), 4), np.intp)
        return zeros, np.zeros((len(i), 4))
    ki, kj = bins.knot[bi], bins.knot[bj]
    wi, wj = bins.weight[bi], bins.weight[bj]
    knots = np.column_stack([kj, kj + 1, ki, ki + 1])
    weights = np.column_stack([1.0 - wj, wj, wi - 1.0, -wi])
    return knots, weights


def _curvature(
    bins: Bins,
    i: NDArray[np.intp],
    j: NDArray[np.intp],
    knots: NDArray[np.intp],
    weights: NDArray[np.float64],
    terms: NDArray[np.float64],
    n_knots: int,
    axes: int,
) -> list[NDArray[np.float64]]:
    """Per axis, the sum over pairs of curvature * design design^T."""
    n_bins = bins.n_bins
    if n_bins * n_bins <= min(4 * len(i), 16_000_000):
        # A pair's design is e_j - e_i, e_b its bin's row of E (the bins'
        # knot weights): the sum is E^T (diag(S 1 + S^T 1) - S - S^T) E,
        # S the curvature summed per pair of bins, one pass over the pairs.
        e = np.zeros((n_bins, n_knots + 1))
        rows = np.arange(n_bins)
        e[rows, bins.knot] += 1.0 - bins.weight
        e[rows, bins.knot + 1] += bins.weight
        e = e[:, :n_knots]
        cell = bins.of[i].astype(np.intp) * n_bins + bins.of[j]
        out = []
        for c in range(axes):
            s = np.bincount(cell, terms[:, c], minlength=n_bins * n_bins).reshape(n_bins, n_bins)
            laplacian = np.diag(s.sum(axis=0) + s.sum(axis=1)) - s - s.T
            out.append(e.T @ laplacian @ e)
        return out
    # Else a pair touches at most four knots, so its sixteen products are
    # binned directly, in one pass.
    cell = (knots[:, :, None] * n_knots + knots[:, None, :]).ravel()
    products = (weights[:, :, None] * weights[:, None, :]).reshape(len(weights), 16)
    return [
        np.bincount(cell, (products * terms[:, c][:, None]).ravel(), minlength=n_knots**2).reshape(n_knots, n_knots)
        for c in range(axes)
    ]


def _gram(
    rows: NDArray[np.intp],
    knots: NDArray[np.intp],
    values: list[NDArray[np.float64]],
    n_rows: int,
    n_knots: int,
) -> list[NDArray[np.float64]]:
    """For each of `values`: the sum over rows r of v_r v_r^T, v_r the
    (n_knots,) sum of the entries (knots[e, :], values[e, :]) whose row is
    r; built a block of rows at a time as dense arrays (a unit's share
    touches many knots), the rows sorted once for all."""
    out = [np.zeros((n_knots, n_knots)) for _ in values]
    order = np.argsort(rows, kind="stable")
    rows, knots = rows[order], knots[order]
    values = [v[order] for v in values]
    block = max(1, 2_000_000 // max(n_knots, 1))
    cuts = np.searchsorted(rows, np.arange(0, n_rows + block, block))
    for a, b, first in zip(cuts[:-1], cuts[1:], range(0, n_rows + block, block), strict=False):
        if b <= a:
            continue
        local = ((rows[a:b] - first)[:, None] * n_knots + knots[a:b]).ravel()
        for total, v in zip(out, values, strict=True):
            dense = np.bincount(local, v[a:b].ravel(), minlength=block * n_knots).reshape(block, n_knots)
            total += dense.T @ dense
    return out


def _sparse_gram(
    rows: NDArray[np.intp],
    knots: NDArray[np.intp],
    values: list[NDArray[np.float64]],
    n_rows: int,
    n_knots: int,
) -> list[NDArray[np.float64]]:
    """As _gram, for rows that touch only a few knots each."""
    # Every axis's entries sit at the same places.
    places = (np.repeat(rows, knots.shape[1]), knots.ravel())
    out = []
    for v in values:
        matrix = sparse.csr_matrix((v.ravel(), places), shape=(n_rows, n_knots))
        out.append(np.asarray((matrix.T @ matrix).todense()))
    return out


@dataclass
class Information:
    """Per axis: curvature H and gradient covariance J of the knots (n_knots
    square each), and the pairs touching each knot."""

    curvature: list[NDArray[np.float64]]
    covariance: list[NDArray[np.float64]]
    pairs_per_knot: NDArray[np.float64]


def information(
    coords: NDArray[np.float64],
    bins: Bins,
    bin_drift: NDArray[np.float64],
    i: NDArray[np.integer],
    j: NDArray[np.integer],
    width: float,
    cutoff: float,
    n_knots: int,
    unit: NDArray[np.integer],
    n_units: int,
    axes: int,
    rng: np.random.Generator,
) -> Information:
    """H and J of the knots at the estimate, each on a random subset of the
    pairs (all of them when they are few).

    `unit` numbers (0 .. n_units - 1) the units whose noise is independent
    of one another's, per localization (localizations that are likely the
    same molecule in the same segment share one): J sums the squares of
    each unit's share of the gradient.
    """
    n_pairs = len(i)
    share = min(1.0, CURVATURE_PAIRS / max(n_pairs, 1))
    member = rng.random(n_units) < share if share < 1 else np.ones(n_units, bool)
    ui, uj = unit[i], unit[j]
    for_h = rng.random(n_pairs, dtype=np.float32) < share if share < 1 else np.ones(n_pairs, bool)
    for_j = member[ui] | member[uj]
    needed = np.flatnonzero(for_h | for_j)
    terms = pair_terms(coords, bins, bin_drift, i[needed], j[needed], width, cutoff)
    kept = needed[terms.kept]
    in_h, in_j = for_h[kept], for_j[kept]
    ui, uj = ui[kept], uj[kept]
    knots, weights = _design(bins, terms.i, terms.j, n_knots)

    hk, hw = knots[in_h], weights[in_h]
    curvature = _curvature(bins, terms.i[in_h], terms.j[in_h], hk, hw, terms.curvature[in_h], n_knots, axes)
    curvature = [h_c / share for h_c in curvature]

    # Shares of the gradient of the member units: every pair that touches a
    # member unit adds its term to that unit's share (once, also when both
    # its ends are in it). Two pairs that join the same two units are then
    # in both units' shares, but their covariance belongs in the variance
    # once: the square of each pair of units' summed terms is taken away
    # again, half by each of the two units.
    touching = np.flatnonzero(in_j)
    tu, tv = ui[touching], uj[touching]
    first = member[tu]
    second = member[tv] & (tv != tu)
    owner = np.concatenate([tu[first], tv[second]])
    other = np.concatenate([tv[first], tu[second]])
    entry = np.concatenate([touching[first], touching[second]])
    row_of = np.cumsum(member) - 1
    between = owner != other
    _, link = np.unique(owner[between] * np.int64(n_units) + other[between], return_inverse=True)
    link = link.ravel()
    n_links = int(link.max(initial=-1)) + 1
    gradients = [weights[entry] * terms.gradient[entry, c][:, None] for c in range(axes)]
    shares = _gram(row_of[owner], knots[entry], gradients, int(member.sum()), n_knots)
    links = _sparse_gram(link, knots[entry[between]], [g[between] for g in gradients], n_links, n_knots)
    covariance = [(j_c - 0.5 * l_c) / share for j_c, l_c in zip(shares, links, strict=True)]

    per_knot = np.bincount(hk.ravel(), np.abs(hw).ravel(), minlength=n_knots) / share
    return Information(curvature, covariance, per_knot)


def molecule_groups(coords: NDArray[np.float64], segment: NDArray[np.integer], cell: float) -> NDArray[np.int64]:
    """A label per localization shared by the localizations of one segment
    that lie in one cube of side `cell`: what one molecule's burst (or a few
    molecules close together) gives, whose shares of the gradient move
    together."""
    cube = np.floor((coords - coords.min(axis=0)) / cell).astype(np.int64)
    span = cube.max(axis=0) + 1
    key = segment.astype(np.int64)
    for axis in range(coords.shape[1]):
        key = key * int(span[axis]) + cube[:, axis]
    return key


def second_differences(
    positions: NDArray[np.float64], pieces: list[NDArray[np.intp]], spacing: float
) -> NDArray[np.float64]:
    """R = D^T D, D the second divided differences of the knots within each
    piece (times spacing^2, so that R is unitless for even knots)."""
    rows = []
    n = len(positions)
    for piece in pieces:
        for a, b, c in zip(piece[:-2], piece[1:-1], piece[2:], strict=True):
            h1 = positions[b] - positions[a]
            h2 = positions[c] - positions[b]
            row = np.zeros(n)
            scale = 2.0 * spacing * spacing / (h1 + h2)
            row[a] = scale / h1
            row[b] = -scale * (1.0 / h1 + 1.0 / h2)
            row[c] = scale / h2
            rows.append(row)
    if not rows:
        return np.zeros((n, n))
    d = np.array(rows)
    return d.T @ d


@dataclass
class Smoothed:
    values: NDArray[np.float64]  # (n_free,) the smoothed knots
    covariance: NDArray[np.float64]  # (n_free, n_free) their error covariance
    strength: float  # lambda
    raw_covariance: NDArray[np.float64] | None  # H^-1 J H^-1 when H is invertible
    ratio: float  # c = tr J / tr H

    @property
    def penalty_in_cost_units(self) -> float:
        """The strength of the same penalty added to -cost (whose curvature
        is H, not H / c)."""
        return self.ratio * self.strength


def smooth(
    h: NDArray[np.float64],
    j: NDArray[np.float64],
    values: NDArray[np.float64],
    gradient: NDArray[np.float64],
    penalty: NDArray[np.float64],
    strength: float | None = None,
) -> Smoothed:
    """Smoothing of one axis's knots by a penalty on their roughness.

    h, j: curvature and gradient covariance over the free knots; values: the
    fitted free knots; gradient: d cost / d knots there (zero at an
    unpenalised optimum); penalty: R over the free knots.

    The smoother weighs the knots by H / c (c = tr J / tr H, as if J were
    proportional to H, which it is for localization noise alone) and takes
    lambda by restricted maximum likelihood under that model:
    m = (H / c + lambda R)^-1 (H y) / c, y the unpenalised optimum (H y =
    H values + gradient, so that H need not be inverted). Its error
    covariance is then computed without that assumption, from the sandwich:
    M^-1 (J / c^2) M^-1, the variance of the smoother, plus b b^T, b the
    bias the penalty gives the fitted curve. J enters it linearly, so the
    noise of J's estimate is not amplified by an inverse.
    """
    c = float(np.trace(j)) / float(np.trace(h)) if np.trace(h) > 0 and np.trace(j) > 0 else 1.0
    # The curvature of a truncated kernel is not positive everywhere (the
    # flux across the cutoff lowers it): the weights are its positive part,
    # with a ridge far below any knot's own weight, so that the smoother is
    # a proper one and a knot no pair touches still has a (prior) value.
    symmetric = (h + h.T) / 2.0
    eigenvalues, vectors = np.linalg.eigh(symmetric)
    kept = eigenvalues > 1e-9 * max(float(eigenvalues.max(initial=0.0)), 1e-300)
    positive = (vectors[:, kept] * eigenvalues[kept]) @ vectors[:, kept].T
    ridge = 1e-9 * max(float(np.trace(positive)), 1e-300) / max(len(h), 1)
    info = (positive + ridge * np.eye(len(h))) / c
    # The gradient counts only where the cost curves: along a direction of
    # no curvature the quadratic picture has no optimum, and the data say
    # nothing there (the prior decides).
    within = vectors[:, kept] @ (vectors[:, kept].T @ gradient)
    b = (positive @ values + within) / c
    rank = int(np.linalg.matrix_rank(penalty, tol=1e-9 * max(1.0, float(np.abs(penalty).max(initial=0.0)))))
    scale = max(float(np.trace(info)) / max(float(np.trace(penalty)), 1e-300), 1e-300)

    def restricted(log_lam: float) -> tuple[float, NDArray[np.float64], NDArray[np.float64]]:
        lam = np.exp(log_lam) * scale
        m = info + lam * penalty
        try:
            factor = cho_factor(m)
        except np.linalg.LinAlgError:
            return -np.inf, np.zeros_like(b), m
        mean = cho_solve(factor, b)
        logdet = 2.0 * float(np.sum(np.log(np.diag(factor[0]))))
        return 0.5 * rank * np.log(lam) - 0.5 * logdet + 0.5 * float(b @ mean), mean, m

    # A strength found before is a floor: at a penalised fit the gradient
    # points along directions the cost hardly curves in, where the quadratic
    # picture's unpenalised optimum runs off to nothing real and would talk
    # the likelihood out of any smoothing.
    floor = -25.0 if strength is None else float(np.log(max(strength, 1e-300) / scale))
    grid = np.linspace(min(floor, 15.0), max(15.0, floor), 81)
    scores = [restricted(g)[0] for g in grid]
    best = int(np.argmax(scores))
    if not np.isfinite(scores[best]):
        raise np.linalg.LinAlgError("no smoothing makes the knots determined")
    lo, hi = grid[max(best - 1, 0)], grid[min(best + 1, len(grid) - 1)]
    # Golden-section refinement between the best grid point's neighbours.
    ratio = 0.6180339887498949
    m1, m2 = hi - ratio * (hi - lo), lo + ratio * (hi - lo)
    f1, f2 = restricted(m1)[0], restricted(m2)[0]
    for _ in range(30):
        if f1 > f2:
            hi, m2, f2 = m2, m1, f1
            m1 = hi - ratio * (hi - lo)
            f1 = restricted(m1)[0]
        else:
            lo, m1, f1 = m1, m2, f2
            m2 = lo + ratio * (hi - lo)
            f2 = restricted(m2)[0]
    log_lam = (lo + hi) / 2
    value, mean, m = restricted(log_lam)
    if not np.isfinite(value):
        log_lam = grid[best]
        value, mean, m = restricted(log_lam)
    return _finish(j, penalty, c, float(np.exp(log_lam) * scale), mean, m, h)


def _finish(
    j: NDArray[np.float64],
    penalty: NDArray[np.float64],
    c: float,
    lam: float,
    mean: NDArray[np.float64],
    m: NDArray[np.float64],
    h: NDArray[np.float64],
) -> Smoothed:
    m_inv = np.linalg.inv(m)
    # The smoother's variance, plus the square of its bias at the fitted
    # curve's own roughness (-M^-1 lambda R m): a prior-sized roughness in
    # its place would charge a linear drift, which has none, for bias.
    covariance = m_inv @ (j / (c * c)) @ m_inv
    bias = m_inv @ (lam * (penalty @ mean))
    covariance = covariance + np.outer(bias, bias)
    raw = None
    try:
        h_inv = np.linalg.inv(h)
        raw = h_inv @ j @ h_inv
    except np.linalg.LinAlgError:
        pass
    return Smoothed(mean, (covariance + covariance.T) / 2, lam, raw, c)


def bin_curvature(
    coords: NDArray[np.float64],
    bins: Bins,
    bin_drift: NDArray[np.float64],
    i: NDArray[np.integer],
    j: NDArray[np.integer],
    width: float,
    cutoff: float,
    rng: np.random.Generator,
) -> NDArray[np.float64]:
    """(n_bins, 3): the curvature of -cost in each bin's own drift, from a
    random subset of the pairs."""
    share = min(1.0, CURVATURE_PAIRS / max(len(i), 1))
    chosen = np.flatnonzero(rng.random(len(i), dtype=np.float32) < share) if share < 1 else np.arange(len(i))
    terms = pair_terms(coords, bins, bin_drift, i[chosen], j[chosen], width, cutoff)
    out = np.zeros((bins.n_bins, 3))
    for c in range(3):
        out[:, c] = np.bincount(bins.of[terms.i], terms.curvature[:, c], minlength=bins.n_bins)
        out[:, c] += np.bincount(bins.of[terms.j], terms.curvature[:, c], minlength=bins.n_bins)
    return out / share


def step_scores(
    bins: Bins,
    gradient: NDArray[np.float64],
    curvature: NDArray[np.float64],
    ratio: NDArray[np.float64],
    n_knots: int,
    axes: int,
) -> NDArray[np.float64]:
    """Score test of a step in the drift before each bin (entry b: between
    bin b - 1 and bin b; entry 0 is 0), summed over the axes.

    A step at b is the indicator x of the bins from b on, less what the
    knots can take of it (its weighted projection on the curve's space).
    With g the cost's gradient per bin and h its curvature, the score is
    (x~ . g)^2 / (ratio * x~ . h x~), about chi-square with one degree of
    freedom an axis when there is no step; ratio is J's size over H's
    (tr J / tr H), the gradient's variance per unit of curvature. Both terms
    are running sums from the end, so every b costs a few knots' worth.
    """
    n_bins = bins.n_bins
    scores = np.zeros(n_bins)
    if n_knots < 2 or n_bins < 2:
        return scores
    k, w = bins.knot, bins.weight
    for c in range(axes):
        h = np.maximum(curvature[:, c], 0.0)
        g = gradient[:, c]
        m = np.zeros((n_knots, n_knots))
        for ka, wa in ((k, 1.0 - w), (k + 1, w)):
            for kb, wb in ((k, 1.0 - w), (k + 1, w)):
                np.add.at(m, (ka, kb), h * wa * wb)
        m_inv = np.linalg.pinv(m, rcond=1e-10)
        knot_gradient = np.bincount(k, g * (1.0 - w), minlength=n_knots + 1)[:n_knots]
        knot_gradient += np.bincount(k + 1, g * w, minlength=n_knots + 1)[:n_knots]
        # a_b = W^T H x_b, the running sum from the end of each bin's h W_b.
        hw = np.zeros((n_bins, n_knots))
        rows = np.arange(n_bins)
        np.add.at(hw, (rows, k), h * (1.0 - w))
        np.add.at(hw, (rows, np.minimum(k + 1, n_knots - 1)), h * w)
        a = np.cumsum(hw[::-1], axis=0)[::-1]
        s = np.cumsum(h[::-1])[::-1]
        numerator = np.cumsum(g[::-1])[::-1] - a @ (m_inv @ knot_gradient)
        denominator = float(ratio[c]) * (s - np.einsum("bk,kl,bl->b", a, m_inv, a))
        with np.errstate(invalid="ignore", divide="ignore"):
            t = np.where(denominator > 0, numerator**2 / denominator, 0.0)
        scores[1:] += t[1:]
    return scores
