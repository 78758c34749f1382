"""The demonstration's pictures: time-coloured renders with scale and colour
bars, drift and residuals, FRC curves and per-segment quality."""

import _render
import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # noqa: E402

TIME_MAP = "turbo"
# Contrast of every render: intensities clipped at this percentile of the
# pixels that hold any localization, then raised to GAMMA.
CLIP_PERCENTILE, GAMMA = 99.5, 0.6


def time_coloured(coords, times, n_segments, origin, size, pixel, sigma, threads):
    """An RGB render, hue from each localization's segment, brightness from
    the local density (clipped and gamma-corrected); and the count."""
    colour = matplotlib.colormaps[TIME_MAP](np.linspace(0, 1, n_segments))[:, :3].astype(np.float32)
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
        size,
        size,
        True,
        n_threads=threads,
    )
    hue = rgb / np.maximum(weight, 1e-12)[..., None]
    occupied = weight[weight > 0]
    top = np.percentile(occupied, CLIP_PERCENTILE) if occupied.size else 1.0
    level = np.clip(weight / top, 0, 1) ** GAMMA
    return np.clip(hue * level[..., None], 0, 1), count


def _scale_bar(ax, length, label):
    bar = AnchoredSizeBar(
        ax.transData,
        length,
        label,
        "lower right",
        pad=0.5,
        color="white",
        frameon=False,
        size_vertical=length / 25,
        fontproperties={"size": 9},
    )
    ax.add_artist(bar)


def _time_bar(fig, axes, n_segments):
    mappable = matplotlib.cm.ScalarMappable(matplotlib.colors.Normalize(0, n_segments - 1), TIME_MAP)
    bar = fig.colorbar(mappable, ax=axes, shrink=0.8, pad=0.02)
    bar.set_label("segment (time)")


def _show(ax, image, origin, extent_nm, title):
    ax.imshow(image[::-1], extent=(origin[0], origin[0] + extent_nm, origin[1], origin[1] + extent_nm))
    ax.set_title(title, fontsize=10)
    ax.set_xticks([])
    ax.set_yticks([])


def overview(path, views, times, n_segments, field, region, threads):
    """Top: the whole field before and after correction; bottom: one region
    of it, both with scale bars and the time colour bar."""
    fig, axes = plt.subplots(2, len(views), figsize=(5.0 * len(views) + 1.2, 10.0), layout="constrained")
    pixel = 10.0
    for col, (name, coords) in enumerate(views):
        image, count = time_coloured(coords, times, n_segments, (0.0, 0.0), int(field / pixel), pixel, 8.0, threads)
        _show(axes[0, col], image, (0.0, 0.0), field, f"{name}: whole field, {count:,} localizations")
        _scale_bar(axes[0, col], 1000, "1 µm")
        centre, half = region
        image, _ = time_coloured(coords, times, n_segments, centre - half, 800, 2 * half / 800, 3.0, threads)
        _show(axes[1, col], image, centre - half, 2 * half, f"{name}: {2 * half / 1000:g} µm region")
        _scale_bar(axes[1, col], 100, "100 nm")
    _time_bar(fig, axes, n_segments)
    # Square panels leave the layout no room to move; the saved area grows
    # to take in their titles instead of cutting them at the top.
    fig.savefig(path, dpi=100, bbox_inches="tight", pad_inches=0.1)
    plt.close(fig)


def zoom(path, views, times, n_segments, half, threads):
    """One structure in each view, on one scale, each centred on it."""
    fig, axes = plt.subplots(1, len(views), figsize=(3.6 * len(views) + 1.0, 3.9), layout="constrained")
    pixel = 1.0
    for ax, (name, coords, centre) in zip(axes, views, strict=True):
        image, count = time_coloured(
            coords, times, n_segments, centre - half, int(2 * half / pixel), pixel, 1.5, threads
        )
        _show(ax, image, centre - half, 2 * half, f"{name}\n{count:,} localizations")
        _scale_bar(ax, 20, "20 nm")
    _time_bar(fig, axes, n_segments)
    # Square panels leave the layout no room to move; the saved area grows
    # to take in their titles instead of cutting them at the top.
    fig.savefig(path, dpi=100, bbox_inches="tight", pad_inches=0.1)
    plt.close(fig)


def drift_and_residuals(path, truth, start, estimate, band):
    """Left: true drift, the cross-correlation start and the estimate. Right:
    start and estimate minus the truth, each without its common offset, with
    the band that the localization precision allows (±1 standard error)."""
    fig, axes = plt.subplots(3, 2, figsize=(11, 7.5), sharex=True)
    segment = np.arange(len(truth))
    for axis in range(3):
        left, right = axes[axis]
        left.plot(segment, truth[:, axis], "k-", lw=2, label="true")
        left.plot(segment, start[:, axis], color="0.6", lw=1, label="cross-correlation start")
        left.plot(segment, estimate[:, axis], "r--", lw=1.2, label="estimate")
        left.set_ylabel(f"{'xyz'[axis]} drift (nm)")
        for values, style, label in (
            (start, dict(color="0.6", lw=1), "start"),
            (estimate, dict(color="r", lw=1.2), "estimate"),
        ):
            residual = values[:, axis] - truth[:, axis]
            right.plot(segment, residual - residual.mean(), label=label, **style)
        right.fill_between(
            segment,
            -band[:, axis],
            band[:, axis],
            color="tab:blue",
            alpha=0.25,
            label="precision / √(localizations in the segment)",
        )
        right.axhline(0, color="k", lw=0.5)
        right.set_ylabel(f"{'xyz'[axis]} residual (nm)")
        error = estimate[:, axis] - truth[:, axis]
        right.set_ylim(np.array([-1, 1]) * max(4 * np.std(error), 3 * band[:, axis].max(), 0.5))
    axes[0, 0].legend(fontsize=8)
    axes[0, 1].legend(fontsize=8, loc="upper right")
    axes[0, 1].set_title("estimate − truth, common offset removed (start clipped)", fontsize=10)
    for ax in axes[-1]:
        ax.set_xlabel("segment")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def frc_curves(path, curves):
    """FRC against spatial frequency for each correction, with the 1/7
    threshold and each resolution in the legend."""
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for (name, q, frc, resolution), colour in zip(curves, ("0.5", "r", "k"), strict=True):
        ax.plot(q, frc, color=colour, lw=1.2, label=f"{name}: {resolution:.1f} nm")
    ax.axhline(1 / 7, color="tab:blue", ls=":", label="1/7 threshold")
    ax.set_xlabel("spatial frequency (1/nm)")
    ax.set_ylabel("Fourier ring correlation")
    ax.set_ylim(-0.1, 1.02)
    ax.set_xlim(0, max(q[-1] for _, q, _, _ in curves))
    ax.legend()
    ax.set_title("FRC of the first and second half of the acquisition", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def quality(path, before, after, true, counts):
    """Observed / null overlap per segment on held-out pairs: the overlap
    with a correction over the overlap without it (so 1 before correction)."""
    fig, ax = plt.subplots(figsize=(7, 3.8))
    segment = np.arange(len(before))
    used = counts > 0
    ax.semilogy(segment[used], before[used], ".", color="0.5", label="before correction")
    ax.semilogy(segment[used], true[used], "-", color="k", lw=1, label="with the true drift")
    ax.semilogy(segment[used], after[used], ".", color="r", ms=4, label="with the estimate")
    ax.set_xlabel("segment")
    ax.set_ylabel("observed / null overlap")
    ax.set_title(f"Per segment, on held-out pairs (median {np.median(counts[used]):.0f} pairs a segment)", fontsize=10)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
