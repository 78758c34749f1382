// The render call's checks, broadcast rule, pixel grid and point binning.
// Nothing here knows of Python: arrays arrive as their extents and pointers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../common/worker_threads.hpp"
#include "point_finders.hpp"

namespace nimbra::render {

using nimbra::status;
using nimbra::stop_token;

// What the checks may look at of an input array.
struct extents {
    std::int64_t ndim;
    std::int64_t size;          // element count
    const std::int64_t *shape;  // ndim extents
};

// Read-only view of the per-localization inputs shared by every pass.
struct localization_view {
    const float *x;
    const float *y;
    const float *sigma_x;  // localization i at i * sigma_stride
    const float *sigma_y;
    const float *weight;  // localization i at i * weight_stride
    const float *color;   // 3 per localization, or nullptr without colour
    std::int64_t n;
    std::int64_t sigma_stride;   // 0 or 1
    std::int64_t weight_stride;  // 0 or 1
};

// The pixel grid and the images being filled.
struct render_target {
    float *weight;  // ny * nx, row-major
    float *color;   // ny * nx * 3, or nullptr without colour
    std::int32_t nx;
    std::int32_t ny;
    float x0;
    float y0;
    float inv_pixelsize;
};

inline void check_positions(const extents &x, const extents &y) {
    if (x.ndim != 1 || y.ndim != 1 || x.shape[0] != y.shape[0])
        throw std::invalid_argument("x and y must be matching 1-D arrays");
}

inline void check_grid(std::int32_t nx, std::int32_t ny, float pixelsize) {
    if (nx < 1 || ny < 1) throw std::invalid_argument("the image must have a positive size");
    if (!(pixelsize > 0.0f)) throw std::invalid_argument("pixelsize must be positive");
    // An infinite pixel size would put every finite localization into pixel (0, 0).
    if (!std::isfinite(pixelsize)) throw std::invalid_argument("pixelsize must be finite");
}

// Colour is present exactly when `color` holds at least one element.
inline bool check_color(const extents &color, std::int64_t n) {
    if (color.size == 0) return false;
    if (color.ndim != 2 || color.shape[0] != n || color.shape[1] != 3)
        throw std::invalid_argument("color must have shape (n, 3)");
    return true;
}

// One element applies to every localization (stride 0); n elements, in any
// shape, are read in row-major order (stride 1).
inline std::int64_t broadcast_stride(const extents &a, std::int64_t n, const char *name) {
    if (a.size == 1) return 0;
    if (a.size == n) return 1;
    throw std::invalid_argument(std::string(name) + " must have one value per localization, or one in total");
}

// Counts locally and adds to `total` once, when the pass ends in whatever
// way: the threads' totals lie side by side in one cache line.
struct counter {
    std::int64_t &total;
    std::int64_t value = 0;
    ~counter() { total += value; }
};

// Pixel coordinates of a localization: difference first, then the product
// with the reciprocal pixel size, all in single precision.
struct grid_point {
    float fx, fy;
    bool finite;
};

inline grid_point to_grid(const localization_view &v, const render_target &t, std::int64_t i) {
    const float fx = grid_coordinate(v.x[i], t.x0, t.inv_pixelsize);
    const float fy = grid_coordinate(v.y[i], t.y0, t.inv_pixelsize);
    return {fx, fy, std::isfinite(fx) && std::isfinite(fy)};
}

// The pixel of localization i, (0, -1) when either coordinate has none.
struct pixel_index {
    std::int32_t ix, iy;
};

inline pixel_index pixel_of(const localization_view &v, const render_target &t, std::int64_t i) {
    const grid_point g = to_grid(v, t, i);
    const std::int32_t ix = grid_index(g.fx), iy = grid_index(g.fy);
    const bool keep = (ix >= 0) & (iy >= 0);
    return {keep ? ix : 0, keep ? iy : -1};
}

// Finds the pixels of localizations [start, stop), at most 64 of them, that
// lie in rows [row0, row1), requests them, and lists them with their
// localizations.
// Branch-free: in a band about half the localizations lie in other rows, at
// random, and a branch on that would be mispredicted half the time.
inline int find_pixels(const localization_view &v, const render_target &t, std::int32_t row0, std::int32_t row1,
                       std::int64_t start, std::int64_t stop, std::int64_t *pixel, std::int64_t *index) {
    const std::int64_t nx = t.nx;
    int m = 0;
    auto note = [&](std::int64_t i, std::int64_t p, bool inside) {
        nimbra::prefetch_for_write(t.weight + p);
        if (t.color != nullptr) {
            nimbra::prefetch_for_write(t.color + 3 * p);
            nimbra::prefetch_for_write(t.color + 3 * p + 2);
        }
        pixel[m] = p;
        index[m] = i;
        m += inside;
    };
    const int count = static_cast<int>(stop - start);
    if (count <= 0) return 0;
    // the vector finders where the bounds are exact in single precision
    const pixels_fn find =
        nx <= largest_vector_bound && row1 <= largest_vector_bound ? pixel_finders.use() : pixel_finders.scalar();
    std::int32_t ix[64], iy[64];
    const std::uint64_t inside =
        find({t.x0, t.y0, t.inv_pixelsize, t.nx, row0, row1}, v.x + start, v.y + start, count, ix, iy);
    // a point outside has pixel (0, 0) here: no branch on it
    for (int k = 0; k < count; ++k) note(start + k, std::int64_t{iy[k]} * nx + ix[k], (inside >> k) & 1);
    return m;
}

// Adds every localization whose pixel row lies in [row0, row1) to its pixel
// and counts it into `count`. A pixel receives its contributions in index
// order, whatever the band split.
//
// The loop waits on the images, not on arithmetic: pixels are found a block
// at a time and requested at once, then updated in index order.
inline status bin_points(const localization_view &v, const render_target &t, std::int32_t row0, std::int32_t row1,
                         stop_token &token, std::int64_t &count) noexcept {
    constexpr int block = 64;
    std::int64_t pixel[block], index[block];
    counter counted{count};
    for (std::int64_t start = 0; start < v.n; start += block) {
        if (token.requested()) return status::interrupted;
        const int m = find_pixels(v, t, row0, row1, start, std::min(v.n, start + block), pixel, index);
        counted.value += m;  // whatever the weight, zero and NaN included
        for (int k = 0; k < m; ++k) {
            const std::int64_t i = index[k];
            const std::int64_t p = pixel[k];
            const float w = v.weight[i * v.weight_stride];
            t.weight[p] += w;
            if (t.color != nullptr) {
                const float *c = v.color + 3 * i;
                float *out = t.color + 3 * p;
                for (int j = 0; j < 3; ++j) out[j] += w * c[j];
            }
        }
    }
    return status::ok;
}

}  // namespace nimbra::render
