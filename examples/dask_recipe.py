"""Running the compiled functions over chunks on a Dask cluster.

The drift cost is a sum over pairs and a render is a sum over localizations,
so both split into chunks whose results simply add up: each task calls the
compiled function itself on its chunk (nothing of ours needs pickling), and
the client adds the partial results. The localization arrays are scattered
once and shared by every pair chunk.

    from dask.distributed import Client
    client = Client()                       # or the address of a cluster
    cost, grad = cost_and_gradient(client, coords, times, idx_i, idx_j, mu, 10.0, 2.0)
    image, color, n = render(client, x, y, 10.0, 10.0, 1.0, [], 0.0, 0.0, 5.0, 2048, 2048, True)
"""

import _drift
import _render
import numpy as np


def _chunks(total, size):
    return [(start, min(total, start + size)) for start in range(0, total, size)]


def _share(client, *arrays):
    # Unique keys: with content-hashed keys, scattering the same arrays again
    # while the previous call's futures are being released loses them.
    return client.scatter([np.asarray(a) for a in arrays], broadcast=True, hash=False)


def cost_and_gradient(
    client, coords, times, idx_i, idx_j, mu, sigma, sigma_factor, cutoff_sigmas=0.0, chunk_pairs=5_000_000, n_threads=1
):
    """The pair overlap and its gradient, summed over chunks of pairs."""
    coords_f, times_f, mu_f = _share(client, coords, times, mu)
    parts = [
        client.submit(
            _drift.cost_and_gradient,
            coords_f,
            times_f,
            idx_i[a:b],
            idx_j[a:b],
            mu_f,
            sigma,
            sigma_factor,
            cutoff_sigmas,
            n_threads,
            pure=False,
        )
        for a, b in _chunks(len(idx_i), chunk_pairs)
    ]
    cost, gradient = 0.0, np.zeros(np.shape(mu))
    for c, g in client.gather(parts):
        cost += c
        gradient += g
    return cost, gradient


def overlap_per_segment(
    client, coords, times, idx_i, idx_j, mu, sigma, sigma_factor, chunk_pairs=5_000_000, n_threads=1
):
    """Per-segment observed, null and counts, summed over chunks of pairs."""
    coords_f, times_f, mu_f = _share(client, coords, times, mu)
    parts = [
        client.submit(
            _drift.overlap_per_segment,
            coords_f,
            times_f,
            idx_i[a:b],
            idx_j[a:b],
            mu_f,
            sigma,
            sigma_factor,
            n_threads,
            pure=False,
        )
        for a, b in _chunks(len(idx_i), chunk_pairs)
    ]
    return tuple(np.sum(column, axis=0) for column in zip(*client.gather(parts), strict=True))


def render(
    client,
    x,
    y,
    sigma_x,
    sigma_y,
    weight,
    color,
    x0,
    y0,
    pixelsize,
    nx,
    ny,
    gaussian,
    roiks=2.7,
    max_halfwidth=512,
    chunk=2_000_000,
    n_threads=1,
):
    """The weight image, colour image (or None) and count, summed over chunks
    of localizations. Inputs with one value apply to every chunk."""
    x, y = np.asarray(x), np.asarray(y)
    n = x.size

    def part(values, a, b, per_row=1):
        values = np.asarray(values)
        if values.size == 1 or values.size == 0:
            return values
        return values.reshape(n, per_row)[a:b] if per_row > 1 else values.reshape(-1)[a:b]

    parts = [
        client.submit(
            _render.render,
            x[a:b],
            y[a:b],
            part(sigma_x, a, b),
            part(sigma_y, a, b),
            part(weight, a, b),
            part(color, a, b, 3),
            x0,
            y0,
            pixelsize,
            nx,
            ny,
            gaussian,
            roiks,
            max_halfwidth,
            n_threads,
            pure=False,
        )
        for a, b in _chunks(n, chunk)
    ] or [
        client.submit(
            _render.render,
            x,
            y,
            sigma_x,
            sigma_y,
            weight,
            color,
            x0,
            y0,
            pixelsize,
            nx,
            ny,
            gaussian,
            roiks,
            max_halfwidth,
            n_threads,
            pure=False,
        )
    ]
    image, color_image, count = None, None, 0
    for img, col, c in client.gather(parts):
        image = img if image is None else image + img
        if col is not None:
            color_image = col if color_image is None else color_image + col
        count += c
    return image, color_image, count
