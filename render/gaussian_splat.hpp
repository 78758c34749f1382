// Each localization as a Gaussian of its own widths, integrated exactly over
// the pixels of a window around its pixel and rescaled to carry its weight.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "../common/worker_threads.hpp"
#include "../vector/maths.hpp"
#include "band_test.hpp"
#include "inputs.hpp"
#include "window_rows.hpp"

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

// The most of one axis's kernel a thread holds at once: the kernel of a
// window wider than this is worked out and added a stretch at a time, so
// that the scratch grows neither with the image nor with the threads times
// the widest window.
inline constexpr std::int64_t kernel_stretch = std::int64_t{1} << 14;

// The scratch one axis's kernel needs: the longest stretch of it that a
// window clipped to `extent` pixels can need, at most kernel_stretch.
inline std::int64_t kernel_capacity(std::int32_t max_halfwidth, std::int64_t extent) {
    const std::int64_t window = 2 * std::int64_t{std::max(max_halfwidth, 0)} + 1;
    return std::min({window, extent, kernel_stretch});
}

// A window's 2h + 2 pixel edges as erf arguments: edge 0 at
// ((-h) - 0.5 - d) a, edge k + 1 at ((k - h) + 0.5 - d) a, for edges
// [base, base + m), with a = 1 / (s sqrt 2), the product rounded first.
inline void edge_arguments(float *arg, std::int64_t h, float d, float a, std::int64_t base, int m) noexcept {
    int j = 0;
    if (base == 0 && m > 0) arg[j++] = (static_cast<float>(-h) - 0.5f - d) * a;
    for (; j < m; ++j) arg[j] = (static_cast<float>(base + j - 1 - h) + 0.5f - d) * a;
}

inline float edge_scale(float s) { return 1.0f / (s * 1.4142135f); }

// Pixel masses from the erf of consecutive edges [base, base + m): pixel k
// lies between edges k and k + 1 and gets (e[k + 1] - e[k]) / 2; neighbouring
// pixels share one erf. Adds every mass to `sum`, in order, and stores those
// of pixels k_lo .. k_hi into out[0 ..]. `e_prev` carries the last edge's
// erf from one stretch of edges to the next.
inline void pixel_masses(const float *e, std::int64_t base, int m, std::int64_t k_lo, std::int64_t k_hi, float *out,
                         float &e_prev, float &sum) noexcept {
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

// e[k] = erf(arg[k]) for k < m, taken over whole vectors: the spare inputs
// up to the next multiple of erf_block_width() are set to 0 and their erf
// left unused, so both arrays need room for them.
inline void erf_whole_vectors(float *arg, float *e, int m) noexcept {
    const int width = nimbra::vector::erf_block_width();
    const int whole = (m + width - 1) / width * width;
    for (int j = m; j < whole; ++j) arg[j] = 0.0f;
    if (whole > 0) nimbra::vector::erf_block(arg, e, whole);
}

// The pixel masses that the erf of a window's edges [first, end) give
// (pixel k lies between edges k and k + 1), those of pixels k_lo .. k_hi
// stored into out[0 ..]; returns their sum, in order, over the pixels the
// edges close after the first. Stops early when asked to (the caller then
// finds the token stopped).
inline float edge_pass(float *out, std::int64_t h, float d, float s, std::int64_t first, std::int64_t end,
                       std::int64_t k_lo, std::int64_t k_hi, stop_token &token) noexcept {
    const float a = edge_scale(s);
    constexpr int chunk = 256;  // a multiple of every erf_block_width()
    float arg[chunk], e[chunk];
    float e_prev = 0.0f;
    float sum = 0.0f;
    for (std::int64_t base = first; base < end; base += chunk) {
        if (base != first && token.requested()) break;
        const int m = static_cast<int>(std::min<std::int64_t>(chunk, end - base));
        edge_arguments(arg, h, d, a, base, m);
        erf_whole_vectors(arg, e, m);
        pixel_masses(e, base, m, k_lo, k_hi, out, e_prev, sum);
    }
    return sum;
}

// Integrates a unit-mass Gaussian of width s over the 2h + 1 pixels at offsets
// -h .. h from the localization's pixel (d: offset of the localization from
// that pixel's centre) and returns the mass of the whole window. Only pixels
// k_lo .. k_hi (0 <= k_lo <= k_hi <= 2h) are stored, into out[0 ..], so the
// scratch never outgrows the image even when the window does; the sum still
// covers every pixel, in order. A window of billions of pixels takes
// seconds, so it stops early when asked to.
inline float integrated_gaussian_1d(float *out, std::int64_t h, float d, float s, std::int64_t k_lo, std::int64_t k_hi,
                                    stop_token &token) noexcept {
    return edge_pass(out, h, d, s, 0, 2 * h + 2, k_lo, k_hi, token);
}

// The kernel values of a window's pixels k_from .. k_to (0 <= k_from <=
// k_to <= 2h) into out[0 ..], from the erf of their own edges: the values
// integrated_gaussian_1d stores, without the rest of the window (edge
// k_from opens pixel k_from; the one it closes is not stored).
inline void gaussian_stretch(float *out, std::int64_t h, float d, float s, std::int64_t k_from, std::int64_t k_to,
                             stop_token &token) noexcept {
    edge_pass(out, h, d, s, k_from, k_to + 2, k_from, k_to, token);
}

// One row of a window: weight[j] += wr * kx[j] over the row's pixels, in a
// plain loop the compiler turns into vector code (each pixel still gets one
// product rounded to single precision and one addition).
inline void deposit_kernel_row(float *NIMBRA_RESTRICT row, const float *NIMBRA_RESTRICT kx, std::int64_t width,
                               float wr) {
    for (std::int64_t j = 0; j < width; ++j) row[j] += wr * kx[j];
}

inline void deposit_kernel_color_row(float *NIMBRA_RESTRICT crow, const float *NIMBRA_RESTRICT kx, std::int64_t width,
                                     float wr, const float *NIMBRA_RESTRICT c) {
    for (std::int64_t j = 0; j < width; ++j) {
        const float val = wr * kx[j];
        for (int k = 0; k < 3; ++k) crow[3 * j + k] += val * c[k];
    }
}

// Per-thread kernel scratch, allocated before any worker starts: as long as
// the largest clipped window the call's widths give (kernel_capacity of
// widest_half_width), up to kernel_stretch.
struct kernel_scratch {
    float *kx;
    float *ky;
    std::int64_t kx_capacity, ky_capacity;
    // The thread's work: pixel edges whose erf it takes plus pixels it
    // writes, a count of what the cut into bands costs.
    std::int64_t *work;
};

// The largest window half-width that any localization's widths give (at
// most max_halfwidth, at least 0), worked out as place_window does: the
// scratch is sized by the data, not by a cap the caller may set to 2^31.
inline std::int32_t widest_half_width(const localization_view &v, const render_target &t, float roiks,
                                      std::int32_t max_halfwidth) noexcept {
    std::int32_t widest = 0;
    const std::int64_t count = v.sigma_stride == 0 ? std::min<std::int64_t>(v.n, 1) : v.n;
    for (std::int64_t i = 0; i < count && widest < max_halfwidth; ++i) {
        widest = std::max(widest, half_width(t.inv_pixelsize * v.sigma_x[i * v.sigma_stride], roiks, max_halfwidth));
        widest = std::max(widest, half_width(t.inv_pixelsize * v.sigma_y[i * v.sigma_stride], roiks, max_halfwidth));
    }
    return widest;
}

// Where one localization's window lies, worked out before its kernels.
struct window {
    std::int64_t ix, iy, hx, hy;
    std::int64_t x_lo, x_hi, y_lo, y_hi;  // clipped to the image and the band
    float dx, dy, sx, sy;
    std::int64_t i;
    int arg_x, arg_y;  // where its edges' erf arguments start, or -1: the window takes them itself
};

// The mass of one axis of a window (half-width h, offset d, width s), its
// kernel values k_lo .. k_hi stored into out: from the group's erf when the
// window's edges were taken there (from e[at]), else on its own.
inline float axis_mass(const float *e, int at, std::int64_t h, float d, float s, std::int64_t k_lo, std::int64_t k_hi,
                       float *out, std::int64_t &work, stop_token &token) noexcept {
    if (at < 0) {
        work += 2 * h + 2;
        return integrated_gaussian_1d(out, h, d, s, k_lo, k_hi, token);
    }
    float e_prev = 0.0f, mass = 0.0f;
    pixel_masses(e + at, 0, static_cast<int>(2 * h + 2), k_lo, k_hi, out, e_prev, mass);
    return mass;
}

// The mass of a window's 2h + 1 pixels from the erf of its edges, summed as
// pixel_masses sums it.
inline float edge_mass(const float *e, std::int64_t h) noexcept {
    float mass = 0.0f;
    for (std::int64_t k = 1; k < 2 * h + 2; ++k) mass = mass + (e[k] - e[k - 1]) * 0.5f;
    return mass;
}

// Separable deposit of a block of a window's rows in the band, rows ya .. yb
// and columns xa .. xb: one product per row for y, one per pixel for x; kx
// and ky hold the block's kernel values from its first column and row.
inline status deposit_block(const render_target &t, const localization_view &v, const window &w, float weight,
                            const float *kx, const float *ky, std::int64_t xa, std::int64_t xb, std::int64_t ya,
                            std::int64_t yb, stop_token &token) noexcept {
    const std::int64_t nx = t.nx;
    const std::int64_t width = xb - xa + 1;
    const float *c = t.color != nullptr ? v.color + 3 * w.i : nullptr;
    // a window may cover a whole large image: then ask row by row
    const bool large = (yb - ya + 1) * width > (std::int64_t{1} << 20);
    for (std::int64_t r = ya; r <= yb; ++r) {
        if (large && token.requested()) return status::interrupted;
        const float wr = w.hy > 0 ? weight * ky[r - ya] : weight;
        float *row = t.weight + r * nx + xa;
        if (w.hx > 0) {
            deposit_kernel_row(row, kx, width, wr);
            if (c != nullptr) deposit_kernel_color_row(t.color + 3 * (r * nx + xa), kx, width, wr, c);
        } else {
            row[0] += wr;  // a window one pixel wide
            if (c != nullptr)
                for (int k = 0; k < 3; ++k) t.color[3 * (r * nx + xa) + k] += wr * c[k];
        }
    }
    return status::ok;
}

// A window's part in the band. An axis whose clipped kernel fits the scratch
// is there already (`x_held`, `y_held`); a longer one is worked out a
// stretch at a time, block by block. Every pixel still gets one
// contribution, of the same bits.
inline status deposit_window(const render_target &t, const localization_view &v, const window &w, float weight,
                             const kernel_scratch &scratch, bool x_held, bool y_held, stop_token &token) noexcept {
    const std::int64_t x_step = x_held ? w.x_hi - w.x_lo + 1 : scratch.kx_capacity;
    const std::int64_t y_step = y_held ? w.y_hi - w.y_lo + 1 : scratch.ky_capacity;
    const std::int64_t x_first = w.ix - w.hx, y_first = w.iy - w.hy;  // pixel 0 of each kernel
    for (std::int64_t ya = w.y_lo; ya <= w.y_hi; ya += y_step) {
        const std::int64_t yb = std::min(w.y_hi, ya + y_step - 1);
        if (!y_held) {
            gaussian_stretch(scratch.ky, w.hy, w.dy, w.sy, ya - y_first, yb - y_first, token);
            *scratch.work += yb - ya + 2;
        }
        for (std::int64_t xa = w.x_lo; xa <= w.x_hi; xa += x_step) {
            const std::int64_t xb = std::min(w.x_hi, xa + x_step - 1);
            if (!x_held) {
                gaussian_stretch(scratch.kx, w.hx, w.dx, w.sx, xa - x_first, xb - x_first, token);
                *scratch.work += xb - xa + 2;
            }
            if (token.stopped()) return status::interrupted;  // a stretch left unfinished
            *scratch.work += (yb - ya + 1) * (xb - xa + 1);
            if (deposit_block(t, v, w, weight, scratch.kx, scratch.ky, xa, xb, ya, yb, token) != status::ok)
                return status::interrupted;
        }
    }
    return status::ok;
}

// Requests the colour image's rows of a small window: three floats a pixel,
// every line they lie on: requesting only the weight image's rows left R2
// with a colour each much slower. Always
// inlined: GCC finds a function that only prefetches free of side effects
// and drops the calls to it.
NIMBRA_ALWAYS_INLINE inline void request_color_rows(const render_target &t, const window &w) noexcept {
    for (std::int64_t r = w.y_lo; r <= w.y_hi; ++r) {
        const std::int64_t last = 3 * (r * t.nx + w.x_hi) + 2;
        for (std::int64_t at = 3 * (r * t.nx + w.x_lo); at < last; at += 16) nimbra::prefetch_for_write(t.color + at);
        nimbra::prefetch_for_write(t.color + last);
    }
}

// Localizations are taken a group at a time, and the erf of every small
// window's edges in the group is taken in one stretch, so that vectors are
// filled across windows rather than padded window by window.
inline constexpr int window_group = 16;
inline constexpr std::int64_t grouped_edges = 64;  // per axis; wider windows take their own erf
inline constexpr int group_arguments = window_group * 2 * grouped_edges;

// What every window of one band's pass shares.
struct band_pass {
    const localization_view &v;
    const render_target &t;
    float roiks;
    std::int32_t max_halfwidth;
    std::int32_t row0, row1;
};

// Localization i's grid position and the rows its window reaches, iy -
// reach to iy + reach: what a band's pass and the bands' buckets both decide
// by, so that a bucket holds every localization the pass would keep.
// False when the position is not finite or too far out for any image.
struct vertical_reach {
    grid_point g;
    float flx, fly;
    std::int64_t iy;
    float sy;
    std::int64_t hy, reach;
};

NIMBRA_ALWAYS_INLINE inline bool reach_of(const localization_view &v, const render_target &t, float roiks,
                                          std::int32_t max_halfwidth, std::int64_t i, vertical_reach &r) noexcept {
    r.g = to_grid(v, t, i);
    if (!r.g.finite) return false;
    r.flx = std::floor(r.g.fx);
    r.fly = std::floor(r.g.fy);
    // A window reaches at most 2^31 pixels from its centre, so a centre
    // this far out can touch no image.
    if (std::fabs(r.flx) > 0x1p62f || std::fabs(r.fly) > 0x1p62f) return false;
    r.iy = static_cast<std::int64_t>(r.fly);
    r.sy = t.inv_pixelsize * v.sigma_y[i * v.sigma_stride];
    r.hy = half_width(r.sy, roiks, max_halfwidth);
    r.reach = std::max<std::int64_t>(r.hy, 0);
    return true;
}

// The window of localization i, clipped to the image and the band. False when
// it has no pixel there. Adds 1 to `counted` when the localization's own
// pixel lies in the image and in the band, even when its window is empty.
// Window bounds are 64-bit: half-widths up to the 32-bit limit must not wrap.
NIMBRA_ALWAYS_INLINE inline bool place_window(const band_pass &p, std::int64_t i, window &w,
                                              std::int64_t &counted) noexcept {
    const localization_view &v = p.v;
    const render_target &t = p.t;
    const std::int64_t nx = t.nx, ny = t.ny;
    vertical_reach r;
    if (!reach_of(v, t, p.roiks, p.max_halfwidth, i, r)) return false;
    w.iy = r.iy;
    w.sy = r.sy;
    w.hy = r.hy;
    // Neither its own pixel nor its window in these rows: the other bands'
    // localizations leave here, before their x is worked out.
    if (w.iy + r.reach < p.row0 || w.iy - r.reach >= p.row1) return false;
    w.ix = static_cast<std::int64_t>(r.flx);
    w.sx = t.inv_pixelsize * v.sigma_x[i * v.sigma_stride];
    w.hx = half_width(w.sx, p.roiks, p.max_halfwidth);
    w.x_lo = std::max<std::int64_t>(0, w.ix - w.hx);
    w.x_hi = std::min(nx - 1, w.ix + w.hx);
    w.y_lo = std::max<std::int64_t>(p.row0, std::max<std::int64_t>(0, w.iy - w.hy));
    w.y_hi = std::min<std::int64_t>(p.row1 - 1, std::min(ny - 1, w.iy + w.hy));
    if (p.row0 <= w.iy && w.iy < p.row1 && w.iy < ny && 0 <= w.ix && w.ix < nx) ++counted;
    if (w.x_lo > w.x_hi || w.y_lo > w.y_hi) return false;
    w.dx = (r.g.fx - r.flx) - 0.5f;
    w.dy = (r.g.fy - r.fly) - 0.5f;
    w.i = i;
    return true;
}

// Requests the image rows of a small window, to be used after the group's
// erf. Always inlined, as request_color_rows.
NIMBRA_ALWAYS_INLINE inline void request_rows(const render_target &t, const window &w) noexcept {
    if (w.y_hi - w.y_lo >= grouped_edges || w.x_hi - w.x_lo >= grouped_edges) return;
    for (std::int64_t r = w.y_lo; r <= w.y_hi; ++r) {
        nimbra::prefetch_for_write(t.weight + r * t.nx + w.x_lo);
        nimbra::prefetch_for_write(t.weight + r * t.nx + w.x_hi);
    }
    if (t.color != nullptr) request_color_rows(t, w);
}

// Appends the erf arguments of each axis whose edges fit the group's share
// and notes where they start; a wider axis keeps -1 and takes its own erf.
NIMBRA_ALWAYS_INLINE inline void group_edges(window &w, float *arg, int &args) noexcept {
    w.arg_x = w.arg_y = -1;
    if (w.hx > 0 && 2 * w.hx + 2 <= grouped_edges) {
        w.arg_x = args;
        edge_arguments(arg + args, w.hx, w.dx, edge_scale(w.sx), 0, static_cast<int>(2 * w.hx + 2));
        args += static_cast<int>(2 * w.hx + 2);
    }
    if (w.hy > 0 && 2 * w.hy + 2 <= grouped_edges) {
        w.arg_y = args;
        edge_arguments(arg + args, w.hy, w.dy, edge_scale(w.sy), 0, static_cast<int>(2 * w.hy + 2));
        args += static_cast<int>(2 * w.hy + 2);
    }
}

// Adds a group's windows, in index order, once the erf e of their edges is
// known. Windows whose edges all took the group's erf go to the chosen
// window rows, which form the kernels from those erf values. Their masses
// come first, window after window, so that their chains of additions
// overlap.
inline status deposit_group(const band_pass &p, const window *group, int windows, const float *e, window_rows_fn rows,
                            const kernel_scratch &scratch, stop_token &token) noexcept {
    const localization_view &v = p.v;
    const render_target &t = p.t;
    const std::int64_t nx = t.nx;
    auto to_rows = [&](const window &w) { return w.arg_x >= 0 && (w.hy == 0 || w.arg_y >= 0); };
    float scaled[window_group];
    for (int k = 0; k < windows; ++k) {
        const window &w = group[k];
        if (!to_rows(w)) continue;
        // Divide by each axis's window mass in turn, x first, so that the
        // truncated window carries the full weight.
        float weight = v.weight[w.i * v.weight_stride] / edge_mass(e + w.arg_x, w.hx);
        if (w.hy > 0) weight = weight / edge_mass(e + w.arg_y, w.hy);
        scaled[k] = weight;
    }

    for (int k = 0; k < windows; ++k) {
        const window &w = group[k];
        if (to_rows(w)) {
            const std::int64_t first = w.y_lo * nx + w.x_lo;
            const bool color = t.color != nullptr;
            *scratch.work += (w.y_hi - w.y_lo + 1) * (w.x_hi - w.x_lo + 1);
            rows({t.weight + first, color ? t.color + 3 * first : nullptr, color ? v.color + 3 * w.i : nullptr,
                  e + w.arg_x + (w.x_lo - (w.ix - w.hx)), w.hy > 0 ? e + w.arg_y + (w.y_lo - (w.iy - w.hy)) : nullptr,
                  nx, w.y_hi - w.y_lo + 1, w.x_hi - w.x_lo + 1, scaled[k]});
            continue;
        }
        // An axis's kernel is kept from its mass's pass where it fits the
        // scratch; a longer one is stored by nothing here (k_hi < k_lo).
        const bool x_held = w.hx == 0 || w.x_hi - w.x_lo < scratch.kx_capacity;
        const bool y_held = w.hy == 0 || w.y_hi - w.y_lo < scratch.ky_capacity;
        const std::int64_t kx_lo = w.x_lo - (w.ix - w.hx), ky_lo = w.y_lo - (w.iy - w.hy);
        const std::int64_t kx_hi = x_held ? w.x_hi - (w.ix - w.hx) : kx_lo - 1;
        const std::int64_t ky_hi = y_held ? w.y_hi - (w.iy - w.hy) : ky_lo - 1;
        float weight = v.weight[w.i * v.weight_stride];  // divided as above, x first
        std::int64_t &work = *scratch.work;
        if (w.hx > 0) weight = weight / axis_mass(e, w.arg_x, w.hx, w.dx, w.sx, kx_lo, kx_hi, scratch.kx, work, token);
        if (w.hy > 0) weight = weight / axis_mass(e, w.arg_y, w.hy, w.dy, w.sy, ky_lo, ky_hi, scratch.ky, work, token);
        if (token.stopped()) return status::interrupted;
        if (deposit_window(t, v, w, weight, scratch, x_held, y_held, token) != status::ok) return status::interrupted;
    }
    return status::ok;
}

// The bands (rows [0, ny) cut every rows_per_band rows) that localization
// i's own pixel row or window rows reach inside the image, [b_lo, b_hi], as
// place_window decides (reach_of); false when it reaches none.
NIMBRA_ALWAYS_INLINE inline bool bands_reached(const localization_view &v, const render_target &t, float roiks,
                                               std::int32_t max_halfwidth, std::int64_t rows_per_band, std::int64_t i,
                                               std::int64_t &b_lo, std::int64_t &b_hi) noexcept {
    vertical_reach r;
    if (!reach_of(v, t, roiks, max_halfwidth, i, r)) return false;
    const std::int64_t lo = std::max<std::int64_t>(0, r.iy - r.reach);
    const std::int64_t hi = std::min<std::int64_t>(std::int64_t{t.ny} - 1, r.iy + r.reach);
    if (lo > hi) return false;
    // 32-bit division: rows and the band height lie below 2^31
    const auto rows = static_cast<std::uint32_t>(rows_per_band);
    b_lo = static_cast<std::uint32_t>(lo) / rows;
    b_hi = static_cast<std::uint32_t>(hi) / rows;
    return true;
}

// Adds the part of every localization's window that lies in rows
// [row0, row1) and adds to `count` the number of localizations that have their
// own pixel in the image and in these rows.
// `all_reach`: every localization is known to reach these rows (a band's
// own bucket), so none is tested first.
inline status splat_gaussians(const localization_view &v, const render_target &t, float roiks,
                              std::int32_t max_halfwidth, std::int32_t row0, std::int32_t row1,
                              const kernel_scratch &shared_scratch, stop_token &token, std::int64_t &count,
                              bool all_reach = false) noexcept {
    const band_pass p{v, t, roiks, max_halfwidth, row0, row1};
    counter counted{count};
    counter worked{*shared_scratch.work};  // counted here, added to the thread's once
    kernel_scratch scratch = shared_scratch;
    scratch.work = &worked.value;
    window group[window_group];
    float arg[group_arguments], e[group_arguments];
    const window_rows_fn rows = t.color != nullptr ? window_row_adders.use().color : window_row_adders.use().plain;
    // In a band of a split image, or a view of part of the data, many
    // localizations reach no row of the band, at random. Where the processor
    // can, each group's localizations that do are found first, sixteen at a
    // time, and place_window sees only those.
    const band_test_fn band_test = all_reach || (row0 == 0 && row1 == t.ny) ? band_test_all : band_tests.use();
    const band_test_args band{v.x,           v.y,  v.sigma_y, v.sigma_stride, t.x0, t.y0, t.inv_pixelsize, roiks,
                              max_halfwidth, row0, row1};
    for (std::int64_t start = 0; start < v.n; start += window_group) {
        if (token.requested()) return status::interrupted;
        int windows = 0, args = 0;
        const int m = static_cast<int>(std::min<std::int64_t>(v.n - start, window_group));
        // the group's localizations in order: all of them, or those the band
        // test keeps
        std::uint32_t bits = band_test(band, start, m);
        for (; bits != 0; bits &= bits - 1) {
            const std::int64_t i = start + std::countr_zero(bits);
            window &w = group[windows];
            if (!place_window(p, i, w, counted.value)) continue;
            request_rows(t, w);
            group_edges(w, arg, args);
            ++windows;
        }
        erf_whole_vectors(arg, e, args);
        *scratch.work += args;
        if (deposit_group(p, group, windows, e, rows, scratch, token) != status::ok) return status::interrupted;
    }
    return status::ok;
}

}  // namespace nimbra::render
