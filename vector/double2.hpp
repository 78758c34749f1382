// Loads and stores of two doubles (the type is the platform layer's), for
// accumulator rows that would otherwise take a scalar load and store each.
#pragma once

#include <cstring>

#include "../common/platform.hpp"

namespace nimbra::vector {

inline double2 load2(const double *p) noexcept {
    double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double *p, double2 v) noexcept { std::memcpy(p, &v, sizeof v); }

}  // namespace nimbra::vector
