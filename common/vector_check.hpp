// Run-time gate shared by the vector maths routines: a vector path is used
// only on processors that have its instructions and only if it reproduces
// the platform's scalar routine bit for bit on a set of test values.
#pragma once

#include <cstring>

namespace nimbra {

inline bool has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// vector(x, out, count) against scalar(x[k]) for every k, compared as bits.
template <class T, class Vector, class Scalar>
bool same_bits_as_scalar(const T *x, T *out, int count, Vector vector, Scalar scalar) {
    vector(x, out, count);
    for (int k = 0; k < count; ++k) {
        const T want = scalar(x[k]);
        if (std::memcmp(&want, &out[k], sizeof(T)) != 0) return false;
    }
    return true;
}

}  // namespace nimbra
