"""nimbra.render_image: the image _render.render gives for the grid it
chooses, every localization inside when the bounds are the data's, a refusal
instead of a gigapixel image, colour by any value, and files that keep the
pixel size and the orientation."""

import struct
import zlib

import _render
import numpy as np
import pytest

import nimbra


@pytest.fixture(scope="module")
def sim():
    return nimbra.simulate(3_000, dims=3, drift="linear", drift_size=200, seed=3)


def by_hand(coords, pixel, sx, sy, w, color, gaussian):
    """_render.render on the grid render_image promises: the first pixel's
    corner at the smallest x and y (as float32), enough pixels for the
    largest."""
    x = coords[:, 0].astype(np.float32)
    y = coords[:, 1].astype(np.float32)
    x0, y0 = float(x.min()), float(y.min())
    nx = int(np.floor((float(x.max()) - x0) / pixel)) + 1
    ny = int(np.floor((float(y.max()) - y0) / pixel)) + 1
    return _render.render(x, y, sx, sy, w, color, x0, y0, pixel, nx, ny, gaussian)


@pytest.mark.parametrize("given", ["array", "table", "localizations"])
@pytest.mark.parametrize("gaussian", [False, True])
def test_the_image_is_the_renderers_on_the_grid_of_the_data(sim, given, gaussian):
    data = {"array": sim.coords, "table": sim.table(), "localizations": nimbra.from_table(sim.table())}[given]
    sigma = sim.precision[:, 0] if gaussian else None
    image = nimbra.render_image(data, 7.5, sigma=sigma)
    ones = np.ones(1, np.float32)
    widths = sim.precision[:, 0].astype(np.float32) if gaussian else ones
    expected, color, n = by_hand(sim.coords, 7.5, widths, widths, ones, np.zeros((0, 3)), gaussian)
    assert image.image.tobytes() == expected.tobytes() and image.color is None
    assert image.n_rendered == n == len(sim.coords)
    x0, y0 = float(np.float32(sim.coords[:, 0].min())), float(np.float32(sim.coords[:, 1].min()))
    assert image.extent == (x0, x0 + image.nx * 7.5, y0, y0 + image.ny * 7.5)
    assert image.origin == "lower" and image.pixel_size == 7.5


@pytest.mark.parametrize(
    "x_span, offset, pixel",
    [
        (1000.0, 0.0, 10.0),  # an exact number of pixels: the last point needs one more
        (np.nextafter(1000.0, 0), 0.0, 10.0),  # a hair short of it
        (999.9999, 123456.789, 0.1),  # far from the origin, where float32 steps are coarse
        (3.0, -7.3, 2.9),
        (0.0, 55.0, 1.0),  # every localization in one place
    ],
)
def test_every_localization_is_inside_the_bounds_of_the_data(x_span, offset, pixel):
    rng = np.random.default_rng(1)
    coords = rng.uniform(0, 1, (2_000, 2)) * [x_span, 50.0] + offset
    coords[:2, 0] = [offset, offset + x_span]
    image = nimbra.render_image(coords, pixel)
    assert image.n_rendered == len(coords)
    assert image.image.sum() == len(coords)


def test_one_stray_localization_asks_for_bounds_not_a_gigapixel_image():
    coords = np.vstack([[[0.0, 0.0]], np.random.default_rng(2).uniform(0, 1000, (500, 2)), [[5e7, 3e7]]])
    with pytest.raises(ValueError) as refused:
        nimbra.render_image(coords, 10.0)
    # A millionth more than the span, for the renderer's single precision.
    assert str(refused.value) == (
        "an image of 5,000,006 x 3,000,004 pixels passes max_pixels=268,435,456: bounds (0, 5e+07, 0, 3e+07) "
        "at pixel_size 10; give bounds, a larger pixel_size or a larger max_pixels"
    )
    image = nimbra.render_image(coords, 10.0, bounds=(0, 1000, 0, 500))
    assert image.image.shape == (50, 100) and image.extent == (0.0, 1000.0, 0.0, 500.0)
    assert image.n_rendered == np.sum(coords[:, 1] < 500)
    with pytest.raises(ValueError, match="passes max_pixels=1,000"):
        nimbra.render_image(coords, 10.0, bounds=(0, 1000, 0, 500), max_pixels=1_000)


def test_colour_by_a_column_an_array_or_z_is_the_colour_maps_mean_per_pixel(sim):
    table = sim.table()
    by_frame = nimbra.render_image(table, 20.0, color_by="frame")
    by_array = nimbra.render_image(sim.coords, 20.0, color_by=sim.frames.astype(float))
    assert by_frame.color.tobytes() == by_array.color.tobytes()
    assert by_frame.color_range == (float(sim.frames.min()), float(sim.frames.max()))
    by_z = nimbra.render_image(sim.coords, 20.0, color_by="z", color_range=(-50, 50))
    assert nimbra.render_image(table, 20.0, color_by="z [nm]", color_range=(-50, 50)).color.tobytes() == (
        by_z.color.tobytes()
    )
    # One localization a pixel: its pixel's colour is the map's at its value.
    coords = np.array([[0.5, 0.5], [1.5, 0.5], [2.5, 0.5]])
    values = np.array([-1.0, 0.25, 9.0])
    image = nimbra.render_image(coords, 1.0, bounds=(0, 3, 0, 1), color_by=values, color_range=(0, 1))
    viridis = nimbra.image._viridis()
    expected = [viridis[0], [np.interp(0.25, np.linspace(0, 1, 256), viridis[:, c]) for c in range(3)], viridis[-1]]
    assert np.allclose(image.color[0], expected, atol=1e-6)
    assert np.allclose(image.rgb(vmax=1.0)[0], expected, atol=1e-6)
    # No localization in view still gives the colour image asked for.
    empty = nimbra.render_image(np.zeros((0, 2)), 1.0, bounds=(0, 3, 0, 1), color_by=np.zeros(0))
    assert empty.color.shape == (1, 3, 3) and not empty.color.any()
    matplotlib = pytest.importorskip("matplotlib")
    assert np.allclose(viridis, matplotlib.colormaps["viridis"].colors, atol=0.5 / 255)
    gray = nimbra.render_image(coords, 1.0, bounds=(0, 3, 0, 1), color_by=values, cmap="gray", color_range=(0, 1))
    assert np.allclose(gray.color[0, 1], 0.25, atol=1 / 255)


def test_widths_weights_and_gaussian_by_default_when_widths_are_given(sim):
    table = sim.table()
    default = nimbra.render_image(table, 10.0, sigma="precision")
    assert default.image.tobytes() == nimbra.render_image(table, 10.0, sigma="precision", gaussian=True).image.tobytes()
    assert (
        default.image.tobytes() != nimbra.render_image(table, 10.0, sigma="precision", gaussian=False).image.tobytes()
    )
    per_axis = nimbra.render_image(sim.coords, 10.0, sigma=(5.0, 12.0))
    both = np.column_stack([np.full(len(sim.coords), 5.0), np.full(len(sim.coords), 12.0)])
    assert per_axis.image.tobytes() == nimbra.render_image(sim.coords, 10.0, sigma=both).image.tobytes()
    # A table with a precision per axis (Picasso's lpx, lpy): "precision" takes both.
    rng = np.random.default_rng(5)
    picasso = {"x": rng.uniform(0, 500, 200), "y": rng.uniform(0, 500, 200), "frame": np.arange(200)}
    picasso |= {"lpx": rng.uniform(5, 10, 200), "lpy": rng.uniform(10, 20, 200)}
    by_name = nimbra.render_image(picasso, 10.0, sigma="precision", color_by="precision_y")
    both = np.column_stack([picasso["lpx"], picasso["lpy"]])
    by_array = nimbra.render_image(picasso, 10.0, sigma=both, color_by=picasso["lpy"])
    assert by_name.image.tobytes() == by_array.image.tobytes() and by_name.color.tobytes() == by_array.color.tobytes()
    weighted = nimbra.render_image(sim.coords, 10.0, weight=2.0)
    assert weighted.image.sum() == 2 * len(sim.coords)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"pixel_size": 0.0}, ValueError, "pixel_size must be positive and finite"),
        ({"pixel_size": float("nan")}, ValueError, "pixel_size must be positive and finite"),
        ({"pixel_size": 1e-60}, ValueError, "pixel_size must be positive and finite"),
        ({"pixel_size": "10"}, TypeError, "pixel_size must be a number"),
        ({"bounds": (0, 0, 0, 10)}, ValueError, "bounds must be finite, with x_min < x_max and y_min < y_max"),
        ({"bounds": (0, 10)}, ValueError, r"bounds must be \(x_min, x_max, y_min, y_max\)"),
        ({"sigma": -1.0}, ValueError, "sigma must be positive and finite"),
        ({"sigma": np.ones(7)}, ValueError, r"sigma must be one number, one per axis, \(n,\) or \(n, d\)"),
        ({"sigma": "width"}, ValueError, "sigma='width' names no column of the data"),
        ({"gaussian": True}, ValueError, "gaussian=True needs sigma, the width of each localization"),
        ({"weight": np.ones(7)}, ValueError, r"weight must be one number or one per localization, \(n,\)"),
        ({"weight": float("inf")}, ValueError, "weight must be finite"),
        ({"color_by": np.ones(7)}, ValueError, r"color_by must be one value per localization, \(n,\)"),
        ({"color_by": "z"}, ValueError, "color_by='z' names no column of the data"),
        ({"color_range": (0, 1)}, ValueError, "color_range needs color_by"),
        ({"color_by": "x", "color_range": (1, 1)}, ValueError, "color_range must be finite, with low < high"),
        ({"color_by": "x", "cmap": "no such map"}, ValueError, "cmap 'no such map' is not a matplotlib colour map"),
        ({"color_by": "x", "cmap": [[0, 0, 2], [1, 1, 1]]}, ValueError, r"cmap's RGB values must lie in \[0, 1\]"),
        ({"max_pixels": 0}, ValueError, "max_pixels must be a positive integer"),
        ({"n_threads": 1.5}, TypeError, "n_threads must be an integer"),
    ],
)
def test_bad_arguments_are_refused_with_a_fixed_message_and_the_data_untouched(kwargs, error, message):
    coords = np.random.default_rng(4).uniform(0, 100, (20, 2))
    kept = coords.copy()
    pixel = kwargs.pop("pixel_size", 1.0)
    if "matplotlib" in message:
        pytest.importorskip("matplotlib")
    with pytest.raises(error, match=f"^{message}$"):
        nimbra.render_image(coords, pixel, **kwargs)
    assert np.array_equal(coords, kept)


def read_png(data):
    """Width, height, colour type and the rows of an unfiltered 8-bit PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        tag, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0] == zlib.crc32(tag + body)
        chunks[tag] = chunks.get(tag, b"") + body
        at += 12 + length
    width, height, depth, kind = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    raw = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(height, -1)
    assert depth == 8 and not raw[:, 0].any()
    return kind, raw[:, 1:].reshape(height, width, -1)


def test_files_keep_the_pixel_size_the_orientation_and_the_stated_scaling(tmp_path):
    # A bright pixel at the largest y, a dim one at the smallest.
    coords = np.array([[0.5, 0.5], [3.5, 2.5], [3.5, 2.5], [3.5, 2.5], [3.5, 2.5]])
    image = nimbra.render_image(coords, 1.0, bounds=(0, 4, 0, 3))
    image.save_png(tmp_path / "grey.png", vmax=4.0)
    kind, pixels = read_png((tmp_path / "grey.png").read_bytes())
    assert kind == 0 and pixels.shape == (3, 4, 1)
    assert pixels[0, 3, 0] == 255 and pixels[2, 0, 0] == 64 and pixels.sum() == 255 + 64
    coloured = nimbra.render_image(coords, 1.0, bounds=(0, 4, 0, 3), color_by=coords[:, 1])
    coloured.save_png(tmp_path / "colour.png")
    kind, pixels = read_png((tmp_path / "colour.png").read_bytes())
    assert kind == 2 and pixels.shape == (3, 4, 3)
    assert np.array_equal(pixels[0, 3], np.round(nimbra.image._viridis()[-1] * 255))

    tifffile = pytest.importorskip("tifffile")
    image = nimbra.render_image(coords * 12.5, 12.5, bounds=(0, 50, 0, 37.5))
    image.save_tiff(tmp_path / "image.tif")
    with tifffile.TiffFile(tmp_path / "image.tif") as tif:
        page = tif.pages[0]
        numerator, denominator = page.tags["XResolution"].value
        assert denominator / numerator == 12.5 and tif.imagej_metadata["unit"] == "nm"
        assert np.array_equal(page.asarray(), image.image[::-1])
    coloured.save_tiff(tmp_path / "rgb.tif", rgb=True, unit="um")
    with tifffile.TiffFile(tmp_path / "rgb.tif") as tif:
        assert tif.pages[0].asarray().shape == (3, 4, 3) and tif.imagej_metadata["unit"] == "um"
