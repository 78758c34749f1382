"""The demonstration's pictures: time-coloured renders with scale and colour
bars, drift and residuals, FRC curves and per-segment uncertainty."""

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


def drift_and_residuals(path, truth, estimate, sigma):
    """Left: true drift and the estimate per segment. Right: the estimate
    minus the truth, without its common offset, with the reported
    uncertainty as a band (±1 sigma)."""
    dims = truth.shape[1]
    fig, axes = plt.subplots(dims, 2, figsize=(11, 2.5 * dims), sharex=True, squeeze=False)
    segment = np.arange(len(truth))
    for axis in range(dims):
        left, right = axes[axis]
        left.plot(segment, truth[:, axis], "k-", lw=2, label="true")
        left.plot(segment, estimate[:, axis], "r--", lw=1.2, label="estimate")
        left.set_ylabel(f"{'xyz'[axis]} drift (nm)")
        residual = estimate[:, axis] - truth[:, axis]
        right.plot(segment, residual - residual.mean(), color="r", lw=1.2, label="estimate − truth")
        right.fill_between(
            segment,
            -sigma[:, axis],
            sigma[:, axis],
            color="tab:blue",
            alpha=0.25,
            label="reported uncertainty (1 sigma)",
        )
        right.axhline(0, color="k", lw=0.5)
        right.set_ylabel(f"{'xyz'[axis]} error (nm)")
        right.set_ylim(np.array([-1, 1]) * max(4 * np.std(residual), 3 * sigma[:, axis].max(), 0.2))
    axes[0, 0].legend(fontsize=8)
    axes[0, 1].legend(fontsize=8, loc="upper right")
    axes[0, 1].set_title("estimate − truth, common offset removed", fontsize=10)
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


def segments(path, result):
    """Each segment's reported uncertainty per axis, and its verdict."""
    fig, ax = plt.subplots(figsize=(7, 3.8))
    segment = np.arange(len(result.drift))
    for axis in range(result.drift.shape[1]):
        ax.semilogy(segment, result.uncertainty[:, axis], lw=1, label=f"uncertainty in {'xyz'[axis]}")
    for verdict, colour in (("uncertain", "tab:orange"), ("failed", "tab:red")):
        marked = result.segments["verdict"] == verdict
        if marked.any():
            ax.semilogy(segment[marked], result.uncertainty[marked].max(axis=1), "o", color=colour, label=verdict)
    ax.set_xlabel("segment")
    ax.set_ylabel("1 sigma (nm)")
    ax.set_title(f"Per segment (status {result.status!r})", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
