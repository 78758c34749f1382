// Each localization as a Gaussian of its own widths, integrated exactly over
// the pixels of a window around its pixel and rescaled to carry its weight.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render_call.hpp"
#include "vector_erf.hpp"

namespace nimbra::render {

// Window half-width in pixels for a width s in pixels. The clamp at 0 comes
// before the cap, so a negative cap gives a negative (empty) window.
inline std::int32_t half_width(float s, float roiks, std::int32_t max_halfwidth) {
    if (!(s > 0.01f)) return 0;
    const float t = s * roiks + 1.0f;
    // Truncation toward zero; a t that is not finite or does not fit counts as negative.
    std::int32_t h = (t >= -2147483648.0f && t < 2147483648.0f) ? static_cast<std::int32_t>(t) : -1;
    h = std::max<std::int32_t>(0, h);
    return std::min(max_halfwidth, h);
}

// Integrates a unit-mass Gaussian of width s over the 2h + 1 pixels at offsets
// -h .. h from the localization's pixel (d: offset of the localization from
// that pixel's centre) and returns the mass of the whole window. Neighbouring
// pixels share one erf. Only pixels k_lo .. k_hi (0 <= k_lo <= k_hi <= 2h)
// are stored, into out[0 ..], so the scratch never outgrows the image even
// when the window does; the sum still covers every pixel, in order.
inline float integrated_gaussian_1d(float *out, std::int64_t h, float d, float s,
                                    std::int64_t k_lo, std::int64_t k_hi) {
    const float a = 1.0f / (s * 1.4142135f);
    // The window's 2h + 2 pixel edges, a chunk at a time so that their erf
    // can be taken together: edge 0 at ((-h) - 0.5 - d) a, edge k + 1 at
    // ((k - h) + 0.5 - d) a.
    constexpr int chunk = 256;  // a multiple of 8, as erf_block wants
    float arg[chunk], e[chunk];
    float e_prev = 0.0f;
    float sum = 0.0f;
    const std::int64_t edges = 2 * h + 2;
    for (std::int64_t base = 0; base < edges; base += chunk) {
        const int m = static_cast<int>(std::min<std::int64_t>(chunk, edges - base));
        for (int j = 0; j < m; ++j) {
            const std::int64_t edge = base + j;
            arg[j] = edge == 0 ? (static_cast<float>(-h) - 0.5f - d) * a
                               : (static_cast<float>(edge - 1 - h) + 0.5f - d) * a;
        }
        erf_block(arg, e, m);
        for (int j = 0; j < m; ++j) {
            const std::int64_t k = base + j - 1;  // the pixel this edge closes
            if (k >= 0) {
                const float v = (e[j] - e_prev) * 0.5f;
                sum = sum + v;
                if (k >= k_lo && k <= k_hi) out[k - k_lo] = v;
            }
            e_prev = e[j];
        }
    }
    return sum;
}

// row[j] += wr * kx[j] (or += wr when the window is one pixel wide), in
// plain loops the compiler turns into vector code: each pixel still gets one
// product rounded to single precision and one addition.
inline void deposit_row(float *__restrict row, const float *__restrict kx, std::int64_t width, float wr,
                        bool kernel) {
    if (kernel)
        for (std::int64_t j = 0; j < width; ++j) row[j] += wr * kx[j];
    else
        row[0] += wr;
}

inline void deposit_color_row(float *__restrict crow, const float *__restrict kx, std::int64_t width, float wr,
                              bool kernel, const float *__restrict c) {
    for (std::int64_t j = 0; j < width; ++j) {
        const float val = kernel ? wr * kx[j] : wr;
        for (int k = 0; k < 3; ++k) crow[3 * j + k] += val * c[k];
    }
}

// Adds the part of every localization's window that lies in rows
// [row0, row1) and returns how many localizations have their own pixel in the
// image and in these rows. Window bounds are 64-bit: half-widths up to the
// 32-bit limit must not wrap.
inline std::int64_t splat_gaussians(const localization_view &v, const render_target &t, float roiks,
                                    std::int32_t max_halfwidth, std::int32_t row0, std::int32_t row1) {
    std::vector<float> kx, ky;  // grown to the largest clipped window met, then reused
    std::int64_t count = 0;
    const std::int64_t nx = t.nx;
    const std::int64_t ny = t.ny;
    for (std::int64_t i = 0; i < v.n; ++i) {
        const grid_point g = to_grid(v, t, i);
        if (!g.finite) continue;
        const float flx = std::floor(g.fx);
        const float fly = std::floor(g.fy);
        // A window reaches at most 2^31 pixels from its centre, so a centre
        // this far out can touch no image.
        if (std::fabs(flx) > 0x1p62f || std::fabs(fly) > 0x1p62f) continue;
        const std::int64_t ix = static_cast<std::int64_t>(flx);
        const std::int64_t iy = static_cast<std::int64_t>(fly);

        const float sx = t.inv_pixelsize * v.sigma_x[i * v.sigma_stride];
        const float sy = t.inv_pixelsize * v.sigma_y[i * v.sigma_stride];
        const std::int64_t hx = half_width(sx, roiks, max_halfwidth);
        const std::int64_t hy = half_width(sy, roiks, max_halfwidth);

        const std::int64_t x_lo = std::max<std::int64_t>(0, ix - hx);
        const std::int64_t x_hi = std::min(nx - 1, ix + hx);
        const std::int64_t y_lo = std::max<std::int64_t>(row0, std::max<std::int64_t>(0, iy - hy));
        const std::int64_t y_hi = std::min<std::int64_t>(row1 - 1, std::min(ny - 1, iy + hy));

        // Counted by its own pixel only, even when its window reaches the image.
        if (row0 <= iy && iy < row1 && iy < ny && 0 <= ix && ix < nx) ++count;
        if (x_lo > x_hi || y_lo > y_hi) continue;

        float w = v.weight[i * v.weight_stride];
        // Divide by each axis's window mass in turn, x first, so that the
        // truncated window carries the full weight.
        if (hx > 0) {
            kx.resize(static_cast<std::size_t>(x_hi - x_lo + 1));
            const float dx = (g.fx - flx) - 0.5f;
            const std::int64_t first = ix - hx;
            w = w / integrated_gaussian_1d(kx.data(), hx, dx, sx, x_lo - first, x_hi - first);
        }
        if (hy > 0) {
            ky.resize(static_cast<std::size_t>(y_hi - y_lo + 1));
            const float dy = (g.fy - fly) - 0.5f;
            const std::int64_t first = iy - hy;
            w = w / integrated_gaussian_1d(ky.data(), hy, dy, sy, y_lo - first, y_hi - first);
        }

        // Separable deposit: one product per row for y, one per pixel for x.
        const std::int64_t width = x_hi - x_lo + 1;
        for (std::int64_t r = y_lo; r <= y_hi; ++r) {
            const float wr = hy > 0 ? w * ky[r - y_lo] : w;
            deposit_row(t.weight + r * nx + x_lo, kx.data(), width, wr, hx > 0);
            if (t.color != nullptr)
                deposit_color_row(t.color + 3 * (r * nx + x_lo), kx.data(), width, wr, hx > 0, v.color + 3 * i);
        }
    }
    return count;
}

}  // namespace nimbra::render
