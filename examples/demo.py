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
import numpy as np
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


def simulate(rng, n_localizations, n_segments=200, frames_per_segment=100, n_structures=40):
    """Origami-like 3 x 4 grids of binding sites 15 nm apart (a few left empty),
    each site binding imagers in bursts of frames; the stage drifts smoothly."""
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


def candidate_pairs(rng, coords, times, mu, radius, target=6_000_000):
    """All pairs within `radius` (after the current correction) among a random
    subset of the localizations, sized to give about `target` pairs. Taking
    every pair in the ball, rather than nearest neighbours, keeps the choice
    of pairs from pinning the estimate to the correction it was made with."""
    corrected = coords - mu[times]
    n = len(coords)
    probe = rng.random(n) < 0.05
    tree = cKDTree(corrected[probe])
    sample = corrected[rng.choice(n, 2000)]
    per_point = tree.query_ball_point(sample, radius, return_length=True).mean() / 0.05
    keep = rng.random(n) < min(1.0, np.sqrt(2 * target / (n * max(per_point, 1.0))))
    chosen = np.flatnonzero(keep)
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
    corrected = coords - mu0[times]
    sample = corrected[rng.choice(len(coords), 2000)]
    probe = rng.random(len(coords)) < 0.05
    per_point = cKDTree(corrected[probe]).query_ball_point(sample, radius, return_length=True).mean() / 0.05
    chosen = np.flatnonzero(rng.random(len(coords)) < min(1.0, np.sqrt(2 * target / (len(coords) * max(per_point, 1)))))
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


# --- pictures ----------------------------------------------------------------


def colour_render(coords, times, n_segments, origin, size, pixel, sigma, threads):
    import matplotlib

    colour = matplotlib.colormaps["turbo"](np.linspace(0.05, 0.95, n_segments))[:, :3].astype(np.float32)
    weight, rgb, count = _render.render(
        coords[:, 0],
        coords[:, 1],
        sigma,
        sigma,
        1.0,
        colour[times],
        origin[0],
        origin[1],
        pixel,
        size[0],
        size[1],
        True,
        n_threads=threads,
    )
    hue = rgb / np.maximum(weight, 1e-12)[..., None]
    level = np.clip(weight / np.percentile(weight[weight > 0], 99.5), 0, 1) ** 0.7
    return np.clip(hue * level[..., None], 0, 1), count


def save_images(out, coords, times, mu, true_mu, sites, threads, progress):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n_seg = mu.shape[0]
    corrected = coords - mu[times]
    pixel = 5.0
    size = (int(FIELD / pixel), int(FIELD / pixel))
    for name, c in (("before", coords), ("after", corrected)):
        img, count = colour_render(c, times, n_seg, (0.0, 0.0), size, pixel, PRECISION[0], threads)
        plt.imsave(out / f"{name}.png", img[::-1], origin="upper")
        progress(f"  {name}.png: {count:,} localizations in {size[0]} x {size[1]} pixels of {pixel:g} nm")

    # one structure, before (its whole smear) and after (its binding sites)
    site = sites[np.argmin(np.abs(sites[:, :2] - FIELD / 2).sum(axis=1)), :2]
    structure = sites[np.linalg.norm(sites[:, :2] - site, axis=1) < 40, :2].mean(axis=0)
    views = (
        ("before", coords, structure + true_mu[:, :2].mean(axis=0), 200.0, 2.0),
        ("after", corrected, structure + true_mu[0, :2], 50.0, 0.5),
    )
    fig, axes = plt.subplots(1, 2, figsize=(9, 4.6))
    for ax, (name, c, centre, half, px) in zip(axes, views, strict=True):
        n_px = int(2 * half / px)
        img, count = colour_render(c, times, n_seg, centre - half, (n_px, n_px), px, 2.0, threads)
        ax.imshow(img[::-1], extent=(-half, half, -half, half))
        ax.set_title(f"{name} correction: {count:,} localizations")
        ax.set_xlabel("x (nm)")
    axes[0].set_ylabel("y (nm)")
    fig.tight_layout()
    fig.savefig(out / "zoom.png", dpi=110)
    plt.close(fig)

    fig, axes = plt.subplots(3, 1, figsize=(7, 7), sharex=True)
    truth = true_mu - true_mu[0]
    for axis, ax in enumerate(axes):
        ax.plot(truth[:, axis], "k-", lw=2, label="true")
        ax.plot(mu[:, axis], "r--", lw=1.2, label="estimated")
        ax.set_ylabel(f"{'xyz'[axis]} drift (nm)")
    axes[0].legend()
    axes[-1].set_xlabel("segment")
    fig.tight_layout()
    fig.savefig(out / "drift.png", dpi=110)
    plt.close(fig)


def quality(coords, times, idx_i, idx_j, mu, sigma, threads):
    observed, null, counts = _drift.overlap_per_segment(coords, times, idx_i, idx_j, mu, sigma, 2.0, threads)
    used = counts > 0
    ratio = observed[used] / null[used]
    return np.median(ratio), ratio.min()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out/demo", help="folder for the images (default out/demo)")
    parser.add_argument("--localizations", type=int, default=1_500_000)
    parser.add_argument("--threads", type=int, default=0, help="worker threads per call (0: all)")
    parser.add_argument("--seed", type=int, default=7)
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
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    progress = Progress()
    rng = np.random.default_rng(args.seed)

    coords, times, true_mu, sites = simulate(rng, args.localizations)
    n_seg = true_mu.shape[0]
    truth = true_mu - true_mu[0]
    progress(
        f"simulated {len(coords):,} localizations of {len(sites)} binding sites in {n_seg} segments; "
        f"drift spans {np.ptp(truth[:, 0]):.0f} / {np.ptp(truth[:, 1]):.0f} / {np.ptp(truth[:, 2]):.0f} nm "
        "in x / y / z"
    )

    mu = block_drift_by_cross_correlation(coords, times, n_seg, threads=args.threads)
    rms = np.sqrt(np.mean((mu - truth) ** 2, axis=0))
    progress(f"cross-correlation start: RMS error {rms[0]:.1f} / {rms[1]:.1f} / {rms[2]:.1f} nm")

    sigma = PRECISION[0]
    # The cost's cutoff of 6 kernel widths keeps it smooth (no pair crosses it
    # while the drift moves by less than 2 widths); the pairs themselves are
    # taken within 4 widths, where nearly all the overlap is, so that the
    # budget of pairs goes to the ones that carry the information.
    cutoff, pair_widths = 6.0, 4.0
    for factor in (3.0, 1.5, 1.0, 1.0):
        radius = pair_widths * sigma * factor
        if args.dask:
            mu = refine_on_cluster(rng, coords, times, mu, sigma, factor, cutoff, progress)
            continue
        idx_i, idx_j = candidate_pairs(rng, coords, times, mu, radius)
        progress(f"{len(idx_i):,} pairs within {radius:g} nm after the current correction")
        mu = refine(coords, times, idx_i, idx_j, mu, sigma, factor, cutoff, args.threads, progress)
    if args.dask:  # pairs for the quality figures, as without the cluster
        idx_i, idx_j = candidate_pairs(rng, coords, times, mu, radius)

    error = mu - truth
    rms = np.sqrt(np.mean(error**2, axis=0))
    shape_rms = np.sqrt(np.mean((error - error.mean(axis=0)) ** 2, axis=0))
    progress(
        f"estimated drift: RMS error {rms[0]:.2f} / {rms[1]:.2f} / {rms[2]:.2f} nm in x / y / z with "
        f"segment 0 held at zero; {shape_rms[0]:.2f} / {shape_rms[1]:.2f} / {shape_rms[2]:.2f} nm without "
        "the common offset, which no drift estimate can observe "
        f"(localization precision {PRECISION[0]:g} / {PRECISION[1]:g} / {PRECISION[2]:g} nm)"
    )
    before = quality(coords, times, idx_i, idx_j, np.zeros_like(mu), sigma, args.threads)
    after = quality(coords, times, idx_i, idx_j, mu, sigma, args.threads)
    progress(
        f"observed / null overlap per segment: median {before[0]:.2f} before, {after[0]:.2f} after "
        f"(lowest segment {before[1]:.2f} before, {after[1]:.2f} after)"
    )

    save_images(out, coords, times, mu, true_mu, sites, args.threads, progress)
    progress(f"images written to {out}/: before.png, after.png, zoom.png, drift.png")
    return rms


if __name__ == "__main__":
    main()
