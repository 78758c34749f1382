"""Accumulate localizations into a superresolution image."""

from typing import Annotated, SupportsFloat, SupportsIndex

import numpy
import numpy.typing

__version__: str
__vector__: dict[str, str]
__vector_candidates__: dict[str, dict[str, str]]

_Float32Array = Annotated[numpy.typing.ArrayLike, numpy.float32]
_Float = SupportsFloat | SupportsIndex
# An integer or what has __index__: the module refuses a float such as 100.5.
_Int = SupportsIndex

def render(
    x: _Float32Array,
    y: _Float32Array,
    sigma_x: _Float32Array,
    sigma_y: _Float32Array,
    weight: _Float32Array,
    color: _Float32Array,
    x0: _Float,
    y0: _Float,
    pixelsize: _Float,
    nx: _Int,
    ny: _Int,
    gaussian: bool,
    roiks: _Float = 2.700000047683716,
    max_halfwidth: _Int = 512,
    n_threads: _Int = 0,
) -> tuple[
    numpy.ndarray[tuple[int, int], numpy.dtype[numpy.float32]],
    numpy.ndarray[tuple[int, int, int], numpy.dtype[numpy.float32]] | None,
    int,
]:
    """Render localizations; returns (weight, color or None, n_localizations).

    Parameters
    ----------
    x, y : array_like, shape (n,)
        Positions, in the unit of pixelsize; converted to float32.
    sigma_x, sigma_y, weight : array_like, shape (n,) or (1,)
        One value per localization or one in total; the widths (1 sigma, in
        the unit of pixelsize) are read only when gaussian is true.
    color : array_like, shape (n, 3) or empty
        RGB of each localization, for a colour image of weighted sums; an
        empty array means none.
    x0, y0 : float
        The corner of pixel (0, 0): pixel (ix, iy) covers
        [x0 + ix * pixelsize, x0 + (ix + 1) * pixelsize) and likewise in y.
    pixelsize : float
        Positive and finite.
    nx, ny : int
        Columns and rows of the image.
    gaussian : bool
        Spread each localization as its Gaussian integrated exactly over the
        pixels (True) or add it to its own pixel (False).
    roiks : float, optional
        The half-width drawn, in widths: h = floor(roiks * w + 1) pixels.
    max_halfwidth : int, optional
        The largest half-width drawn, in pixels.
    n_threads : int, optional
        Threads; 0 uses every core. The image is the same for any count.

    Returns
    -------
    image : ndarray of float32, shape (ny, nx)
        Row 0 is the smallest y.
    color_image : ndarray of float32, shape (ny, nx, 3), or None
    n_localizations : int
        How many localizations had their own pixel in the image.
    """

def _work_of_last_call() -> int:
    """Pixel edges whose erf the last render took plus pixels it wrote (its Gaussian pass); for tests."""
