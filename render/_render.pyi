"""Accumulate localizations into a superresolution image."""

from typing import Annotated, SupportsFloat, SupportsIndex, SupportsInt

import numpy
import numpy.typing

__version__: str
__vector__: dict[str, str]

_Float32Array = Annotated[numpy.typing.ArrayLike, numpy.float32]
_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt | SupportsIndex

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
    """Render localizations; returns (weight, color or None, n_localizations)."""

def _work_of_last_call() -> int:
    """Pixel edges whose erf the last render took plus pixels it wrote (its Gaussian pass); for tests."""
