"""Redundant cross-correlation (RCC), the standard drift method, written for
the comparison as published (Wang et al., Opt. Express 22, 15982 (2014)):

1. cut the acquisition into time blocks and render each as an image;
2. cross-correlate every pair of blocks, and take each shift at the
   correlation's peak to sub-pixel precision;
3. solve the blocks' drifts from all pairwise shifts by least squares, drop
   the pairs whose residual exceeds a threshold, and solve again;
4. interpolate the blocks' drifts to every frame (a cubic spline).

x and y come from images of the x-y plane; in 3-D, z from images of the x-z
plane after the x-y correction. Not part of the package: its figures are the
yardstick the estimator is held to.
"""

from __future__ import annotations

import _render
import numpy as np
import scipy.fft
from scipy.interpolate import InterpolatedUnivariateSpline


def _image(x, y, x0, y0, pixel, nx, ny, threads):
    image, _, _ = _render.render(
        x - x0, y - y0, pixel, pixel, 1.0, [], 0.0, 0.0, pixel, nx, ny, True, n_threads=threads
    )
    return image - image.mean()


def _subpixel(cc, iy, ix):
    """Peak position from a least-squares 2-D quadratic over the 5 x 5
    neighbourhood (3 x 3 at the border)."""
    ny, nx = cc.shape
    r = 2 if 2 <= iy < ny - 2 and 2 <= ix < nx - 2 else 1
    if not (r <= iy < ny - r and r <= ix < nx - r):
        return float(iy), float(ix)
    yy, xx = np.mgrid[-r : r + 1, -r : r + 1]
    z = cc[iy - r : iy + r + 1, ix - r : ix + r + 1].ravel()
    a = np.column_stack([np.ones(z.size), xx.ravel(), yy.ravel(), xx.ravel() ** 2, yy.ravel() ** 2, (xx * yy).ravel()])
    c = np.linalg.lstsq(a, z, rcond=None)[0]
    hessian = np.array([[2 * c[3], c[5]], [c[5], 2 * c[4]]])
    try:
        offset = -np.linalg.solve(hessian, c[1:3])
    except np.linalg.LinAlgError:
        return float(iy), float(ix)
    if np.any(np.abs(offset) > r):
        return float(iy), float(ix)
    return iy + offset[1], ix + offset[0]


def _pairwise(images, shape, threads, max_shift_px):
    spectra = [scipy.fft.rfft2(im, s=shape, workers=threads) for im in images]
    n = len(images)
    shifts, pairs = [], []
    for a in range(n):
        for b in range(a + 1, n):
            cc = scipy.fft.irfft2(spectra[b] * np.conj(spectra[a]), s=shape, workers=threads)
            cc = np.fft.fftshift(cc)
            cy, cx = shape[0] // 2, shape[1] // 2
            lo_y, hi_y = max(cy - max_shift_px, 0), min(cy + max_shift_px + 1, shape[0])
            lo_x, hi_x = max(cx - max_shift_px, 0), min(cx + max_shift_px + 1, shape[1])
            window = cc[lo_y:hi_y, lo_x:hi_x]
            iy, ix = np.unravel_index(np.argmax(window), window.shape)
            py, px = _subpixel(cc, iy + lo_y, ix + lo_x)
            shifts.append((px - cx, py - cy))
            pairs.append((a, b))
    return np.array(shifts), pairs


def _solve(n, pairs, shifts, rmax):
    """Least squares with the redundancy check: equations whose residual
    exceeds rmax are dropped and the system solved again (while every block
    stays determined)."""
    design = np.zeros((len(pairs), n))
    for r, (a, b) in enumerate(pairs):
        design[r, a] = -1.0
        design[r, b] = 1.0
    keep = np.ones(len(pairs), bool)
    for _ in range(2):
        a = np.vstack([design[keep], np.eye(1, n)])
        t = np.vstack([shifts[keep], np.zeros((1, shifts.shape[1]))])
        solution = np.linalg.lstsq(a, t, rcond=None)[0]
        residual = np.linalg.norm(design @ solution - shifts, axis=1)
        new_keep = residual <= rmax
        # Every block must keep an equation, or its drift is undetermined.
        held = np.abs(design[new_keep]).sum(axis=0) > 0
        if not held.all() or new_keep.sum() < n - 1:
            break
        keep = new_keep
    a = np.vstack([design[keep], np.eye(1, n)])
    t = np.vstack([shifts[keep], np.zeros((1, shifts.shape[1]))])
    return np.linalg.lstsq(a, t, rcond=None)[0]


def rcc(coords, frames, n_blocks, pixel, *, rmax_px=1.0, max_shift=None, threads=0):
    """Drift at every frame from first to last frame, (n_frames, d), and the
    first frame. coords (n, 2) or (n, 3) in nm, frames (n,)."""
    coords = np.asarray(coords, np.float64)
    frames = np.asarray(frames, np.int64)
    first, end = int(frames.min()), int(frames.max()) + 1
    dims = coords.shape[1]
    edges = np.linspace(first, end, n_blocks + 1)
    block = np.clip(np.searchsorted(edges, frames, side="right") - 1, 0, n_blocks - 1)
    centres = np.array(
        [frames[block == b].mean() if np.any(block == b) else (edges[b] + edges[b + 1]) / 2 for b in range(n_blocks)]
    )
    lo = coords.min(axis=0) - 4 * pixel
    hi = coords.max(axis=0) + 4 * pixel
    size = np.ceil((hi - lo) / pixel).astype(int)
    limit = int(np.ceil((max_shift if max_shift is not None else 0.5 * size[:2].max() * pixel) / pixel))

    def solve_plane(ax, ay):
        nx, ny = int(size[ax]), int(size[ay])
        shape = (scipy.fft.next_fast_len(ny + limit, real=True), scipy.fft.next_fast_len(nx + limit, real=True))
        images = [
            _image(
                coords[block == b, ax] - drift_now[block == b, ax],
                coords[block == b, ay] - drift_now[block == b, ay],
                lo[ax],
                lo[ay],
                pixel,
                nx,
                ny,
                threads,
            )
            for b in range(n_blocks)
        ]
        shifts, pairs = _pairwise(images, shape, threads, limit)
        return _solve(n_blocks, pairs, shifts * pixel, rmax_px * pixel)

    drift_now = np.zeros_like(coords)
    blocks = np.zeros((n_blocks, dims))
    blocks[:, :2] = solve_plane(0, 1)
    if dims == 3:
        drift_now[:, :2] = blocks[block, :2]
        xz = solve_plane(0, 2)
        blocks[:, 2] = xz[:, 1]
    blocks -= blocks[0]
    frame_axis = np.arange(first, end)
    # A cubic spline through the blocks' centres, extended beyond the first
    # and last, as the common implementations interpolate.
    k = min(3, n_blocks - 1)
    per_frame = np.column_stack(
        [InterpolatedUnivariateSpline(centres, blocks[:, a], k=k)(frame_axis) for a in range(dims)]
    )
    return per_frame, first
