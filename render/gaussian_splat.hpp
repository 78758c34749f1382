// Each localization as a Gaussian of its own widths, integrated exactly over
// the pixels of a window around its pixel and rescaled to carry its weight.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../common/worker_threads.hpp"
#include "../vector/dispatch.hpp"
#include "render_call.hpp"

namespace nimbra::render {

// Window half-width in pixels for a width s in pixels. The clamp at 0 comes
// before the cap, so a negative cap gives a negative (empty) window.
inline std::int32_t half_width(float s, float roiks, std::int32_t max_halfwidth) {
    if (!std::isgreater(s, 0.01f)) return 0;  // NaN too, without raising a flag
    const float t = s * roiks + 1.0f;
    // Truncation toward zero; a t that is not finite or does not fit counts as negative.
    std::int32_t h =
        std::isgreaterequal(t, -two_pow_31) && std::isless(t, two_pow_31) ? static_cast<std::int32_t>(t) : -1;
    h = std::max<std::int32_t>(0, h);
    return std::min(max_halfwidth, h);
}

// The longest stretch of one axis's kernel that a window clipped to `extent`
// pixels can need.
inline std::int64_t kernel_capacity(std::int32_t max_halfwidth, std::int64_t extent) {
    const std::int64_t window = 2 * std::int64_t{std::max(max_halfwidth, 0)} + 1;
    return std::min(window, extent);
}

// Integrates a unit-mass Gaussian of width s over the 2h + 1 pixels at offsets
// -h .. h from the localization's pixel (d: offset of the localization from
// that pixel's centre) and returns the mass of the whole window. Neighbouring
// pixels share one erf. Only pixels k_lo .. k_hi (0 <= k_lo <= k_hi <= 2h)
// are stored, into out[0 ..], so the scratch never outgrows the image even
// when the window does; the sum still covers every pixel, in order. A window
// of billions of pixels takes seconds, so it stops early when asked to
// (the caller then finds the token stopped).
inline float integrated_gaussian_1d(float *out, std::int64_t h, float d, float s, std::int64_t k_lo, std::int64_t k_hi,
                                    stop_token &token) noexcept {
    const float a = 1.0f / (s * 1.4142135f);  // 1 / (s sqrt 2), the product rounded first
    // The window's 2h + 2 pixel edges, a chunk at a time so that their erf
    // can be taken together: edge 0 at ((-h) - 0.5 - d) a, edge k + 1 at
    // ((k - h) + 0.5 - d) a.
    constexpr int chunk = 256;  // a multiple of every erf_block_width()
    float arg[chunk], e[chunk];
    const int width = nimbra::vector::erf_block_width();
    float e_prev = 0.0f;
    float sum = 0.0f;
    const std::int64_t edges = 2 * h + 2;
    for (std::int64_t base = 0; base < edges; base += chunk) {
        if (base != 0 && token.requested()) break;
        const int m = static_cast<int>(std::min<std::int64_t>(chunk, edges - base));
        for (int j = 0; j < m; ++j) {
            const std::int64_t edge = base + j;
            arg[j] =
                edge == 0 ? (static_cast<float>(-h) - 0.5f - d) * a : (static_cast<float>(edge - 1 - h) + 0.5f - d) * a;
        }
        // whole vectors: the spare inputs are set to 0 and their erf unused
        const int whole = (m + width - 1) / width * width;
        for (int j = m; j < whole; ++j) arg[j] = 0.0f;
        nimbra::vector::erf_block(arg, e, whole);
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

// One row of a window: weight[j] += wr * kx[j] over the row's pixels, in a
// plain loop the compiler turns into vector code (each pixel still gets one
// product rounded to single precision and one addition).
inline void deposit_kernel_row(float *__restrict row, const float *__restrict kx, std::int64_t width, float wr) {
    for (std::int64_t j = 0; j < width; ++j) row[j] += wr * kx[j];
}

inline void deposit_kernel_color_row(float *__restrict crow, const float *__restrict kx, std::int64_t width, float wr,
                                     const float *__restrict c) {
    for (std::int64_t j = 0; j < width; ++j) {
        const float val = wr * kx[j];
        for (int k = 0; k < 3; ++k) crow[3 * j + k] += val * c[k];
    }
}

// Per-thread kernel scratch, allocated before any worker starts and long
// enough for the largest clipped window (kernel_capacity).
struct kernel_scratch {
    float *kx;
    float *ky;
};

// Adds the part of every localization's window that lies in rows
// [row0, row1) and adds to `count` the number of localizations that have their
// own pixel in the image and in these rows. Window bounds are 64-bit:
// half-widths up to the 32-bit limit must not wrap.
inline status splat_gaussians(const localization_view &v, const render_target &t, float roiks,
                              std::int32_t max_halfwidth, std::int32_t row0, std::int32_t row1,
                              const kernel_scratch &scratch, stop_token &token, std::int64_t &count) noexcept {
    const std::int64_t nx = t.nx;
    const std::int64_t ny = t.ny;
    float *const kx = scratch.kx;
    float *const ky = scratch.ky;
    counter counted{count};
    for (std::int64_t i = 0; i < v.n; ++i) {
        if ((i & 15) == 0 && token.requested()) return status::interrupted;
        const grid_point g = to_grid(v, t, i);
        if (!g.finite) continue;
        const float flx = std::floor(g.fx);
        const float fly = std::floor(g.fy);
        // A window reaches at most 2^31 pixels from its centre, so a centre
        // this far out can touch no image.
        if (std::fabs(flx) > 0x1p62f || std::fabs(fly) > 0x1p62f) continue;
        const auto ix = static_cast<std::int64_t>(flx);
        const auto iy = static_cast<std::int64_t>(fly);

        const float sx = t.inv_pixelsize * v.sigma_x[i * v.sigma_stride];
        const float sy = t.inv_pixelsize * v.sigma_y[i * v.sigma_stride];
        const std::int64_t hx = half_width(sx, roiks, max_halfwidth);
        const std::int64_t hy = half_width(sy, roiks, max_halfwidth);

        const std::int64_t x_lo = std::max<std::int64_t>(0, ix - hx);
        const std::int64_t x_hi = std::min(nx - 1, ix + hx);
        const std::int64_t y_lo = std::max<std::int64_t>(row0, std::max<std::int64_t>(0, iy - hy));
        const std::int64_t y_hi = std::min<std::int64_t>(row1 - 1, std::min(ny - 1, iy + hy));

        // Counted by its own pixel only, even when its window reaches the image.
        if (row0 <= iy && iy < row1 && iy < ny && 0 <= ix && ix < nx) ++counted.value;
        if (x_lo > x_hi || y_lo > y_hi) continue;

        float w = v.weight[i * v.weight_stride];
        // Divide by each axis's window mass in turn, x first, so that the
        // truncated window carries the full weight.
        if (hx > 0) {
            const float dx = (g.fx - flx) - 0.5f;
            const std::int64_t first = ix - hx;
            w = w / integrated_gaussian_1d(kx, hx, dx, sx, x_lo - first, x_hi - first, token);
        }
        if (hy > 0) {
            const float dy = (g.fy - fly) - 0.5f;
            const std::int64_t first = iy - hy;
            w = w / integrated_gaussian_1d(ky, hy, dy, sy, y_lo - first, y_hi - first, token);
        }
        if (token.stopped()) return status::interrupted;

        // Separable deposit: one product per row for y, one per pixel for x.
        const std::int64_t width = x_hi - x_lo + 1;
        const float *c = t.color != nullptr ? v.color + 3 * i : nullptr;
        // a window may cover a whole large image: then ask row by row
        const bool large = (y_hi - y_lo + 1) * width > (std::int64_t{1} << 20);
        for (std::int64_t r = y_lo; r <= y_hi; ++r) {
            if (large && token.requested()) return status::interrupted;
            const float wr = hy > 0 ? w * ky[r - y_lo] : w;
            float *row = t.weight + r * nx + x_lo;
            if (hx > 0) {
                deposit_kernel_row(row, kx, width, wr);
                if (c != nullptr) deposit_kernel_color_row(t.color + 3 * (r * nx + x_lo), kx, width, wr, c);
            } else {
                row[0] += wr;  // a window one pixel wide
                if (c != nullptr)
                    for (int k = 0; k < 3; ++k) t.color[3 * (r * nx + x_lo) + k] += wr * c[k];
            }
        }
    }
    return status::ok;
}

}  // namespace nimbra::render
