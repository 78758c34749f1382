"""Independent reference for _render.render, written from the definitions.

Every value is a NumPy float32 scalar, so each operation rounds to single
precision as the module does; erff comes from the platform's maths library
through ctypes. One band, plain loops: small inputs only.
"""

import ctypes
import ctypes.util
import math

import numpy as np

f32 = np.float32
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.erff.restype = ctypes.c_float
_libm.erff.argtypes = [ctypes.c_float]


def erff(v):
    return f32(_libm.erff(float(v)))


def half_width(s, roiks, max_halfwidth):
    if not s > f32(0.01):
        return 0
    t = s * f32(roiks) + f32(1.0)
    h = int(t) if math.isfinite(t) and -(2.0**31) <= t < 2.0**31 else -1
    return min(max_halfwidth, max(0, h))


def integrated_gaussian_1d(h, d, s):
    a = f32(1.0) / (s * f32(1.4142135))
    e_prev = erff((f32(-h) - f32(0.5) - d) * a)
    out, total = [], f32(0.0)
    for k in range(2 * h + 1):
        e = erff((f32(k - h) + f32(0.5) - d) * a)
        v = (e - e_prev) * f32(0.5)
        out.append(v)
        total = total + v
        e_prev = e
    return out, total


def render(
    x, y, sigma_x, sigma_y, weight, color, x0, y0, pixelsize, nx, ny, gaussian, roiks=f32(2.7), max_halfwidth=512
):
    x, y, sigma_x, sigma_y, weight, color = (
        np.asarray(a, dtype=np.float32).ravel() for a in (x, y, sigma_x, sigma_y, weight, color)
    )
    n = x.size
    color = color.reshape(-1, 3) if color.size else None
    image = np.zeros((ny, nx), np.float32)
    color_image = np.zeros((ny, nx, 3), np.float32) if color is not None else None
    x0, y0, inv = f32(x0), f32(y0), f32(1.0) / f32(pixelsize)
    ws = 0 if weight.size == 1 else 1
    ss = 0 if sigma_x.size == 1 else 1
    count = 0

    def deposit(r, c, v, i):
        image[r, c] += v
        if color is not None:
            for k in range(3):
                color_image[r, c, k] += v * color[i, k]

    for i in range(n):
        fx, fy = (x[i] - x0) * inv, (y[i] - y0) * inv
        if not (math.isfinite(fx) and math.isfinite(fy)):
            continue
        flx, fly = np.floor(fx), np.floor(fy)
        ix, iy = int(flx), int(fly)
        inside = 0 <= ix < nx and 0 <= iy < ny
        count += inside
        w = weight[i * ws]
        if not gaussian:
            if inside:
                deposit(iy, ix, w, i)
            continue
        sx, sy = inv * sigma_x[i * ss], inv * sigma_y[i * ss]
        hx, hy = half_width(sx, roiks, max_halfwidth), half_width(sy, roiks, max_halfwidth)
        cols = range(max(0, ix - hx), min(nx - 1, ix + hx) + 1)
        rows = range(max(0, iy - hy), min(ny - 1, iy + hy) + 1)
        if not cols or not rows:
            continue
        if hx > 0:
            kx, total = integrated_gaussian_1d(hx, (fx - flx) - f32(0.5), sx)
            w = w / total
        if hy > 0:
            ky, total = integrated_gaussian_1d(hy, (fy - fly) - f32(0.5), sy)
            w = w / total
        for r in rows:
            wr = w * ky[r - iy + hy] if hy > 0 else w
            for c in cols:
                deposit(r, c, wr * kx[c - ix + hx] if hx > 0 else wr, i)
    return image, color_image, count
