// Shared by the vector checkers: compares a vector block function with the
// scalar routine `lanes` values at a time, as bits and as floating-point
// flags (divide by zero, invalid, overflow: the ones a trap can be enabled
// for), and prints the first few differences.
#pragma once

#include <bit>
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct block_check {
    static constexpr int watched = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;
    long checked = 0, mismatches = 0, extra_flags = 0;

    template <class T, class Vector, class Scalar>
    void run(const T *x, T *y, std::size_t count, std::size_t lanes, Vector vector, Scalar scalar) {
        for (std::size_t k = 0; k + lanes <= count; k += lanes) {
            std::feclearexcept(FE_ALL_EXCEPT);
            vector(x + k, y + k, static_cast<std::int64_t>(lanes));
            const int raised = std::fetestexcept(watched);
            std::feclearexcept(FE_ALL_EXCEPT);
            for (std::size_t l = k; l < k + lanes; ++l) {
                const T want = scalar(x[l]);
                if (std::memcmp(&want, &y[l], sizeof(T)) != 0) {
                    if (mismatches < 10) std::printf("x=%a want=%a got=%a\n", double(x[l]), double(want), double(y[l]));
                    ++mismatches;
                }
            }
            if ((raised & ~std::fetestexcept(watched)) != 0) {
                if (extra_flags < 10) std::printf("flags %#x beyond the scalar's near x=%a\n", raised, double(x[k]));
                ++extra_flags;
            }
            checked += static_cast<long>(lanes);
        }
    }

    int report() const {
        std::printf("checked %ld, mismatches %ld, extra flags %ld\n", checked, mismatches, extra_flags);
        return mismatches != 0 || extra_flags != 0;
    }
};
