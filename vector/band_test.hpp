// What the vector test of a Gaussian pass's band is given (dispatch.hpp).
#pragma once

#include <cstdint>

namespace nimbra::vector {

// Localizations as the band's pass reads them, and the band's rows
// [row0, row1). The test gives bit k for localization start + k when its own
// pixel row or its window's rows reach the band, by the pass's own
// arithmetic: (y - y0) * inv_pixelsize floored to a row, its window's
// half-height from inv_pixelsize * sigma_y, roiks and max_halfwidth.
struct band_test_args {
    const float *x, *y, *sigma_y;  // sigma_y of localization i at i * sigma_stride
    std::int64_t sigma_stride;     // 0 or 1
    float x0, y0, inv_pixelsize, roiks;
    std::int32_t max_halfwidth, row0, row1;
};

// m localizations from start, 1 <= m <= 16.
using band_test_fn = std::uint32_t (*)(const band_test_args &, std::int64_t start, int m) noexcept;

}  // namespace nimbra::vector
