"""What a scientist would write instead: numba loops with per-thread slots or
row bands, chunked NumPy, fast-histogram and numpy.bincount."""

import math

import numba as nb
import numpy as np

f32 = np.float32


# --- drift -----------------------------------------------------------------


@nb.njit(parallel=True, cache=True)
def _numba_cost(coords, times, idx_i, idx_j, mu, s, cutoff, slots):
    n_pairs, n_seg = idx_i.size, mu.shape[0]
    a, b = 1.0 / ((s + s) * (s + s)), 1.0 / s
    on = cutoff > 0.0
    r2 = (s * cutoff) * (s * cutoff)
    chunk = (n_pairs + slots - 1) // slots
    grads = np.zeros((slots, n_seg, 3))
    costs = np.zeros(slots)
    for k in nb.prange(slots):
        total = 0.0
        for p in range(k * chunk, min(n_pairs, k * chunk + chunk)):
            i, j = idx_i[p], idx_j[p]
            ti, tj = times[i], times[j]
            dx = (np.float64(coords[i, 0]) - mu[ti, 0]) - (np.float64(coords[j, 0]) - mu[tj, 0])
            dy = (np.float64(coords[i, 1]) - mu[ti, 1]) - (np.float64(coords[j, 1]) - mu[tj, 1])
            dz = (np.float64(coords[i, 2]) - mu[ti, 2]) - (np.float64(coords[j, 2]) - mu[tj, 2])
            q = (dx * dx + dy * dy) + dz * dz
            if on and q > r2:
                continue
            t = math.exp(-q * a) * b
            total += t
            g = -((t + t) * a)
            grads[k, tj, 0] += g * dx
            grads[k, ti, 0] -= g * dx
            grads[k, tj, 1] += g * dy
            grads[k, ti, 1] -= g * dy
            grads[k, tj, 2] += g * dz
            grads[k, ti, 2] -= g * dz
        costs[k] = total
    cost, grad = 0.0, np.zeros((n_seg, 3))
    for k in range(slots):
        grad += grads[k]
        cost += costs[k]
    return cost, grad


@nb.njit(parallel=True, cache=True)
def _numba_overlap(coords, times, idx_i, idx_j, mu, s, slots):
    n_pairs, n_seg = idx_i.size, mu.shape[0]
    a, b = 1.0 / ((s + s) * (s + s)), 1.0 / s
    chunk = (n_pairs + slots - 1) // slots
    acc = np.zeros((slots, 3, n_seg))
    for k in nb.prange(slots):
        for p in range(k * chunk, min(n_pairs, k * chunk + chunk)):
            i, j = idx_i[p], idx_j[p]
            ti, tj = times[i], times[j]
            if ti == tj:
                continue
            dx = np.float64(coords[i, 0]) - np.float64(coords[j, 0])
            dy = np.float64(coords[i, 1]) - np.float64(coords[j, 1])
            dz = np.float64(coords[i, 2]) - np.float64(coords[j, 2])
            ex = dx - (mu[ti, 0] - mu[tj, 0])
            ey = dy - (mu[ti, 1] - mu[tj, 1])
            ez = dz - (mu[ti, 2] - mu[tj, 2])
            o = math.exp(-((ex * ex + ey * ey) + ez * ez) * a) * b
            u = math.exp(-((dx * dx + dy * dy) + dz * dz) * a) * b
            acc[k, 0, ti] += o
            acc[k, 0, tj] += o
            acc[k, 1, ti] += u
            acc[k, 1, tj] += u
            acc[k, 2, ti] += 1.0
            acc[k, 2, tj] += 1.0
    out = np.zeros((3, n_seg))
    for k in range(slots):
        out += acc[k]
    return out[0], out[1], out[2]


def numba_cost_and_gradient(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, cutoff_sigmas=0.0, n_threads=1):
    nb.set_num_threads(n_threads)
    return _numba_cost(coords, times, idx_i, idx_j, mu, sigma * sigma_factor, cutoff_sigmas, n_threads)


def numba_overlap_per_segment(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, n_threads=1):
    nb.set_num_threads(n_threads)
    return _numba_overlap(coords, times, idx_i, idx_j, mu, sigma * sigma_factor, n_threads)


def numpy_cost_and_gradient(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, cutoff_sigmas=0.0, chunk=1 << 20):
    s = sigma * sigma_factor
    a, b = 1.0 / ((s + s) * (s + s)), 1.0 / s
    n_seg = mu.shape[0]
    cost, grad = 0.0, np.zeros((n_seg, 3))
    for start in range(0, idx_i.size, chunk):
        i, j = idx_i[start : start + chunk], idx_j[start : start + chunk]
        ti, tj = times[i], times[j]
        d = (coords[i] - mu[ti]) - (coords[j] - mu[tj])
        q = np.einsum("ij,ij->i", d, d)
        if cutoff_sigmas > 0:
            keep = q <= (s * cutoff_sigmas) ** 2
            d, q, ti, tj = d[keep], q[keep], ti[keep], tj[keep]
        t = np.exp(-q * a) * b
        cost += t.sum()
        gd = (-2 * a * t)[:, None] * d
        for c in range(3):
            grad[:, c] += np.bincount(tj, gd[:, c], n_seg) - np.bincount(ti, gd[:, c], n_seg)
    return cost, grad


def numpy_overlap_per_segment(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, chunk=1 << 20):
    s = sigma * sigma_factor
    a, b = 1.0 / ((s + s) * (s + s)), 1.0 / s
    n_seg = mu.shape[0]
    out = np.zeros((3, n_seg))
    for start in range(0, idx_i.size, chunk):
        i, j = idx_i[start : start + chunk], idx_j[start : start + chunk]
        ti, tj = times[i], times[j]
        cross = ti != tj
        i, j, ti, tj = i[cross], j[cross], ti[cross], tj[cross]
        d = coords[i] - coords[j]
        e = d - (mu[ti] - mu[tj])
        o = np.exp(-np.einsum("ij,ij->i", e, e) * a) * b
        u = np.exp(-np.einsum("ij,ij->i", d, d) * a) * b
        for row, v in ((0, o), (1, u), (2, None)):
            out[row] += np.bincount(ti, v, n_seg) + np.bincount(tj, v, n_seg)
    return out[0], out[1], out[2]


# --- rendering -------------------------------------------------------------


@nb.njit(cache=True)
def _points_band(x, y, weight, color, image, cimage, r0, r1):
    nx = image.shape[1]
    w_stride = 1 if weight.size > 1 else 0
    c = 0
    for i in range(x.size):
        fy = np.floor(y[i])
        if not (fy >= r0 and fy < r1):
            continue
        fx = np.floor(x[i])
        if not (fx >= 0 and fx < nx):
            continue
        ix, iy = int(fx), int(fy)
        w = weight[i * w_stride]
        image[iy, ix] += w
        if color.size:
            for k in range(3):
                cimage[iy, ix, k] += w * color[i, k]
        c += 1
    return c


@nb.njit(parallel=True, cache=True)
def _numba_points(x, y, weight, color, nx, ny, bands):
    image = np.zeros((ny, nx), np.float32)
    cimage = np.zeros((ny if color.size else 0, nx if color.size else 0, 3), np.float32)
    rows = (ny + bands - 1) // bands
    counts = np.zeros(bands, np.int64)
    for b in nb.prange(bands):
        counts[b] = _points_band(x, y, weight, color, image, cimage, b * rows, min(ny, b * rows + rows))
    return image, cimage, counts.sum()


def numba_points(x, y, weight, color, nx, ny, n_threads=1):
    nb.set_num_threads(n_threads)
    image, cimage, count = _numba_points(x, y, weight, color, nx, ny, n_threads)
    return image, (cimage if color.size else None), count


@nb.njit(cache=True)
def _kernel_1d(out, h, d, s, lo):
    a = f32(1.0) / (s * f32(1.4142135))
    e_prev = math.erf((f32(-h) - f32(0.5) - d) * a)
    total = f32(0.0)
    for k in range(2 * h + 1):
        e = math.erf((f32(k - h) + f32(0.5) - d) * a)
        v = (e - e_prev) * f32(0.5)
        if k >= lo and k - lo < out.size:
            out[k - lo] = v
        total += v
        e_prev = e
    return total


@nb.njit(cache=True)
def _gaussian_band(x, y, sigma_x, sigma_y, weight, image, roiks, max_hw, r0, r1):
    ny, nx = image.shape
    kx = np.empty(2 * max_hw + 1, np.float32)
    ky = np.empty(2 * max_hw + 1, np.float32)
    c = 0
    for i in range(x.size):
        fx, fy = x[i], y[i]
        flx, fly = np.floor(fx), np.floor(fy)
        ix, iy = int(flx), int(fly)
        sx, sy = sigma_x[i], sigma_y[i]
        hx = min(max_hw, max(0, int(sx * roiks + f32(1.0)))) if sx > f32(0.01) else 0
        hy = min(max_hw, max(0, int(sy * roiks + f32(1.0)))) if sy > f32(0.01) else 0
        x_lo, x_hi = max(0, ix - hx), min(nx - 1, ix + hx)
        y_lo, y_hi = max(r0, max(0, iy - hy)), min(r1 - 1, min(ny - 1, iy + hy))
        if iy >= r0 and iy < r1 and ix >= 0 and ix < nx:
            c += 1
        if x_lo > x_hi or y_lo > y_hi:
            continue
        w = weight[i]
        if hx > 0:
            w = w / _kernel_1d(kx, hx, (fx - flx) - f32(0.5), sx, x_lo - (ix - hx))
        if hy > 0:
            w = w / _kernel_1d(ky, hy, (fy - fly) - f32(0.5), sy, y_lo - (iy - hy))
        for r in range(y_lo, y_hi + 1):
            wr = w * ky[r - y_lo] if hy > 0 else w
            for col in range(x_lo, x_hi + 1):
                image[r, col] += wr * kx[col - x_lo] if hx > 0 else wr
    return c


@nb.njit(parallel=True, cache=True)
def _numba_gaussians(x, y, sigma_x, sigma_y, weight, nx, ny, roiks, max_hw, bands):
    image = np.zeros((ny, nx), np.float32)
    rows = (ny + bands - 1) // bands
    counts = np.zeros(bands, np.int64)
    for b in nb.prange(bands):
        counts[b] = _gaussian_band(
            x, y, sigma_x, sigma_y, weight, image, roiks, max_hw, b * rows, min(ny, b * rows + rows)
        )
    return image, counts.sum()


def numba_gaussians(x, y, sigma_x, sigma_y, weight, nx, ny, roiks=2.7, max_halfwidth=512, n_threads=1):
    nb.set_num_threads(n_threads)
    return _numba_gaussians(x, y, sigma_x, sigma_y, weight, nx, ny, f32(roiks), max_halfwidth, n_threads)


def fast_histogram_points(x, y, weight, color, nx, ny):
    from fast_histogram import histogram2d

    w = np.broadcast_to(weight, x.shape) if weight.size == 1 else weight
    rng = [[0, ny], [0, nx]]
    image = histogram2d(y, x, bins=(ny, nx), range=rng, weights=w)
    if not color.size:
        return image, None
    cimage = np.stack([histogram2d(y, x, bins=(ny, nx), range=rng, weights=w * color[:, k]) for k in range(3)], axis=-1)
    return image, cimage


def bincount_points(x, y, weight, nx, ny):
    ix, iy = np.floor(x), np.floor(y)
    inside = (ix >= 0) & (ix < nx) & (iy >= 0) & (iy < ny)
    flat = iy[inside].astype(np.int64) * nx + ix[inside].astype(np.int64)
    w = np.broadcast_to(weight, x.shape)[inside] if weight.size == 1 else weight[inside]
    return np.bincount(flat, w, nx * ny).reshape(ny, nx)


# --- the memory-traffic floor ------------------------------------------------


@nb.njit(parallel=True, fastmath=True, cache=True)
def _read_all(a):
    total = 0.0
    for i in nb.prange(a.size):
        total += a[i]
    return total


@nb.njit(parallel=True, cache=True)
def _write_all(out, value):
    for i in nb.prange(out.size):
        out[i] = value


def memory_floor(inputs, output_shapes, n_threads=1):
    """What no renderer can beat: read every input once and write every output
    once (into new zeroed arrays, as the renderer gets them), nothing else."""
    nb.set_num_threads(n_threads)
    total = sum(_read_all(np.ravel(a)) for a in inputs)
    outputs = [np.zeros(shape, f32) for shape in output_shapes]
    for out in outputs:
        _write_all(out.ravel(), f32(total))
    return outputs


@nb.njit(parallel=True, cache=True)
def _pair_reads(coords, times, idx_i, idx_j, slots):
    n_pairs = idx_i.size
    chunk = (n_pairs + slots - 1) // slots
    sums = np.zeros(slots)
    for k in nb.prange(slots):
        total = 0.0
        for p in range(k * chunk, min(n_pairs, k * chunk + chunk)):
            i, j = idx_i[p], idx_j[p]
            total += (coords[i, 0] + coords[i, 1] + coords[i, 2]) + (coords[j, 0] + coords[j, 1] + coords[j, 2])
            total += times[i] + times[j]
        sums[k] = total
    return sums.sum()


def pair_floor(coords, times, idx_i, idx_j, n_threads=1):
    """What no pair kernel can beat: read every pair's indices and its two
    localizations (coordinates and time) once, in pair order, nothing else."""
    nb.set_num_threads(n_threads)
    return _pair_reads(coords, times, idx_i, idx_j, n_threads)
