// The render call's checks, broadcast rule, pixel grid and point binning.
// Nothing here knows of Python: arrays arrive as their extents and pointers.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace nimbra::render {

// What the checks may look at of an input array.
struct extents {
    std::int64_t ndim;
    std::int64_t size;        // element count
    const std::int64_t *shape;  // ndim extents
};

// Read-only view of the per-localization inputs shared by every pass.
struct localization_view {
    const float *x;
    const float *y;
    const float *sigma_x;  // localization i at i * sigma_stride
    const float *sigma_y;
    const float *weight;   // localization i at i * weight_stride
    const float *color;    // 3 per localization, or nullptr without colour
    std::int64_t n;
    std::int64_t sigma_stride;  // 0 or 1
    std::int64_t weight_stride; // 0 or 1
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

// Pixel coordinates of a localization: difference first, then the product
// with the reciprocal pixel size, all in single precision.
struct grid_point {
    float fx, fy;
    bool finite;
};

inline grid_point to_grid(const localization_view &v, const render_target &t, std::int64_t i) {
    const float fx = (v.x[i] - t.x0) * t.inv_pixelsize;
    const float fy = (v.y[i] - t.y0) * t.inv_pixelsize;
    return {fx, fy, std::isfinite(fx) && std::isfinite(fy)};
}

// floor(f) as a pixel index, or -1 when it lies outside [0, limit): a floor
// beyond the 32-bit range is outside any image.
inline std::int32_t pixel_index(float f, std::int32_t limit) {
    const float fl = std::floor(f);
    if (!(fl >= 0.0f && fl < 2147483648.0f)) return -1;
    const std::int32_t k = static_cast<std::int32_t>(fl);
    return k < limit ? k : -1;
}

// Adds every localization whose pixel row lies in [row0, row1) to its pixel;
// returns how many it added. A pixel receives its contributions in index
// order, whatever the band split.
inline std::int64_t bin_points(const localization_view &v, const render_target &t,
                               std::int32_t row0, std::int32_t row1) {
    std::int64_t count = 0;
    const std::int64_t nx = t.nx;
    for (std::int64_t i = 0; i < v.n; ++i) {
        const grid_point g = to_grid(v, t, i);
        if (!g.finite) continue;
        const std::int32_t iy = pixel_index(g.fy, row1);
        if (iy < row0) continue;
        const std::int32_t ix = pixel_index(g.fx, t.nx);
        if (ix < 0) continue;
        ++count;  // whatever the weight, zero and NaN included
        const float w = v.weight[i * v.weight_stride];
        const std::int64_t p = iy * nx + ix;
        t.weight[p] += w;
        if (t.color != nullptr) {
            const float *c = v.color + 3 * i;
            float *out = t.color + 3 * p;
            for (int k = 0; k < 3; ++k) out[k] += w * c[k];
        }
    }
    return count;
}

}  // namespace nimbra::render
