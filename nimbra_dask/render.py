"""The renderer over localizations partitioned on a cluster: each partition
renders its own localizations where it lives, and the partial images are
added on the cluster, a few at a time."""

from __future__ import annotations

from typing import Any

import _render
import dask
import numpy as np
from numpy.typing import ArrayLike, NDArray

from .graph import as_dask, known_rows, row_chunks, run, tree_sum, with_rows


def _one_or_each(a: Any, n: int, name: str) -> bool:
    """Whether `a` holds one value per localization (True) or one for all
    (False), as one call decides it."""
    if a.size == 1:
        return False
    if a.size == n:
        return True
    raise ValueError(f"{name} must have one value per localization, or one in total")


def _check(
    x: Any,
    y: Any,
    sigma_x: Any,
    sigma_y: Any,
    weight: Any,
    color: Any,
    x0: float,
    y0: float,
    pixelsize: float,
    nx: int,
    ny: int,
    gaussian: bool,
    roiks: float,
    max_halfwidth: int,
) -> tuple[bool, bool, bool]:
    """The checks of one _render.render call, in its order and with its
    messages; nothing runs before they pass. Returns (colour present, whether
    sigma and weight are per localization)."""
    for a, name in (
        (x, "x"),
        (y, "y"),
        (sigma_x, "sigma_x"),
        (sigma_y, "sigma_y"),
        (weight, "weight"),
        (color, "color"),
    ):
        known_rows(a, name)
    if x.ndim != 1 or y.ndim != 1 or x.shape[0] != y.shape[0]:
        raise ValueError("x and y must be matching 1-D arrays")
    # The element types, the grid and the numbers, exactly as one call takes
    # them: no localization, so its image is never written (and never made
    # resident).
    e = [np.zeros((0,) + a.shape[1:], a.dtype) for a in (x, y, sigma_x, sigma_y, weight, color)]
    _render.render(e[0], e[1], e[2], e[3], e[4], e[5], x0, y0, pixelsize, nx, ny, gaussian, roiks, max_halfwidth, 1)
    n = x.shape[0]
    has_color = color.size != 0
    if has_color and (color.ndim != 2 or color.shape[0] != n or color.shape[1] != 3):
        raise ValueError("color must have shape (n, 3)")
    sigma_each = _one_or_each(sigma_x, n, "sigma") if gaussian else False
    weight_each = _one_or_each(weight, n, "weight")
    if gaussian and _one_or_each(sigma_y, n, "sigma") != sigma_each:
        raise ValueError("sigma_x and sigma_y must broadcast alike")
    return has_color, sigma_each, weight_each


def _add(*parts: Any) -> tuple[Any, Any, Any]:
    image = sum(p[0] for p in parts)
    color = None if parts[0][1] is None else sum(p[1] for p in parts)
    return image, color, sum(p[2] for p in parts)


def render(
    x: ArrayLike | Any,
    y: ArrayLike | Any,
    sigma_x: ArrayLike | Any,
    sigma_y: ArrayLike | Any,
    weight: ArrayLike | Any,
    color: ArrayLike | Any,
    x0: float,
    y0: float,
    pixelsize: float,
    nx: int,
    ny: int,
    gaussian: bool,
    roiks: float = 2.7,
    max_halfwidth: int = 512,
    *,
    partitions: int | None = None,
    progress: bool = False,
) -> tuple[NDArray[np.float32], NDArray[np.float32] | None, int]:
    """`_render.render` over localizations partitioned on a cluster.

    Each partition (by default each chunk of x) is rendered on the cluster
    and the images are added there; the sums of float32 images differ from
    one call's only by rounding.

    Parameters
    ----------
    x, y, sigma_x, sigma_y, weight, color, x0, y0, pixelsize, nx, ny, gaussian, roiks, max_halfwidth
        As for `_render.render`; any per-localization array may be a Dask
        array chunked along n (with known chunk sizes).
    partitions : int, optional
        How many partitions to render (by default one per chunk of x).
    progress : bool, optional
        Show distributed's progress bar while the cluster works.

    Returns
    -------
    image : ndarray of float32, shape (ny, nx)
        Row 0 is the smallest y.
    color_image : ndarray of float32, shape (ny, nx, 3), or None
    n_localizations : int
        How many localizations had their own pixel in the image.
    """
    x, y = as_dask(x), as_dask(y)
    sigma_x, sigma_y, weight, color = (as_dask(a) for a in (sigma_x, sigma_y, weight, color))
    has_color, sigma_each, weight_each = _check(
        x, y, sigma_x, sigma_y, weight, color, x0, y0, pixelsize, nx, ny, gaussian, roiks, max_halfwidth
    )
    n = x.shape[0]
    chunks = x.chunks[0] if partitions is None else row_chunks(n, max(1, int(partitions)))
    count = len(chunks)

    def per_partition(a: Any, each: bool) -> list[Any]:
        """The array's part for each partition: its rows, or the whole of it."""
        if not each:
            return [a.ravel().to_delayed()[0]] * count if a.size else [np.zeros(0, np.float32)] * count
        return list(with_rows(a.ravel(), chunks).to_delayed().ravel())

    # Without Gaussians the widths are never read: one value stands in for them.
    unused = [np.zeros(1, np.float32)] * count
    columns = (
        per_partition(x, True),
        per_partition(y, True),
        per_partition(sigma_x, sigma_each) if gaussian else unused,
        per_partition(sigma_y, sigma_each) if gaussian else unused,
        per_partition(weight, weight_each),
        list(with_rows(color, chunks).to_delayed().ravel()) if has_color else [np.zeros((0, 3), np.float32)] * count,
    )
    one = dask.delayed(_render.render, pure=True)
    parts = [
        one(*arrays, x0, y0, pixelsize, nx, ny, gaussian, roiks, max_halfwidth, 1)
        for arrays in zip(*columns, strict=True)
    ]
    image, color_image, n_localizations = run(tree_sum(parts, _add), progress)
    return image, color_image, int(n_localizations)
