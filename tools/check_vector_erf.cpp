// Compares each vector erff the processor runs (at its width: eight lanes
// with AVX2, sixteen with AVX-512) with the platform's erff on every one of the 2^32 floats, NaN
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

// Every vector candidate of the erf table that this processor runs, at its
// own width.
int main() {
    int failed = 0;
    for (const auto &e : nimbra::vector::erf_blocks.entries) {
        if (e.check == nullptr || !nimbra::vector::supported(e.needs)) continue;
        block_check check;
        std::printf("%s: ", nimbra::vector::name_of(e.needs));
        check_all(check, static_cast<std::size_t>(e.impl.width), e.impl.block);
        failed |= check.report();
    }
    return failed;
}
