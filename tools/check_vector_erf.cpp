// Compares the vector erff (eight lanes, and sixteen where the processor has
// AVX-512) with the platform's erff on every one of the 2^32 floats, NaN
// payloads included: the same bits, and no floating-point flag that the
// scalar erff would not raise on the same vector of values; then all of them
// again in mixed blocks of 64. A few minutes; see tools/README.md for the
// command.
#include <algorithm>
#include <cmath>
#include <vector>

#include "../vector/maths.hpp"
#include "block_check.hpp"

// Every float, then all of them again in blocks of 64 scattered over every
// range (an odd multiplier permutes the magnitudes), so that the values are
// sorted by range before the vectors see them.
template <class Block>
void check_all(block_check &check, std::size_t lanes, Block block) {
    const std::uint64_t magnitudes = 0x80000000;
    std::vector<float> x(1 << 20), y(1 << 20);
    const auto scalar = [](float v) { return std::erf(v); };
    for (std::uint32_t sign : {0u, 0x80000000u})
        for (std::uint64_t start = 0; start < magnitudes; start += x.size()) {
            const std::size_t m = std::min<std::uint64_t>(x.size(), magnitudes - start);
            for (std::size_t k = 0; k < m; ++k)
                x[k] = std::bit_cast<float>(static_cast<std::uint32_t>(start + k) | sign);
            check.run(x.data(), y.data(), m, lanes, block, scalar);
        }
    for (std::uint32_t sign : {0u, 0x80000000u})
        for (std::uint64_t start = 0; start < magnitudes; start += x.size()) {
            const std::size_t m = std::min<std::uint64_t>(x.size(), magnitudes - start);
            for (std::size_t k = 0; k < m; ++k) {
                const std::uint64_t magnitude = ((start + k) * 0x9E3779B1u) & (magnitudes - 1);
                x[k] = std::bit_cast<float>(static_cast<std::uint32_t>(magnitude) | sign);
            }
            check.run(x.data(), y.data(), m, 64, block, scalar);
        }
}

int main() {
    block_check avx2;
    std::printf("AVX2: ");
    check_all(avx2, 8, nimbra::vector::avx2::erf_block);
    int failed = avx2.report();
    if (nimbra::vector::supported(nimbra::vector::candidate::avx512)) {
        block_check avx512;
        std::printf("AVX-512: ");
        check_all(avx512, 16, nimbra::vector::avx512::erf_block);
        failed |= avx512.report();
    }
    return failed;
}
