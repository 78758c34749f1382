"""The images _render produces: bit-exact against an independent reference on
both paths and for every band split, the pixel grid, the half-width rule,
the count rule, clipping and colour."""

import _render
import numpy as np
import pytest
import render_reference as ref
from test_render_interface import assert_same_render

f32 = np.float32


def scene(n=150, nx=23, ny=17, seed=1, color=True, per_loc_sigma=True):
    """Localizations inside and around the image, some on pixel edges, some not finite."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3, nx + 3, n).astype(f32)
    y = rng.uniform(-3, ny + 3, n).astype(f32)
    x[:10] = np.floor(x[:10])  # exactly on pixel edges
    x[10], y[11], x[12] = np.nan, np.inf, -np.inf
    m = n if per_loc_sigma else 1
    return dict(
        x=x * f32(0.5),
        y=y * f32(0.5),  # pixelsize 0.5
        sigma_x=rng.uniform(0.05, 1.5, m).astype(f32),
        sigma_y=rng.uniform(0.05, 1.5, m).astype(f32),
        weight=rng.uniform(-0.5, 2, n).astype(f32),
        color=rng.uniform(0, 1, (n, 3)).astype(f32) if color else np.zeros((0, 3), f32),
        x0=0.0,
        y0=0.0,
        pixelsize=0.5,
        nx=nx,
        ny=ny,
    )


@pytest.mark.parametrize("gaussian", [False, True], ids=["points", "gaussians"])
@pytest.mark.parametrize("color", [False, True], ids=["plain", "color"])
# rows 32 floats apart start at the same place in their cache lines; 23 apart, not
@pytest.mark.parametrize("nx", [23, 32])
def test_matches_reference_for_every_band_split(gaussian, color, nx):
    case = scene(nx=nx, color=color, per_loc_sigma=color)
    expected = ref.render(**case, gaussian=gaussian)
    assert expected[2] > 50
    for n_threads in range(-1, case["ny"] + 4):
        assert_same_render(_render.render(**case, gaussian=gaussian, n_threads=n_threads), expected)


def test_gaussians_straddling_bands_with_long_windows():
    case = scene(n=40, nx=30, ny=40, seed=5)
    case["sigma_x"] = case["sigma_x"] * 6
    case["sigma_y"] = case["sigma_y"] * 6
    expected = ref.render(**case, gaussian=True, roiks=3.5, max_halfwidth=9)
    for n_threads in (1, 2, 3, 7, 40):
        assert_same_render(
            _render.render(**case, gaussian=True, roiks=3.5, max_halfwidth=9, n_threads=n_threads), expected
        )


def test_wide_windows_on_a_large_image_in_bands_even_on_one_thread():
    # Wide windows on an image larger than the caches are cut into bands on
    # one thread too; windows straddle the cut (half way down) and the edges.
    rng = np.random.default_rng(9)
    n, nx, ny = 24, 1100, 1000
    x = rng.uniform(-20, nx + 20, n).astype(f32)
    y = np.concatenate([rng.uniform(480, 520, n // 2), rng.uniform(-20, ny + 20, n - n // 2)]).astype(f32)
    s = rng.uniform(6.0, 9.0, n).astype(f32)
    w = rng.uniform(0.5, 1.5, n).astype(f32)
    args = (x, y, s, s[::-1].copy(), w, np.zeros((0, 3), f32), 0.0, 0.0, 1.0, nx, ny, True)
    expected = ref.render(*args)
    for n_threads in (1, 2, 3, 7, 16, 64):
        assert_same_render(_render.render(*args, n_threads=n_threads), expected)


def one(x, y, sigma=0.0, weight=1.0, nx=11, ny=11, **kw):
    return _render.render([x], [y], [sigma], [sigma], [weight], [], 0.0, 0.0, 1.0, nx, ny, **kw)


@pytest.mark.parametrize(
    "x,column",
    [(0.0, 0), (-0.25, None), (10.999, 10), (11.0, None), (5.5, 5), (-1e-30, None)],
)
def test_pixel_grid_uses_floor(x, column):
    image, _, count = one(x, 3.5, gaussian=False)
    assert count == (column is not None)
    assert np.count_nonzero(image) == (column is not None)
    if column is not None:
        assert image[3, column] == 1.0


def test_non_finite_and_far_positions_are_skipped():
    x = [np.nan, np.inf, 2.0, 3e38, 1.0]
    y = [1.0, 1.0, -np.inf, 1.0, 1.0]
    image, _, count = _render.render(x, y, [], [], [1.0], [], 0.0, 0.0, 1e-30, 4, 4, False)
    assert count == 0 and not image.any()  # 1.0 / 1e-30 overflows float32 to infinity
    image, _, count = _render.render(x, y, [], [], [1.0], [], 0.0, 0.0, 1.0, 4, 4, False)
    assert count == 1 and image[1, 1] == 1.0


def test_colour_accumulates_weighted_sums():
    image, color, count = _render.render(
        [1.5, 1.2], [0.5, 0.7], [], [], [1.0, 2.0], [[1, 0, 0], [0, 0, 1]], 0.0, 0.0, 1.0, 3, 2, False
    )
    assert count == 2 and image[0, 1] == 3.0 and color[0, 1].tolist() == [1.0, 0.0, 2.0]
    assert np.count_nonzero(image) == 1 and np.count_nonzero(color) == 2


def test_counts_ignore_the_weight():
    image, _, count = _render.render(
        [0.5, 1.5, 2.5], [0.5] * 3, [], [], [0.0, -1.0, np.nan], [], 0.0, 0.0, 1.0, 3, 1, False
    )
    assert count == 3 and image[0, 0] == 0.0 and image[0, 1] == -1.0 and np.isnan(image[0, 2])


def test_broadcast_rule():
    case = scene(n=24, color=False)
    base = _render.render(**case, gaussian=True)
    for shape in [(24, 1), (1, 24), (4, 6), (2, 3, 4)]:
        reshaped = {
            **case,
            "weight": case["weight"].reshape(shape),
            "sigma_x": case["sigma_x"].reshape(shape),
            "sigma_y": case["sigma_y"].reshape(shape),
        }
        assert_same_render(_render.render(**reshaped, gaussian=True), base)
    scalar = {**case, "weight": f32(0.75), "sigma_x": [[0.4]], "sigma_y": np.array([0.4])}
    expanded = {**case, "weight": np.full(24, 0.75), "sigma_x": np.full(24, 0.4), "sigma_y": np.full(24, 0.4)}
    assert_same_render(_render.render(**scalar, gaussian=True), _render.render(**expanded, gaussian=True))


def test_no_localizations():
    image, color, count = _render.render([], [], [], [], [], np.zeros((0, 3)), 0.0, 0.0, 1.0, 4, 3, True)
    assert image.shape == (3, 4) and not image.any() and color is None and count == 0


def test_unit_width_kernel_and_its_normalised_outer_product():
    kernel, total = ref.integrated_gaussian_1d(1, f32(0.0), f32(1.0))
    assert np.allclose(kernel, [0.2417, 0.3829, 0.2417], atol=5e-5) and abs(total - 0.8664) < 5e-5
    # roiks 0.5 and one-pixel widths give half-width 1: a 3 x 3 window
    image, _, count = one(5.5, 5.5, sigma=1.0, gaussian=True, roiks=0.5)
    window = np.outer([0.2790, 0.4420, 0.2790], [0.2790, 0.4420, 0.2790])
    assert count == 1 and np.count_nonzero(image) == 9
    assert np.allclose(image[4:7, 4:7], window, atol=1e-4)
    assert abs(image.sum() - 1.0) < 1e-6


@pytest.mark.parametrize(
    "sigma,roiks,max_halfwidth,half",
    [
        (1.0, 2.7, 512, 3),
        (2.0, 2.7, 512, 6),
        (0.5, 2.7, 512, 2),
        (0.3, 2.7, 512, 1),
        (0.011, 2.7, 512, 1),
        (0.01, 2.7, 512, 0),
        (0.0, 2.7, 512, 0),
        (-1.0, 2.7, 512, 0),
        (np.nan, 2.7, 512, 0),
        (np.inf, 2.7, 512, 0),
        (200.0, 2.7, 512, 512),
        (1.0, 0.0, 512, 1),
        (1.0, -0.5, 512, 0),
        (1.0, -5.0, 512, 0),
        (5.0, 2.7, 0, 0),
        (5.0, 2.7, 4, 4),
        (1e9, 2.7, 2**31 - 1, 0),  # t beyond 32 bits
    ],
)
def test_half_width_rule(sigma, roiks, max_halfwidth, half):
    # A NaN weight marks every pixel of the window, even where the kernel is 0.
    width = 1101
    image, _, count = _render.render(
        [550.5], [0.5], [sigma], [0.0], [np.nan], [], 0.0, 0.0, 1.0, width, 1, True, roiks, max_halfwidth
    )
    assert count == 1
    columns = np.flatnonzero(np.isnan(image[0]))
    assert columns.tolist() == list(range(550 - half, 551 + half))
    # The same rule across rows split into 64 bands, each of which must find
    # that the window reaches it (sixteen localizations at a time where the
    # processor can): the other fifteen of the group lie far above the image.
    y = np.full(16, -1e6, np.float32)
    y[5] = 550.5
    image, _, count = _render.render(
        np.full(16, 0.5, np.float32),
        y,
        [0.0] * 16,
        [sigma] * 16,
        [np.nan] * 16,
        [],
        0.0,
        0.0,
        1.0,
        1,
        width,
        True,
        roiks,
        max_halfwidth,
        n_threads=64,
    )
    assert count == 1
    rows = np.flatnonzero(np.isnan(image[:, 0]))
    assert rows.tolist() == list(range(550 - half, 551 + half))


@pytest.mark.parametrize("n_threads", [1, 2, 8])
def test_negative_max_halfwidth_deposits_only_point_like_localizations(n_threads):
    args = [[2.5, 5.5], [2.5, 5.5], [1.0, 0.005], [0.005, 0.0], [1.0, 2.0], [], 0.0, 0.0, 1.0, 8, 8, True, 2.7, -1]
    image, _, count = _render.render(*args, n_threads=n_threads)
    assert count == 2 and np.count_nonzero(image) == 1 and image[5, 5] == 2.0
    # empty windows still count by their own pixel, on every band's first and last row too
    rows = np.arange(8, dtype=f32) + f32(0.5)
    image, _, count = _render.render(
        rows, rows, [1.0], [1.0], [1.0], [], 0.0, 0.0, 1.0, 8, 8, True, 2.7, -1, n_threads=n_threads
    )
    assert count == 8 and not image.any()


@pytest.mark.parametrize("max_halfwidth,sigma", [(0, 1.0), (512, 0.0), (512, -2.0), (512, np.nan)])
def test_point_like_gaussians_equal_point_binning(max_halfwidth, sigma):
    case = scene(color=True)
    case["sigma_x"] = case["sigma_y"] = np.array([sigma], f32)
    points = _render.render(**case, gaussian=False)
    assert_same_render(_render.render(**case, gaussian=True, max_halfwidth=max_halfwidth), points)


def test_window_reaching_in_from_outside_adds_weight_but_is_not_counted():
    image, _, count = _render.render([-0.5], [5.5], [1.0], [1.0], [1.0], [], 0.0, 0.0, 1.0, 11, 11, True)
    assert count == 0
    assert np.flatnonzero(image.any(axis=0)).tolist() == [0, 1, 2]
    assert np.flatnonzero(image.any(axis=1)).tolist() == list(range(2, 9))


def test_border_clipping_loses_weight_band_clipping_does_not():
    corner = _render.render([0.5], [0.5], [0.7], [0.7], [1.0], [], 0.0, 0.0, 1.0, 9, 9, True)[0]
    assert np.count_nonzero(corner) == 9 and corner.sum() < 0.9  # h = 2: 9 of 25 pixels
    middle = [
        _render.render([4.5], [4.5], [0.7], [0.7], [1.0], [], 0.0, 0.0, 1.0, 9, 9, True, n_threads=k)[0]
        for k in (1, 2, 9)
    ]
    assert abs(float(middle[0].sum(dtype=np.float64)) - 1.0) < 1e-6
    assert all(m.tobytes() == middle[0].tobytes() for m in middle)


def test_huge_half_widths_do_not_wrap():
    # Windows of about 2^31 pixels around centres beyond the 32-bit range:
    # their bounds stay right in 64 bits, and a window that misses the image
    # costs nothing.
    big = 2**31 - 1
    image, _, count = _render.render(
        [3e9, -3e9, 5.0], [0.5, 0.5, 3e9], [1e8], [0.0], [1.0], [], 0.0, 0.0, 1.0, 4, 2, True, 2.7, big, 2
    )
    assert count == 0 and not image.any()


def test_image_height_near_the_32_bit_limit():
    # ny - 1 + n_threads and the band bounds pass 2^31 here (an 8 GB image).
    ny = 2**31 - 1
    last = 2**31 - 128  # the highest row a float32 position can name
    image, _, count = _render.render(
        [0.5, 0.5, 0.5], [0.5, last + 0.5, 2.0**31], [], [], [1.0], [], 0.0, 0.0, 1.0, 1, ny, False, n_threads=2
    )
    assert count == 2 and image[0, 0] == 1.0 and image[last, 0] == 1.0


def test_kernel_values_over_every_range_of_erf():
    """One-row windows of widths from 0.02 to 40 pixels and wide roiks reach
    erf arguments in every range of its approximation (tiny, below 0.84375,
    to 1.25, to 2.857, to 6, beyond); each image matches the reference, whose
    erf is the platform's own, bit for bit."""
    rng = np.random.default_rng(21)
    n = 400
    x = rng.uniform(5, 195, n).astype(f32)
    case = dict(
        x=x,
        y=np.full(n, 0.5, f32),
        sigma_x=np.exp(rng.uniform(np.log(0.02), np.log(40), n)).astype(f32),
        sigma_y=np.zeros(n, f32),
        weight=rng.uniform(0.5, 2, n).astype(f32),
        color=np.zeros((0, 3), f32),
        x0=0.0,
        y0=0.0,
        pixelsize=1.0,
        nx=200,
        ny=1,
    )
    for roiks in (0.5, 2.7, 9.0):
        expected = ref.render(**case, gaussian=True, roiks=f32(roiks), max_halfwidth=100)
        assert_same_render(_render.render(**case, gaussian=True, roiks=roiks, max_halfwidth=100), expected)
