// What a vector exp or erff must match before it is chosen (table.hpp): the
// scalar routine's bits on a set of test values, covering every range of
// the algorithm.
#pragma once

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbra::vector {

// candidate(x, out, count) against the scalar routine, value by value, as
// bits. Flags raised by the test values are discarded and traps held, so
// that an import in a process with traps enabled does not die here.
template <class T, class Candidate, class Scalar>
bool same_bits_as_scalar(const std::vector<T> &x, Candidate candidate, Scalar scalar) {
    std::vector<T> out(x.size());
    std::fenv_t env;
    std::feholdexcept(&env);
    candidate(x.data(), out.data(), static_cast<std::int64_t>(x.size()));
    bool same = true;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const T want = scalar(x[k]);
        same &= std::memcmp(&want, &out[k], sizeof(T)) == 0;
    }
    std::fesetenv(&env);
    return same;
}

// The whole range the kernels meet: every table entry, both ends of the
// fast path, the special cases; a count that is not a multiple of any
// vector's lanes, so the partial last vector is checked too.
inline std::vector<double> exp_test_values() {
    constexpr int count = (1 << 14) + 3;
    std::vector<double> x(count);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int k = 0; k < count; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(state >> 11) * 0x1p-53;
        switch (k & 3) {
            case 0:
                x[static_cast<std::size_t>(k)] = -750.0 * u;
                break;  // the whole underflow side
            case 1:
                x[static_cast<std::size_t>(k)] = -4.0 * u;
                break;  // where overlaps live
            case 2:
                x[static_cast<std::size_t>(k)] = -std::ldexp(u, -(k % 60));
                break;  // towards zero
            default:
                x[static_cast<std::size_t>(k)] = 710.0 * u - 5.0;
                break;  // the positive side
        }
    }
    const double edges[] = {0.0,    -0.0,  -0x1p-54, -0x1p-55,  -512.0,   -511.999, -745.2,
                            -746.0, 709.8, 710.0,    -INFINITY, INFINITY, NAN,      -1e-300};
    std::memcpy(x.data(), edges, sizeof(edges));
    return x;
}

// Every range of erff, both signs, the boundaries between ranges, the
// special values and arbitrary bit patterns; a count that is not a multiple
// of 8, so the partial last vector is checked too.
inline std::vector<float> erf_test_values() {
    constexpr int count = (1 << 15) + 5;
    std::vector<float> x(count);
    std::uint32_t state = 0x9e3779b9u;
    for (int k = 0; k < count; ++k) {
        state = state * 1664525u + 1013904223u;
        const float u = static_cast<float>(state >> 8) * 0x1p-24f;
        const float sign = (k & 1) ? -1.0f : 1.0f;
        float &v = x[static_cast<std::size_t>(k)];
        switch ((k >> 1) & 3) {
            case 0:
                v = sign * 7.0f * u;
                break;
            case 1:
                v = sign * (0.8f + 0.5f * u);
                break;
            case 2:
                v = sign * std::ldexp(u, -(k % 140));
                break;
            default:
                v = std::bit_cast<float>(state);
                break;  // any bit pattern
        }
    }
    const float edges[] = {0.0f, -0.0f, 0.84375f, -0.84375f, 1.25f,    -1.25f,    2.857142f, 2.8571432f,
                           6.0f, -6.0f, 0x1p-28f, 0x1p-125f, INFINITY, -INFINITY, NAN,       1e-45f};
    std::memcpy(x.data(), edges, sizeof(edges));
    return x;
}

}  // namespace nimbra::vector
