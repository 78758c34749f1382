// Two doubles, operated on lane by lane with the same IEEE operations as two
// scalars (GCC's vector extension: SSE2 on x86-64, and portable), for
// accumulator rows that would otherwise take a scalar load and store each.
#pragma once

namespace nimbra::vector {

using double2 = double __attribute__((vector_size(16)));

inline double2 load2(const double *p) noexcept {
    double2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double *p, double2 v) noexcept { __builtin_memcpy(p, &v, sizeof v); }

}  // namespace nimbra::vector
