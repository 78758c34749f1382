// Compares the vector erff with the platform's erff on every one of the 2^32
// floats (about a minute):
//   g++ -std=c++20 -O2 -march=x86-64-v2 -ffp-contract=off tools/check_vector_erf.cpp -o check && ./check
#include "../render/vector_erf.hpp"
#include <cstdio>
#include <vector>
int main() {
    using namespace nimbra::render;
    std::printf("self-check %d tiny bits %08x\n", (int)vector_erf_matches_platform(), std::bit_cast<std::uint32_t>(1e-30f));
    const std::uint64_t lo = 0, hi = 0x80000000;  // every magnitude, NaN payloads included
    std::vector<float> x(1 << 20), y(1 << 20);
    long bad = 0, total = 0;
    for (int sign = 0; sign < 2; ++sign)
        for (std::uint64_t start = lo; start < hi; start += x.size()) {
            std::size_t m = std::min<std::uint64_t>(x.size(), hi - start);
            for (std::size_t k = 0; k < m; ++k) x[k] = std::bit_cast<float>(static_cast<std::uint32_t>(start + k) | (sign ? 0x80000000u : 0));
            erf_block_avx2(x.data(), y.data(), m);
            for (std::size_t k = 0; k < m; ++k) {
                const float w = std::erf(x[k]);
                if (std::bit_cast<std::uint32_t>(w) != std::bit_cast<std::uint32_t>(y[k])) {
                    if (bad < 10) std::printf("x=%a want=%a got=%a\n", x[k], w, y[k]);
                    ++bad;
                }
            }
            total += m;
        }
    std::printf("checked %ld, mismatches %ld\n", total, bad);
}
