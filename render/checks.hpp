// The render call's checks and broadcast rule, made on the call's own copy
// of each input's extents before any pass starts.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace nimbra::render {

// What the checks may look at of an input array.
struct extents {
    std::int64_t ndim;
    std::int64_t size;          // element count
    const std::int64_t *shape;  // ndim extents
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

}  // namespace nimbra::render
