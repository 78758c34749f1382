// Compares the vector exp with the platform's exp on a billion arguments:
// random doubles over the range the drift kernels meet ([-750, 0]), the
// positive side, and random bit patterns (about half a minute):
//   g++ -std=c++20 -O2 -march=x86-64-v2 -ffp-contract=off tools/check_vector_exp.cpp -o check && ./check
#include <cstdio>
#include <vector>

#include "../drift/vector_exp.hpp"

int main() {
    using namespace nimbra::drift;
    std::printf("self-check %d\n", static_cast<int>(vector_exp_matches_platform()));
    std::vector<double> x(1 << 20), y(1 << 20);
    std::uint64_t state = 0x243f6a8885a308d3ull, bad = 0, total = 0;
    for (int round = 0; round < 1000; ++round) {
        for (double &v : x) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double u = static_cast<double>(state >> 11) * 0x1p-53;
            switch (round % 4) {
                case 0: v = -750.0 * u; break;
                case 1: v = -8.0 * u; break;
                case 2: v = 720.0 * u - 10.0; break;
                default: v = std::bit_cast<double>(state); break;
            }
        }
        exp_block_avx2(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
        for (std::size_t k = 0; k < x.size(); ++k) {
            const double want = std::exp(x[k]);
            if (std::bit_cast<std::uint64_t>(want) != std::bit_cast<std::uint64_t>(y[k])) {
                if (bad < 10) std::printf("x=%a want=%a got=%a\n", x[k], want, y[k]);
                ++bad;
            }
        }
        total += x.size();
    }
    std::printf("checked %llu, mismatches %llu\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(bad));
}
