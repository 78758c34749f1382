"""Images too large for the processor's caches, which the renderer fills tile
by tile: still every pixel's sum in localization order, bit for bit, for
every thread count, in one batch or several."""

import _render
import numpy as np
import pytest
from test_render_interface import assert_same_render

f32 = np.float32


def points_by_add_at(x, y, weight, x0, y0, pixelsize, nx, ny, color=None):
    """Point binning with numpy.add.at, which adds in index order."""
    inv = f32(1.0) / f32(pixelsize)
    with np.errstate(invalid="ignore", over="ignore"):
        fx = np.floor((x - f32(x0)) * inv)
        fy = np.floor((y - f32(y0)) * inv)
        inside = (fx >= 0) & (fx < nx) & (fy >= 0) & (fy < ny)
    image = np.zeros((ny, nx), f32)
    w = np.broadcast_to(weight, x.shape)[inside]
    rows, cols = fy[inside].astype(np.int64), fx[inside].astype(np.int64)
    np.add.at(image, (rows, cols), w)
    if color is None:
        return image, None, int(inside.sum())
    cimage = np.zeros((ny, nx, 3), f32)
    for j in range(3):
        np.add.at(cimage[:, :, j], (rows, cols), w * color[inside, j])
    return image, cimage, int(inside.sum())


def crowded_points(n, nx, ny, seed):
    """Points over and around the image, a third of them in a few pixels so
    that many land on one pixel, some not finite."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-20, nx + 20, n).astype(f32)
    y = rng.uniform(-20, ny + 20, n).astype(f32)
    hot = rng.random(n) < 0.3
    x[hot] = rng.integers(0, 5, hot.sum()) * f32(101.5) + f32(0.25)
    y[hot] = rng.integers(0, 5, hot.sum()) * f32(77.5) + f32(0.75)
    x[::997] = np.nan
    y[::1009] = np.inf
    return x, y


@pytest.mark.parametrize(
    "n,per_point_weight,nx,ny,with_color",
    [
        # tiles wider than the image, the last one cut short at the bottom
        (700_000, False, 2100, 1900, False),
        (700_000, True, 2100, 1900, False),
        (2_600_000, True, 2100, 1900, False),
        # rows longer than a tile: two tiles a row, the second cut short
        (400_000, True, 70_000, 40, False),
        # colour: the index of every point in the lists
        (700_000, False, 2100, 1900, True),
        (4_000_000, True, 2100, 1900, True),
        (400_000, False, 70_000, 40, True),
    ],
    ids=[
        "one-weight",
        "weight-each",
        "several-batches",
        "wider-than-a-tile",
        "color-one-weight",
        "color-several-batches",
        "color-wider-than-a-tile",
    ],
)
def test_points_on_a_large_image_sum_in_index_order(n, per_point_weight, nx, ny, with_color):
    x, y = crowded_points(n, nx, ny, seed=n)
    rng = np.random.default_rng(1)
    weight = rng.uniform(-1, 3, n).astype(f32) if per_point_weight else np.array([0.37], f32)
    color = rng.uniform(0, 1, (n, 3)).astype(f32) if with_color else np.zeros((0, 3), f32)
    empty = np.zeros(0, f32)
    expected = points_by_add_at(x, y, weight, -0.5, 0.25, 1.0, nx, ny, color if with_color else None)
    for n_threads in (1, 2, 3, 7, 16, 64):
        got = _render.render(x, y, empty, empty, weight, color, -0.5, 0.25, 1.0, nx, ny, False, n_threads=n_threads)
        assert_same_render(got, expected)


@pytest.mark.parametrize("with_color", [False, True])
def test_many_gaussians_over_many_bands_sum_as_on_one(with_color):
    """Enough Gaussians that each band of the pass reads a list of its own
    instead of testing them all: windows within one band, across several and
    wider than the image, centres outside the image whose windows reach in,
    widths that give no window, non-finite positions and widths. Every band
    count must give the one-band image bit for bit."""
    rng = np.random.default_rng(7)
    n, nx, ny = 70_000, 96, 200
    x = rng.uniform(-30, nx + 30, n).astype(f32)
    y = rng.uniform(-30, ny + 30, n).astype(f32)
    sx = rng.uniform(0.3, 3.0, n).astype(f32)
    sy = rng.choice(np.array([0.005, 0.8, 2.5, 9.0, 40.0], f32), n)
    x[::997], y[1::991], sy[2::983] = np.nan, np.inf, np.nan
    weight = rng.uniform(0.5, 1.5, n).astype(f32)
    color = rng.random((n, 3), dtype=f32) if with_color else np.zeros((0, 3), f32)
    args = (x, y, sx, sy, weight, color, 0.0, 0.0, 1.0, nx, ny, True)
    one = _render.render(*args, n_threads=1)
    assert one[0].any() and one[2] > 0
    for threads in (3, 8, 16, 64, 200):
        assert_same_render(_render.render(*args, n_threads=threads), one)


def test_gaussians_copied_band_by_band_in_several_batches():
    """More Gaussians than the scratch budget holds copies of, so that the
    bands take them in batches; and windows taller than the first batch's
    size foresaw (only the localizations it looks at are short), so that the
    batch is cut shorter. Every split still gives the one-band image."""
    n, nx, ny = 1_200_000, 64, 512
    rng = np.random.default_rng(11)
    x = rng.uniform(0, nx, n).astype(f32)
    y = rng.uniform(0, ny, n).astype(f32)
    sx = rng.uniform(0.3, 1.0, n).astype(f32)
    sy = np.full(n, 6.0, f32)  # windows 35 rows tall
    sy[n * np.arange(1024) // 1024] = 0.3  # short where the batch size is foreseen
    weight = rng.uniform(0.5, 1.5, n).astype(f32)
    args = (x, y, sx, sy, weight, np.zeros((0, 3), f32), 0.0, 0.0, 1.0, nx, ny, True)
    one = _render.render(*args, n_threads=1)
    for threads in (2, 3, 7, 16, 64):
        assert_same_render(_render.render(*args, n_threads=threads), one)


def window_mix(n, hx, hy, size, rng):
    """n localizations whose windows are (2 hx + 1) x (2 hy + 1) pixels."""
    x, y = rng.uniform(0, size, (2, n)).astype(f32)
    width = lambda h: f32(0.005) if h == 0 else f32((h - 0.5) / 2.7)  # half_width gives h
    return x, y, np.full(n, width(hx), f32), np.full(n, width(hy), f32)


# Small windows with a few tall ones (which alone crossed the wide-window
# threshold and cut the image into many bands, each of which worked out
# every tall window's kernel again), the tall ones where an even sample of
# the localizations misses them, and wide windows with huge ones.
MIXES = {
    "small and tall": ((100_000, 7, 7), (2_000, 0, 2048)),
    "tall ones the sample misses": ((100_000, 15, 15), (2_000, 0, 2048)),
    "wide and huge": ((20_000, 12, 12), (20, 3000, 3000)),
}


def hidden_from_the_sample(n_first, n_second):
    """An order of n_first + n_second localizations in which none of the
    second lies where the plan's even sample of 1,024 looks."""
    total = n_first + n_second
    sampled = {total // 1024 * k + total % 1024 * k // 1024 for k in range(1024)}
    free = [i for i in range(total) if i not in sampled]
    second = np.array(free[:: len(free) // n_second][:n_second])
    slots = np.zeros(total, bool)
    slots[second] = True
    order = np.empty(total, np.int64)
    order[~slots] = np.arange(n_first)
    order[slots] = n_first + np.arange(n_second)
    return order


@pytest.mark.parametrize("threads", [1, 2, 15])
@pytest.mark.parametrize("mix", MIXES, ids=MIXES.keys())
def test_the_work_of_a_mix_of_widths_stays_within_twice_its_parts(mix, threads):
    # The work is the count the renderer keeps: pixel edges whose erf it
    # took plus pixels it wrote.
    size = 4096
    rng = np.random.default_rng(5)
    parts = [window_mix(*part, size, rng) for part in MIXES[mix]]
    together = [np.concatenate(arrays) for arrays in zip(*parts, strict=True)]
    if mix == "tall ones the sample misses":
        order = hidden_from_the_sample(len(parts[0][0]), len(parts[1][0]))
        together = [a[order] for a in together]

    def work(x, y, sx, sy):
        _render.render(
            x, y, sx, sy, 1.0, [], 0.0, 0.0, 1.0, size, size, True, max_halfwidth=2**31 - 1, n_threads=threads
        )
        return _render._work_of_last_call()

    alone = sum(work(*p) for p in parts)
    assert work(*together) <= 2 * alone
