// What every pass reads and writes: the localizations, the pixel grid and
// its images, the pass's kind and options. Nothing here knows of Python.
#pragma once

#include <cmath>
#include <cstdint>

#include "point_finders.hpp"

namespace nimbra::render {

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

// What a pass puts into the image for each localization: its weight in its
// pixel, or a Gaussian of its widths integrated over the pixels. A new kind
// is one more case of run_render's dispatch, the only place that asks.
enum class pass_kind { points, gaussians };

struct pass_options {
    pass_kind kind;
    float roiks;                 // a Gaussian's window reaches roiks widths
    std::int32_t max_halfwidth;  // and at most this many pixels
};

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

}  // namespace nimbra::render
