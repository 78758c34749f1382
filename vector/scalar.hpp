// The portable block functions: one call of the platform's scalar routine
// per value. Every other implementation must give exactly these bits.
#pragma once

#include <cmath>
#include <cstdint>

namespace nimbra::vector {

inline void exp_block_scalar(const double *x, double *y, std::int64_t m) noexcept {
    for (std::int64_t k = 0; k < m; ++k) y[k] = std::exp(x[k]);
}

inline void erf_block_scalar(const float *x, float *y, std::int64_t m) noexcept {
    for (std::int64_t k = 0; k < m; ++k) y[k] = std::erf(x[k]);
}

}  // namespace nimbra::vector
