// What the vector rows of a Gaussian window are given (dispatch.hpp).
#pragma once

#include <cstdint>

namespace nimbra::vector {

// Row r (rows `stride` pixels apart from `image`) gains wr * k[j] for j <
// width, k[j] = (x_erf[j + 1] - x_erf[j]) / 2, wr = weight * (y_erf[r + 1] -
// y_erf[r]) / 2 (weight when y_erf is null); with a colour image (color not
// null) each pixel's three colour entries gain that value times rgb[0 .. 2].
struct window_rows_args {
    float *image;
    float *color;
    const float *rgb;
    const float *x_erf;
    const float *y_erf;
    std::int64_t stride, rows, width;
    float weight;
};

}  // namespace nimbra::vector
