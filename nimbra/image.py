"""Images of localizations: a table or an array of coordinates in, an image
with its extent, pixel size and colour out, over _render.render."""

from __future__ import annotations

import math
import struct
import zlib
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import _render
import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._inputs import coordinates, thread_request
from .table import Localizations, _columns_of, _take

# The largest image made without asking: 2^28 pixels, 1 GiB of float32 (and
# three times that again with colour). Bounds taken from the data meet it
# when a stray localization lies far from the rest.
MAX_PIXELS = 2**28

# The display range of save_png and rgb: linear from 0 to this percentile of
# the positive pixels, so that a few bright pixels do not darken the rest.
DISPLAY_PERCENTILE = 99.5

# matplotlib's viridis (public domain, CC0), 256 colours as RGB hex, so that
# the default colour map needs no matplotlib.
_VIRIDIS = (
    "44015444025645045745055946075a46085c460a5d460b5e470d60470e61471063471164471365481467481668481769"
    "48186a481a6c481b6d481c6e481d6f481f70482071482173482374482475482576482677482878482979472a7a472c7a"
    "472d7b472e7c472f7d46307e46327e46337f463480453581453781453882443983443a83443b84433d84433e85423f85"
    "4240864241864142874144874045884046883f47883f48893e49893e4a893e4c8a3d4d8a3d4e8a3c4f8a3c508b3b518b"
    "3b528b3a538b3a548c39558c39568c38588c38598c375a8c375b8d365c8d365d8d355e8d355f8d34608d34618d33628d"
    "33638d32648e32658e31668e31678e31688e30698e306a8e2f6b8e2f6c8e2e6d8e2e6e8e2e6f8e2d708e2d718e2c718e"
    "2c728e2c738e2b748e2b758e2a768e2a778e2a788e29798e297a8e297b8e287c8e287d8e277e8e277f8e27808e26818e"
    "26828e26828e25838e25848e25858e24868e24878e23888e23898e238a8d228b8d228c8d228d8d218e8d218f8d21908d"
    "21918c20928c20928c20938c1f948c1f958b1f968b1f978b1f988b1f998a1f9a8a1e9b8a1e9c891e9d891f9e891f9f88"
    "1fa0881fa1881fa1871fa28720a38620a48621a58521a68522a78522a88423a98324aa8325ab8225ac8226ad8127ad81"
    "28ae8029af7f2ab07f2cb17e2db27d2eb37c2fb47c31b57b32b67a34b67935b77937b87838b9773aba763bbb753dbc74"
    "3fbc7340bd7242be7144bf7046c06f48c16e4ac16d4cc26c4ec36b50c46a52c56954c56856c66758c7655ac8645cc863"
    "5ec96260ca6063cb5f65cb5e67cc5c69cd5b6ccd5a6ece5870cf5773d05675d05477d1537ad1517cd2507fd34e81d34d"
    "84d44b86d54989d5488bd6468ed64590d74393d74195d84098d83e9bd93c9dd93ba0da39a2da37a5db36a8db34aadc32"
    "addc30b0dd2fb2dd2db5de2bb8de29bade28bddf26c0df25c2df23c5e021c8e020cae11fcde11dd0e11cd2e21bd5e21a"
    "d8e219dae319dde318dfe318e2e418e5e419e7e419eae51aece51befe51cf1e51df4e61ef6e620f8e621fbe723fde725"
)

Colormap = str | Callable[[NDArray[np.float64]], ArrayLike] | ArrayLike


def _viridis() -> NDArray[np.float64]:
    raw = bytes.fromhex("".join(_VIRIDIS))
    return np.frombuffer(raw, np.uint8).reshape(256, 3) / 255.0


def _colors(t: NDArray[np.float64], cmap: Colormap) -> NDArray[np.float32]:
    """RGB in [0, 1], (n, 3), of positions t in [0, 1] along a colour map:
    "viridis" (built in), any other matplotlib name, a callable such as a
    matplotlib Colormap, or a table of (m, 3) RGB values."""
    if isinstance(cmap, str):
        if cmap == "viridis":
            table = _viridis()
        else:
            try:
                import matplotlib
            except ModuleNotFoundError:
                raise ValueError(f"cmap {cmap!r} needs matplotlib; 'viridis' is built in") from None
            try:
                mapped = matplotlib.colormaps[cmap]
            except KeyError:
                raise ValueError(f"cmap {cmap!r} is not a matplotlib colour map") from None
            return _rgb_of(mapped(t), len(t))
    elif callable(cmap):
        return _rgb_of(cmap(t), len(t))
    else:
        table = np.asarray(cmap, dtype=np.float64)
        if table.ndim != 2 or table.shape[1] not in (3, 4) or len(table) < 2:
            raise ValueError("cmap must be a name, a callable or an (m, 3) table of RGB values")
        if not np.isfinite(table).all() or table.min() < 0 or table.max() > 1:
            raise ValueError("cmap's RGB values must lie in [0, 1]")
    grid = np.linspace(0.0, 1.0, len(table))
    return np.column_stack([np.interp(t, grid, table[:, c]) for c in range(3)]).astype(np.float32)


def _rgb_of(mapped: ArrayLike, n: int) -> NDArray[np.float32]:
    rgb = np.asarray(mapped, dtype=np.float64)
    if rgb.shape not in ((n, 3), (n, 4)):
        raise ValueError("cmap must map (n,) values to (n, 3) or (n, 4) colours")
    return np.ascontiguousarray(rgb[:, :3], np.float32)


@dataclass(frozen=True)
class Source:
    """The localizations to render and where their per-localization values
    may be looked up by name."""

    coords: NDArray[np.float64]
    table: Any
    locs: Localizations | None

    def values(self, value: Any, name: str) -> NDArray[np.float64]:
        """A per-localization value given as a column name or an array,
        as float64: a number, (n,), or for the widths (n, d) or (d,)."""
        if isinstance(value, str):
            return self._column(value, name)
        if isinstance(value, Localizations):
            raise TypeError(f"{name} must be a number, an array or a column name")
        try:
            array = np.array(value, dtype=np.float64, copy=True)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must be a number, an array or a column name") from error
        return array

    def _column(self, value: str, name: str) -> NDArray[np.float64]:
        """A column of the table by its own name, or by the role from_table
        gave it: "x", "y", "z", "frame", "precision" (one per axis when the
        table has one per axis) or "precision_x" and the like."""
        if self.table is not None:
            keys = _columns_of(self.table)
            if value in keys:
                return np.array(self.table[keys[value]], dtype=np.float64)
        locs = self.locs
        axis = "xyz".find(value)
        if len(value) == 1 and 0 <= axis < self.coords.shape[1]:
            return self.coords[:, axis].copy()
        if locs is not None:
            if value == "precision" and locs.precision is not None:
                return np.array(locs.precision, dtype=np.float64)
            if value == "frame" and "frame" in locs.columns:
                return locs.frames.astype(np.float64)
            if value in locs.columns and self.table is not None:
                return np.array(self.table[_columns_of(self.table)[locs.columns[value]]], dtype=np.float64)
        raise ValueError(f"{name}={value!r} names no column of the data")


def _source(data: Any) -> Source:
    if isinstance(data, Localizations):
        return Source(coordinates(data.coords), None, data)
    names = getattr(getattr(data, "dtype", None), "names", None)
    if hasattr(data, "columns") or isinstance(data, Mapping) or names:
        locs = _take(data, x=None, y=None, z=None, frame=None, precision=None, dims=None, frame_required=False)
        return Source(coordinates(locs.coords), data, locs)
    return Source(coordinates(data), None, None)


def _per_localization(values: NDArray[np.float64], n: int, name: str) -> NDArray[np.float32]:
    if values.ndim == 0:
        values = np.full(n, float(values))
    if values.shape != (n,):
        raise ValueError(f"{name} must be one number or one per localization, (n,)")
    return np.ascontiguousarray(values, np.float32)


def _widths(values: NDArray[np.float64], n: int) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
    """sigma as one number, per axis (d,), per localization (n,) or (n, d):
    the x and y widths."""
    if values.ndim == 1 and len(values) in (2, 3) and len(values) != n:
        values = np.broadcast_to(values[:2], (n, 2))
    if values.ndim == 2:
        if values.shape[0] != n or values.shape[1] not in (2, 3):
            raise ValueError("sigma must be one number, one per axis, (n,) or (n, d)")
        sx, sy = values[:, 0], values[:, 1]
    else:
        try:
            sx = sy = _per_localization(values, n, "sigma").astype(np.float64)
        except ValueError:
            raise ValueError("sigma must be one number, one per axis, (n,) or (n, d)") from None
    if not (np.isfinite(sx).all() and np.isfinite(sy).all() and (sx > 0).all() and (sy > 0).all()):
        raise ValueError("sigma must be positive and finite")
    return np.ascontiguousarray(sx, np.float32), np.ascontiguousarray(sy, np.float32)


def _pixel_size(pixel_size: object) -> float:
    if isinstance(pixel_size, bool) or not isinstance(pixel_size, (int, float, np.integer, np.floating)):
        raise TypeError("pixel_size must be a number")
    value = float(pixel_size)
    if not (math.isfinite(value) and value > 0 and math.isfinite(np.float32(value)) and np.float32(value) > 0):
        raise ValueError("pixel_size must be positive and finite")
    return value


def _grid(
    x: NDArray[np.float32], y: NDArray[np.float32], bounds: Any, pixel: float, max_pixels: int
) -> tuple[float, float, int, int]:
    """The first pixel's corner and the image's size: the bounds given, or
    the data's, with every localization inside."""
    if bounds is None:
        if len(x) == 0:
            raise ValueError("no localizations: give bounds for an empty image")
        x_min, x_max = float(x.min()), float(x.max())
        y_min, y_max = float(y.min()), float(y.max())
        # The renderer finds a column in single precision: a point at the
        # largest x, a hair short of a whole number of pixels from the first,
        # may land one further, so a millionth of a pixel more is allowed.
        nx = math.floor((x_max - x_min) / pixel * (1 + 1e-6) + 1e-6) + 1
        ny = math.floor((y_max - y_min) / pixel * (1 + 1e-6) + 1e-6) + 1
    else:
        try:
            x_min, x_max, y_min, y_max = (float(b) for b in bounds)
        except (TypeError, ValueError):
            raise ValueError("bounds must be (x_min, x_max, y_min, y_max)") from None
        if not all(math.isfinite(b) for b in (x_min, x_max, y_min, y_max)) or x_min >= x_max or y_min >= y_max:
            raise ValueError("bounds must be finite, with x_min < x_max and y_min < y_max")
        nx = max(1, math.ceil((x_max - x_min) / pixel - 1e-9))
        ny = max(1, math.ceil((y_max - y_min) / pixel - 1e-9))
    if nx * ny > max_pixels:
        raise ValueError(
            f"an image of {nx:,} x {ny:,} pixels passes max_pixels={max_pixels:,}: "
            f"bounds ({x_min:g}, {x_max:g}, {y_min:g}, {y_max:g}) at pixel_size {pixel:g}; "
            "give bounds, a larger pixel_size or a larger max_pixels"
        )
    return x_min, y_min, nx, ny


def render_image(
    data: Any,
    pixel_size: float,
    *,
    bounds: tuple[float, float, float, float] | None = None,
    sigma: ArrayLike | str | None = None,
    weight: ArrayLike | str | None = None,
    color_by: ArrayLike | str | None = None,
    color_range: tuple[float, float] | None = None,
    cmap: Colormap = "viridis",
    gaussian: bool | None = None,
    max_pixels: int = MAX_PIXELS,
    n_threads: int = 0,
) -> Image:
    """Render localizations into an image.

    Parameters
    ----------
    data : array_like, shape (n, 2) or (n, 3), or a table
        x, y (and z) of each localization, or a table that
        `nimbra.from_table` reads (a pandas DataFrame, a mapping of columns,
        a structured array, or its `Localizations`); z is not drawn but may
        colour the image.
    pixel_size : float
        The side of a pixel, in the units of the coordinates (nm in the
        examples).
    bounds : (x_min, x_max, y_min, y_max), optional
        The region drawn, in the units of the coordinates; localizations
        outside are left out. By default the data's own bounds, every
        localization inside.
    sigma : float, array_like or str, optional
        The width (1 sigma) of each localization's Gaussian, in the units of
        the coordinates: one number, one per axis (d,), one per localization
        (n,) or per localization and axis (n, d), or a column name
        ("precision" takes the precision `from_table` found).
    weight : float, array_like or str, optional
        What each localization adds to the image (1 by default).
    color_by : array_like or str, optional
        A value per localization (an array, or a column name: "z", "frame",
        any column of the table) that colours it: mapped linearly from
        `color_range` onto `cmap`, values outside taken to its ends.
    color_range : (low, high), optional
        The values at the two ends of the colour map; by default the
        smallest and largest of `color_by`.
    cmap : str, callable or array_like, optional
        "viridis" (built in), any other matplotlib colour map name (needs
        matplotlib), a callable mapping (n,) values in [0, 1] to (n, 3) or
        (n, 4) RGB(A), or an (m, 3) table of RGB values in [0, 1].
    gaussian : bool, optional
        Draw each localization as its Gaussian integrated over the pixels
        (True) or add it to the pixel it falls in (False). By default True
        when `sigma` is given.
    max_pixels : int, optional
        The largest image made: a larger one is a ValueError naming the
        bounds and the pixel size (2^28 pixels, 1 GiB, by default).
    n_threads : int, optional
        Threads of the render; 0 uses every core.

    Returns
    -------
    Image
        The image (row 0 is the smallest y, as ``origin="lower"`` shows
        it), the colour image when `color_by` is given, the extent, the
        pixel size and how many localizations fell inside.

    Raises
    ------
    ValueError
        For a bad pixel size, bounds, width, weight or colour value, an
        image larger than `max_pixels`, or a column name the data do not
        have.
    TypeError
        For arguments of the wrong type.

    Examples
    --------
    >>> import nimbra
    >>> sim = nimbra.simulate(20_000, seed=0)
    >>> image = nimbra.render_image(sim.table(), 10.0, sigma="precision")
    >>> image.image.shape == (image.ny, image.nx)
    True
    """
    source = _source(data)
    pixel = _pixel_size(pixel_size)
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, (int, np.integer)) or max_pixels < 1:
        raise ValueError("max_pixels must be a positive integer")
    if gaussian is not None and not isinstance(gaussian, (bool, np.bool_)):
        raise TypeError("gaussian must be True, False or None")
    threads = thread_request(n_threads)
    n = len(source.coords)
    x = np.ascontiguousarray(source.coords[:, 0], np.float32)
    y = np.ascontiguousarray(source.coords[:, 1], np.float32)
    draw_gaussian = sigma is not None if gaussian is None else bool(gaussian)
    if draw_gaussian and sigma is None:
        raise ValueError("gaussian=True needs sigma, the width of each localization")
    if sigma is not None:
        sx, sy = _widths(source.values(sigma, "sigma"), n)
    else:
        sx = sy = np.ones(1, np.float32)
    if weight is None:
        w = np.ones(1, np.float32)
    else:
        w = _per_localization(source.values(weight, "weight"), n, "weight")
        if not np.isfinite(w).all():
            raise ValueError("weight must be finite")
    colors = np.zeros((0, 3), np.float32)
    stated: tuple[float, float] | None = None
    if color_by is not None:
        v = source.values(color_by, "color_by")
        if v.shape != (n,):
            raise ValueError("color_by must be one value per localization, (n,)")
        if not np.isfinite(v).all():
            raise ValueError("color_by must be finite")
        stated = _color_range(color_range, v)
        low, high = stated
        t = np.clip((v - low) / (high - low), 0.0, 1.0) if high > low else np.full(n, 0.5)
        colors = _colors(t, cmap)
    elif color_range is not None:
        raise ValueError("color_range needs color_by")
    x0, y0, nx, ny = _grid(x, y, bounds, pixel, int(max_pixels))
    image, color, count = _render.render(
        x, y, sx, sy, w, colors, x0, y0, pixel, nx, ny, draw_gaussian, n_threads=threads
    )
    if color_by is not None and color is None:  # no localization: the renderer saw no colours
        color = np.zeros((ny, nx, 3), np.float32)
    extent = (x0, x0 + nx * pixel, y0, y0 + ny * pixel)
    name = color_by if isinstance(color_by, str) else None if color_by is None else "values"
    return Image(image, color, pixel, extent, int(count), name, stated)


def _color_range(color_range: Any, v: NDArray[np.float64]) -> tuple[float, float]:
    if color_range is None:
        return (float(v.min()), float(v.max())) if len(v) else (0.0, 1.0)
    try:
        low, high = (float(c) for c in color_range)
    except (TypeError, ValueError):
        raise ValueError("color_range must be (low, high)") from None
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError("color_range must be finite, with low < high")
    return low, high


@dataclass(frozen=True, repr=False)
class Image:
    """A rendered image of localizations.

    Attributes
    ----------
    image : ndarray of float32, shape (ny, nx)
        The summed weight in each pixel; row 0 is the smallest y, so show
        it with ``plt.imshow(image.image, origin=image.origin,
        extent=image.extent)``.
    color : ndarray of float32, shape (ny, nx, 3), or None
        Per pixel, the weighted sum of the RGB colours of the localizations
        (``color / image`` is their mean colour); None without `color_by`.
    pixel_size : float
        The side of a pixel, in the units of the coordinates.
    extent : (x_min, x_max, y_min, y_max)
        The outer edges of the first and last pixels, as matplotlib's
        ``extent`` takes them.
    n_rendered : int
        How many localizations fell inside the image.
    color_by : str or None
        The column that coloured it ("values" for an array).
    color_range : (low, high) or None
        The values at the two ends of the colour map.
    """

    image: NDArray[np.float32]
    color: NDArray[np.float32] | None
    pixel_size: float
    extent: tuple[float, float, float, float]
    n_rendered: int
    color_by: str | None = None
    color_range: tuple[float, float] | None = None

    @property
    def origin(self) -> Literal["lower"]:
        """Where row 0 is, as matplotlib's ``origin`` takes it."""
        return "lower"

    @property
    def nx(self) -> int:
        """Columns."""
        return int(self.image.shape[1])

    @property
    def ny(self) -> int:
        """Rows."""
        return int(self.image.shape[0])

    def display_max(self) -> float:
        """The value shown at full brightness by `rgb`, `save_png` and
        `show`: the 99.5th percentile of the positive pixels (1 when there
        are none)."""
        positive = self.image[self.image > 0]
        return float(np.percentile(positive, DISPLAY_PERCENTILE)) if positive.size else 1.0

    def rgb(self, vmax: float | None = None) -> NDArray[np.float64]:
        """The image for display.

        Parameters
        ----------
        vmax : float, optional
            The weight shown at full brightness (by default
            `display_max()`); brightness is linear from 0 to it, and values
            above are shown at full brightness.

        Returns
        -------
        ndarray of float64, shape (ny, nx, 3)
            RGB in [0, 1], row 0 the smallest y: with colour, each pixel in
            the mean colour of its localizations, else grey.
        """
        top = self.display_max() if vmax is None else float(vmax)
        if not (math.isfinite(top) and top > 0):
            raise ValueError("vmax must be positive and finite")
        brightness = np.clip(self.image.astype(np.float64) / top, 0.0, 1.0)
        if self.color is None:
            return np.repeat(brightness[:, :, None], 3, axis=2)
        with np.errstate(divide="ignore", invalid="ignore"):
            mean = self.color / self.image[:, :, None]
        mean = np.where(self.image[:, :, None] > 0, np.clip(mean, 0.0, 1.0), 0.0)
        return np.asarray(mean * brightness[:, :, None], np.float64)

    def save_png(self, path: str | Path, *, vmax: float | None = None) -> None:
        """Write the image as an 8-bit PNG.

        Parameters
        ----------
        path : str or Path
        vmax : float, optional
            The weight written as 255: the image is scaled as `rgb` scales
            it (0 to `vmax`, by default `display_max()`, onto 0-255), grey,
            or RGB with colour. The top row of the file is the largest y, as
            viewers show it.
        """
        pixels = np.round(self.rgb(vmax)[::-1] * 255).astype(np.uint8)
        if self.color is None:
            pixels = np.ascontiguousarray(pixels[:, :, 0])
        Path(path).write_bytes(_png(pixels))

    def save_tiff(self, path: str | Path, *, unit: str = "nm", rgb: bool = False) -> None:
        """Write the image as an ImageJ TIFF with its pixel size.

        Needs tifffile (the ``tiff`` extra: ``pip install
        "nimbra-native[tiff]"``).

        Parameters
        ----------
        path : str or Path
        unit : str, optional
            The unit of the coordinates: ImageJ's Image > Properties then
            shows `pixel_size` in it.
        rgb : bool, optional
            Write the 8-bit RGB of `rgb` instead of the float32 weights.
            Either way the top row of the file is the largest y, as viewers
            show it.
        """
        try:
            import tifffile
        except ModuleNotFoundError:
            raise ModuleNotFoundError(
                'save_tiff needs tifffile: pip install "nimbra-native[tiff]"', name="tifffile"
            ) from None
        if rgb:
            data: NDArray[Any] = np.round(self.rgb()[::-1] * 255).astype(np.uint8)
        else:
            data = np.ascontiguousarray(self.image[::-1])
        per_unit = 1.0 / self.pixel_size
        tifffile.imwrite(
            path, data, imagej=True, resolution=(per_unit, per_unit), metadata={"unit": unit}, photometric=None
        )

    def show(self, ax: Any = None, **kwargs: Any) -> Any:
        """Show it with matplotlib's ``imshow`` (extent and origin set,
        scaled as `rgb`); returns what ``imshow`` returns."""
        import matplotlib.pyplot as plt

        axes = plt.gca() if ax is None else ax
        return axes.imshow(self.rgb(), extent=self.extent, origin=self.origin, **kwargs)

    def __repr__(self) -> str:
        colour = f", coloured by {self.color_by}" if self.color_by else ""
        return (
            f"Image({self.nx:,} x {self.ny:,} pixels of {self.pixel_size:g}, extent "
            f"({', '.join(f'{e:.6g}' for e in self.extent)}), "
            f"{self.n_rendered:,} localizations{colour})"
        )


def _png(pixels: NDArray[np.uint8]) -> bytes:
    """An 8-bit grey (ny, nx) or RGB (ny, nx, 3) PNG, unfiltered rows."""
    height, width = pixels.shape[:2]
    kind = 0 if pixels.ndim == 2 else 2
    rows = np.ascontiguousarray(pixels).reshape(height, -1)
    raw = np.hstack([np.zeros((height, 1), np.uint8), rows]).tobytes()

    def chunk(tag: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    header = struct.pack(">IIBBBBB", width, height, 8, kind, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
