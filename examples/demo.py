"""Drift correction and rendering on a simulated DNA-PAINT acquisition.

Simulates origami-like structures whose binding sites blink over time while
the stage drifts, estimates the drift by maximising the pair overlap of
_drift.cost_and_gradient, compares it with the truth, and renders the
localizations before and after correction with _render.

    python examples/demo.py [--out FOLDER] [--localizations N] [--threads T] [--dask]

With --dask the drift is estimated through nimbra_dask on a local cluster of
two worker processes: every evaluation finds its pairs on the workers.
"""

import argparse
import time
from pathlib import Path

import _drift
import _render
import figures
import numpy as np
from frc import frc_curve, frc_resolution
from scipy.optimize import minimize
from scipy.spatial import cKDTree

PRECISION = np.array([5.0, 5.0, 12.0])  # nm, x y z
FIELD = 8_000.0  # nm


class Progress:
    def __init__(self):
        self.start = time.perf_counter()

    def __call__(self, message):
        print(f"[{time.perf_counter() - self.start:6.1f} s] {message}", flush=True)


# --- simulation --------------------------------------------------------------


def simulate(rng, n_localizations, n_segments=200, frames_per_segment=100, n_structures=40, jump=0.0):
    """Origami-like 3 x 4 grids of binding sites 15 nm apart (a few left empty),
    each site binding imagers in bursts of frames; the stage drifts smoothly,
    and with `jump` also jumps by that many nm in x between the two middle
    segments."""
    grid = np.stack(np.meshgrid(np.arange(4) * 15.0, np.arange(3) * 15.0), -1).reshape(-1, 2)
    grid -= grid.mean(axis=0)
    sites = []
    for _ in range(n_structures):
        angle = rng.uniform(0, np.pi)
        rot = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
        keep = rng.random(len(grid)) > 0.1
        xy = grid[keep] @ rot.T + rng.uniform(300, FIELD - 300, 2)
        sites.append(np.column_stack([xy, np.full(len(xy), rng.uniform(-100, 100))]))
    sites = np.vstack(sites)

    n_frames = n_segments * frames_per_segment
    mean_burst = 4.0
    events = rng.poisson(n_localizations / mean_burst / len(sites), len(sites))
    site_of_event = np.repeat(np.arange(len(sites)), events)
    start = rng.integers(0, n_frames, site_of_event.size)
    length = rng.geometric(1 / mean_burst, site_of_event.size)
    site = np.repeat(site_of_event, length)
    frame = np.repeat(start, length) + (np.arange(site.size) - np.repeat(np.cumsum(length) - length, length))
    inside = frame < n_frames
    site, frame = site[inside], frame[inside]
    order = np.argsort(frame, kind="stable")
    site, frame = site[order], frame[order]

    u = np.arange(n_frames) / n_frames
    drift_per_frame = np.column_stack(
        [
            220 * np.sin(2.4 * u) + 90 * u**2,
            -160 * u + 70 * np.sin(5.0 * u + 0.4),
            25 * np.sin(3.0 * u),
        ]
    )
    drift_per_frame[n_frames // 2 :, 0] += jump
    coords = sites[site] + rng.normal(size=(site.size, 3)) * PRECISION + drift_per_frame[frame]
    times = frame // frames_per_segment
    # the drift a segment carries: the mean over its frames
    true_mu = drift_per_frame.reshape(n_segments, frames_per_segment, 3).mean(axis=1)
    return coords, times.astype(np.int64), true_mu, sites


# --- estimation --------------------------------------------------------------


def block_drift_by_cross_correlation(coords, times, n_segments, blocks=20, pixel=10.0, threads=0):
    """Coarse x, y drift per segment: render blocks of segments, correlate each
    with the sum of the others (twice, the second time after correction), and
    interpolate the block shifts to the segments."""
    edges = np.linspace(0, n_segments, blocks + 1).astype(int)
    block = np.searchsorted(edges, times, side="right") - 1
    size = int(2 ** np.ceil(np.log2((FIELD + 1200) / pixel)))
    shifts = np.zeros((blocks, 2))
    for _ in range(2):
        images = []
        for b in range(blocks):
            sel = block == b
            x = coords[sel, 0] - shifts[b, 0] + 600
            y = coords[sel, 1] - shifts[b, 1] + 600
            img, _, _ = _render.render(x, y, 12.0, 12.0, 1.0, [], 0.0, 0.0, pixel, size, size, True, n_threads=threads)
            images.append(np.fft.rfft2(img))
        total = np.sum(images, axis=0)
        update = np.zeros_like(shifts)
        for b, f in enumerate(images):
            cc = np.fft.irfft2(f * np.conj(total - f), s=(size, size))
            cc = np.fft.fftshift(cc)
            iy, ix = np.unravel_index(np.argmax(cc), cc.shape)

            def vertex(m, c, p):
                den = m - 2 * c + p
                return 0.0 if den == 0 else 0.5 * (m - p) / den

            dx = ix - size // 2 + vertex(cc[iy, ix - 1], cc[iy, ix], cc[iy, ix + 1])
            dy = iy - size // 2 + vertex(cc[iy - 1, ix], cc[iy, ix], cc[iy + 1, ix])
            update[b] = [dx * pixel, dy * pixel]
        shifts += update
    centres = (edges[:-1] + edges[1:] - 1) / 2
    segment = np.arange(n_segments)
    mu = np.zeros((n_segments, 3))
    for axis in range(2):
        mu[:, axis] = np.interp(segment, centres, shifts[:, axis])
    return mu - mu[0]


def pair_subset(rng, corrected, radius, target):
    """A random subset of the localizations among which the pairs within
    `radius` number about `target`, judged from a 5 % probe."""
    n = len(corrected)
    probe = rng.random(n) < 0.05
    tree = cKDTree(corrected[probe])
    sample = corrected[rng.choice(n, 2000)]
    per_point = tree.query_ball_point(sample, radius, return_length=True).mean() / 0.05
    keep = rng.random(n) < min(1.0, np.sqrt(2 * target / (n * max(per_point, 1.0))))
    return np.flatnonzero(keep)


def candidate_pairs(rng, coords, times, mu, radius, target=6_000_000):
    """All pairs within `radius` (after the current correction) among a random
    subset of the localizations, sized to give about `target` pairs. Taking
    every pair in the ball, rather than nearest neighbours, keeps the choice
    of pairs from pinning the estimate to the correction it was made with."""
    corrected = coords - mu[times]
    chosen = pair_subset(rng, corrected, radius, target)
    pairs = cKDTree(corrected[chosen]).query_pairs(radius, output_type="ndarray")
    i, j = chosen[pairs[:, 0]], chosen[pairs[:, 1]]
    cross = times[i] != times[j]
    return np.ascontiguousarray(i[cross]), np.ascontiguousarray(j[cross])


def refine(coords, times, idx_i, idx_j, mu0, sigma, sigma_factor, cutoff, threads, progress, maxiter=200):
    """Maximise the pair overlap over mu with segment 0 held at zero."""
    n_seg = mu0.shape[0]
    calls = [0]

    def negative(x):
        mu = np.vstack([np.zeros(3), x.reshape(n_seg - 1, 3)])
        cost, grad = _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, cutoff, threads)
        calls[0] += 1
        return -cost, -grad[1:].ravel()

    result = minimize(
        negative, mu0[1:].ravel(), jac=True, method="L-BFGS-B", options=dict(maxiter=maxiter, gtol=1e-9, ftol=1e-13)
    )
    progress(f"  kernel {sigma * sigma_factor:4.1f} nm: {calls[0]:3d} evaluations, overlap {-result.fun:,.0f}")

    return np.vstack([np.zeros(3), result.x.reshape(n_seg - 1, 3)])


def refine_on_cluster(rng, coords, times, mu0, sigma, sigma_factor, cutoff, progress, target=6_000_000, maxiter=60):
    """refine() through nimbra_dask: every evaluation takes every pair within
    the cost's cutoff among a random subset of the localizations (sized to
    give about `target` pairs), found and summed on the cluster."""
    import dask.array as da
    import distributed

    import nimbra_dask

    n_seg = mu0.shape[0]
    radius = cutoff * sigma * sigma_factor
    chosen = pair_subset(rng, coords - mu0[times], radius, target)
    client = distributed.get_client()
    xyz, seg = client.persist(
        [da.from_array(coords[chosen], chunks=(100_000, 3)), da.from_array(times[chosen], chunks=100_000)]
    )
    calls = [0]

    def negative(x):
        mu = np.vstack([np.zeros(3), x.reshape(n_seg - 1, 3)])
        cost, grad = nimbra_dask.drift_cost_and_gradient(
            xyz, seg, mu, sigma, sigma_factor, radius, cutoff, partitions=8
        )
        calls[0] += 1
        return -cost, -grad[1:].ravel()

    result = minimize(
        negative, mu0[1:].ravel(), jac=True, method="L-BFGS-B", options=dict(maxiter=maxiter, gtol=1e-9, ftol=1e-13)
    )
    progress(
        f"  kernel {sigma * sigma_factor:4.1f} nm on the cluster: {len(chosen):,} localizations, "
        f"{calls[0]:3d} evaluations, overlap {-result.fun:,.0f}"
    )
    return np.vstack([np.zeros(3), result.x.reshape(n_seg - 1, 3)])


# --- figures of merit ---------------------------------------------------------


def quality(coords, times, idx_i, idx_j, mu, sigma, threads):
    """Observed / null overlap per segment and each segment's pair count."""
    observed, null, counts = _drift.overlap_per_segment(coords, times, idx_i, idx_j, mu, sigma, 2.0, threads)
    with np.errstate(invalid="ignore", divide="ignore"):
        return observed / null, counts


def frc_of_halves(coords, times, n_segments, pixel=4.0, margin=400.0):
    """FRC curve and resolution of point renders of the first and the second
    half of the segments. Halves interleaved in time would share the drift's
    smear and correlate well at fine scales however large the drift; halves
    apart in time correlate only where the drift is corrected."""
    size = int((FIELD + 2 * margin) / pixel)
    halves = [times < n_segments // 2, times >= n_segments // 2]
    empty = np.zeros(0, np.float32)
    images = [
        _render.render(
            coords[h, 0], coords[h, 1], empty, empty, 1.0, empty, -margin, -margin, pixel, size, size, False
        )[0]
        for h in halves
    ]
    q, curve = frc_curve(*images, pixel)
    return q, curve, frc_resolution(q, curve)


def rms_without_offset(mu, truth):
    error = mu - truth
    return np.sqrt(np.mean((error - error.mean(axis=0)) ** 2, axis=0))


# --- one scenario ----------------------------------------------------------------

SCENARIOS = {
    "smooth": dict(fraction=1.0, jump=0.0, about="smooth drift"),
    "jump": dict(fraction=1.0, jump=30.0, about="smooth drift and a 30 nm stage jump in x between segments 99 and 100"),
    "sparse": dict(fraction=0.1, jump=0.0, about="smooth drift, a tenth of the localizations in each segment"),
}


def run_scenario(name, args, out, progress):
    scenario = SCENARIOS[name]
    rng = np.random.default_rng(args.seed)
    coords, times, true_mu, sites = simulate(rng, int(args.localizations * scenario["fraction"]), jump=scenario["jump"])
    n_seg = true_mu.shape[0]
    truth = true_mu - true_mu[0]
    progress(
        f"[{name}] {scenario['about']}: {len(coords):,} localizations of {len(sites)} binding sites "
        f"in {n_seg} segments; "
        f"drift spans {np.ptp(truth[:, 0]):.0f} / {np.ptp(truth[:, 1]):.0f} / {np.ptp(truth[:, 2]):.0f} nm in x / y / z"
    )
    # A fifth of the localizations is held out of the fit: the quality
    # figures are computed on pairs among them, which the fit never saw.
    held_out = rng.random(len(coords)) < 0.2
    fit = np.flatnonzero(~held_out)
    fc, ft = coords[fit], times[fit]

    start = block_drift_by_cross_correlation(fc, ft, n_seg, threads=args.threads)
    start_rms = " / ".join(f"{v:.1f}" for v in rms_without_offset(start, truth))
    progress(f"[{name}] cross-correlation start: RMS error {start_rms} nm")

    sigma = PRECISION[0]
    # The cost's cutoff of 6 kernel widths keeps it smooth (no pair crosses it
    # while the drift moves by less than 2 widths); the pairs themselves are
    # taken within 4 widths, where nearly all the overlap is, so that the
    # budget of pairs goes to the ones that carry the information.
    cutoff, pair_widths = 6.0, 4.0
    mu = start
    for factor in (3.0, 1.5, 1.0, 1.0):
        radius = pair_widths * sigma * factor
        if args.dask:
            mu = refine_on_cluster(rng, fc, ft, mu, sigma, factor, cutoff, progress)
            continue
        idx_i, idx_j = candidate_pairs(rng, fc, ft, mu, radius)
        progress(f"[{name}] {len(idx_i):,} pairs within {radius:g} nm after the current correction")
        mu = refine(fc, ft, idx_i, idx_j, mu, sigma, factor, cutoff, args.threads, progress)
    if args.dask:  # the last stage's pairs, for the figures below
        idx_i, idx_j = candidate_pairs(rng, fc, ft, mu, radius)

    rms = rms_without_offset(mu, truth)
    progress(
        f"[{name}] estimated drift: RMS error {rms[0]:.2f} / {rms[1]:.2f} / {rms[2]:.2f} nm in x / y / z without the "
        "common offset, which no drift estimate can observe "
        f"(localization precision {PRECISION[0]:g} / {PRECISION[1]:g} / {PRECISION[2]:g} nm)"
    )
    # What the precision allows: a segment's drift is known to about the
    # precision over the square root of its localizations in the fit.
    used = np.bincount(ft[np.unique(np.concatenate([idx_i, idx_j]))], minlength=n_seg)
    band = PRECISION[None, :] / np.sqrt(np.maximum(used, 1))[:, None]

    ho, ht = coords[held_out], times[held_out]
    hi, hj = candidate_pairs(rng, ho, ht, mu, pair_widths * sigma)
    before, _ = quality(ho, ht, hi, hj, np.zeros_like(mu), sigma, args.threads)
    after, counts = quality(ho, ht, hi, hj, mu, sigma, args.threads)
    true_after, _ = quality(ho, ht, hi, hj, truth, sigma, args.threads)
    fitted, _ = quality(fc, ft, idx_i, idx_j, mu, sigma, args.threads)
    seen = counts > 0
    median_after, median_fit = np.median(after[seen]), np.median(fitted[np.isfinite(fitted)])
    progress(
        f"[{name}] observed / null overlap per segment on held-out pairs: median {np.median(before[seen]):.2f} before, "
        f"{median_after:.2f} after ({median_fit:.2f} on the pairs of the fit; median {np.median(counts[seen]):.0f} "
        "held-out pairs a segment)"
    )
    # An estimate that only fits its own pairs shows as a much lower ratio on
    # pairs it never saw; too few held-out pairs cannot tell.
    sparse = np.median(counts[seen]) < 30 or median_after < 0.6 * median_fit or seen.sum() < n_seg
    estimate = "pairs"
    if sparse:
        # The cross-correlation start pools blocks of segments, so it rests on
        # many more localizations than any one segment's fit: it is the
        # better-supported estimate, and the one returned and plotted.
        progress(
            f"[{name}] too sparse for a trustworthy estimate: the held-out pairs "
            + ("are too few to judge it" if np.median(counts[seen]) < 30 else "overlap far less than the fitted ones")
            + "; returning the cross-correlation estimate instead (per-segment fit: RMS error "
            + " / ".join(f"{v:.1f}" for v in rms)
            + f" nm, cross-correlation: {start_rms} nm)"
        )
        mu, estimate = start, "cross-correlation"
        rms = rms_without_offset(mu, truth)
        after, counts = quality(ho, ht, hi, hj, mu, sigma, args.threads)

    frc = {}
    for label, corrected in (("raw", coords), ("est", coords - mu[times]), ("true", coords - true_mu[times])):
        frc[label] = frc_of_halves(corrected, times, n_seg)
    progress(
        f"[{name}] FRC resolution: {frc['raw'][2]:.1f} nm before correction, {frc['est'][2]:.1f} nm with the estimate, "
        f"{frc['true'][2]:.1f} nm with the true drift"
    )

    out.mkdir(parents=True, exist_ok=True)
    corrected = coords - mu[times]
    site = sites[np.argmin(np.abs(sites[:, :2] - FIELD / 2).sum(axis=1)), :2]
    structure = sites[np.linalg.norm(sites[:, :2] - site, axis=1) < 40, :2].mean(axis=0)
    before_view = coords[np.linalg.norm(coords[:, :2] - structure - true_mu[times, :2], axis=1) < 60, :2]
    figures.overview(
        out / "overview.png",
        (("before", coords), ("after", corrected)),
        times,
        n_seg,
        FIELD,
        (structure + true_mu[0, :2], 750.0),
        args.threads,
    )
    figures.zoom(
        out / "zoom.png",
        (
            ("before correction", coords, np.median(before_view, axis=0)),
            ("corrected with the estimate", corrected, structure + true_mu[0, :2]),
            ("corrected with the true drift", coords - (true_mu - true_mu[0])[times], structure + true_mu[0, :2]),
        ),
        times,
        n_seg,
        80.0,
        args.threads,
    )
    figures.drift_and_residuals(out / "drift.png", truth, start, mu, band)
    figures.frc_curves(
        out / "frc.png",
        [
            (label, *frc[key])
            for label, key in (
                ("before correction", "raw"),
                ("with the estimate", "est"),
                ("with the true drift", "true"),
            )
        ],
    )
    figures.quality(out / "quality.png", before, after, true_after, counts)
    progress(f"[{name}] pictures written to {out}/: overview.png, zoom.png, drift.png, frc.png, quality.png")
    summary = (
        f"summary: scenario={name} rms_x_nm={rms[0]:.3f} rms_y_nm={rms[1]:.3f} rms_z_nm={rms[2]:.3f} "
        f"frc_raw_nm={frc['raw'][2]:.2f} frc_est_nm={frc['est'][2]:.2f} frc_true_nm={frc['true'][2]:.2f} "
        f"estimate={estimate}"
    )
    return summary, rms, sparse


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out/demo", help="folder for the pictures (default out/demo)")
    parser.add_argument("--localizations", type=int, default=1_500_000)
    parser.add_argument("--threads", type=int, default=0, help="worker threads per call (0: all)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument(
        "--hard", action="store_true", help="also the hard cases: a 30 nm stage jump, and sparse segments"
    )
    parser.add_argument(
        "--dask", action="store_true", help="estimate the drift through nimbra_dask on a local cluster of two workers"
    )
    args = parser.parse_args(argv)
    if args.dask:
        import distributed

        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
            ) as cluster,
            distributed.Client(cluster),
        ):
            return run(args)
    return run(args)


def run(args):
    progress = Progress()
    out = Path(args.out)
    names = ["smooth", "jump", "sparse"] if args.hard else ["smooth"]
    results = {}
    for name in names:
        results[name] = run_scenario(name, args, out if name == "smooth" else out / name, progress)
    for summary, _, _ in results.values():
        print(summary, flush=True)
    return results


if __name__ == "__main__":
    main()
