"""Independent reference for the drift functions, written from the definitions.

Plain Python floats are IEEE doubles and `math.exp` is the platform's `exp`, so
with the same order of operations these results match the module bit for bit.
Small inputs only: every pair is a Python loop iteration.
"""

import math
import os

import numpy as np


def slot_count(n_threads, n_pairs):
    k = n_threads if n_threads >= 1 else max(1, os.cpu_count() or 1)
    if n_pairs > 0 and k > n_pairs:
        k = n_pairs
    return max(1, k)


def chunks(n_pairs, k):
    """(slot, first, end) for every range the executor hands out."""
    if k == 1 or n_pairs <= 1:
        return [(0, 0, n_pairs)]
    size = -(-n_pairs // k)
    return [(s, s * size, min(n_pairs, s * size + size)) for s in range(k) if s * size < n_pairs]


def _constants(sigma, sigma_factor):
    # NumPy scalars, so that a zero width gives infinities as in C, not an error
    with np.errstate(all="ignore"):
        s = np.float64(sigma) * np.float64(sigma_factor)
        return float(s), float(np.float64(1.0) / ((s + s) * (s + s))), float(np.float64(1.0) / s)


def _rows(coords, times, idx_i, idx_j, mu):
    coords = [[float(v) for v in row] for row in np.asarray(coords)]
    mu = [[float(v) for v in row] for row in np.asarray(mu, dtype=np.float64)]
    return coords, [int(t) for t in times], [int(i) for i in idx_i], [int(j) for j in idx_j], mu


def cost_and_gradient(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, cutoff_sigmas=0.0, n_threads=1):
    coords, times, idx_i, idx_j, mu = _rows(coords, times, idx_i, idx_j, mu)
    s, a, b = _constants(sigma, sigma_factor)
    cutoff_on = cutoff_sigmas > 0.0
    r2 = (s * cutoff_sigmas) * (s * cutoff_sigmas) if cutoff_on else 0.0
    n_seg = len(mu)
    k = slot_count(n_threads, len(idx_i))
    grads = [[[0.0] * 3 for _ in range(n_seg)] for _ in range(k)]
    costs = [0.0] * k
    for slot, first, end in chunks(len(idx_i), k):
        grad, total = grads[slot], 0.0
        for p in range(first, end):
            i, j = idx_i[p], idx_j[p]
            ti, tj = times[i], times[j]
            d = [(coords[i][c] - mu[ti][c]) - (coords[j][c] - mu[tj][c]) for c in range(3)]
            q = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
            if cutoff_on and q > r2:
                continue
            t = math.exp((-q) * a) * b
            total = total + t
            g = -((t + t) * a)
            for c in range(3):
                grad[tj][c] = g * d[c] + grad[tj][c]
                grad[ti][c] = grad[ti][c] - g * d[c]
        costs[slot] = total
    cost, gradient = 0.0, [[0.0] * 3 for _ in range(n_seg)]
    for slot in range(k):
        for t in range(n_seg):
            for c in range(3):
                gradient[t][c] = grads[slot][t][c] + gradient[t][c]
        cost = cost + costs[slot]
    return cost, np.array(gradient, dtype=np.float64).reshape(n_seg, 3)


def overlap_per_segment(coords, times, idx_i, idx_j, mu, sigma, sigma_factor, n_threads=1):
    coords, times, idx_i, idx_j, mu = _rows(coords, times, idx_i, idx_j, mu)
    s, a, b = _constants(sigma, sigma_factor)
    n_seg = len(mu)
    k = slot_count(n_threads, len(idx_i))
    slots = [[[0.0] * n_seg for _ in range(3)] for _ in range(k)]
    for slot, first, end in chunks(len(idx_i), k):
        obs, null, cnt = slots[slot]
        for p in range(first, end):
            i, j = idx_i[p], idx_j[p]
            ti, tj = times[i], times[j]
            if ti == tj:
                continue
            d = [coords[i][c] - coords[j][c] for c in range(3)]
            e = [d[c] - (mu[ti][c] - mu[tj][c]) for c in range(3)]
            o = math.exp(-((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]) * a) * b
            u = math.exp(-((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) * a) * b
            for seg in (ti, tj):
                obs[seg] += o
                null[seg] += u
                cnt[seg] += 1.0
    out = [[0.0] * n_seg for _ in range(3)]
    for slot in range(k):
        for r in range(3):
            for t in range(n_seg):
                out[r][t] += slots[slot][r][t]
    return tuple(np.array(v, dtype=np.float64) for v in out)
