// Compares the vector erff with the platform's erff on every one of the 2^32
// floats, NaN payloads included: the same bits, and no floating-point flag
// (beyond inexact and underflow) that the scalar erff would not raise on the
// same eight values. A few minutes; see tools/README.md for the command.
#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <vector>

#include "../vector/dispatch.hpp"

int main() {
    using namespace nimbra::vector;
    constexpr int watched = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;
    const std::uint64_t magnitudes = 0x80000000;
    std::vector<float> x(1 << 20), y(1 << 20);
    long bad = 0, flags = 0, total = 0;
    for (std::uint32_t sign : {0u, 0x80000000u})
        for (std::uint64_t start = 0; start < magnitudes; start += x.size()) {
            const std::size_t m = std::min<std::uint64_t>(x.size(), magnitudes - start);
            for (std::size_t k = 0; k < m; ++k)
                x[k] = std::bit_cast<float>(static_cast<std::uint32_t>(start + k) | sign);
            for (std::size_t k = 0; k < m; k += 8) {
                std::feclearexcept(FE_ALL_EXCEPT);
                erf_block_avx2(x.data() + k, y.data() + k, 8);
                const int raised = std::fetestexcept(watched);
                std::feclearexcept(FE_ALL_EXCEPT);
                for (std::size_t l = k; l < k + 8; ++l) {
                    const float want = std::erf(x[l]);
                    if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(y[l])) {
                        if (bad < 10) std::printf("x=%a want=%a got=%a\n", x[l], want, y[l]);
                        ++bad;
                    }
                }
                if ((raised & ~std::fetestexcept(watched)) != 0) {
                    if (flags < 10) std::printf("flags %#x beyond the scalar's near x=%a\n", raised, x[k]);
                    ++flags;
                }
            }
            total += static_cast<long>(m);
        }
    std::printf("checked %ld, mismatches %ld, extra flags %ld\n", total, bad, flags);
    return bad != 0 || flags != 0;
}
