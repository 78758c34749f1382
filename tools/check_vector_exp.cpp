// Compares the vector exp with the platform's exp on a billion arguments:
// random doubles over the range the drift kernels meet ([-750, 0]), the
// positive side, and random bit patterns: the same bits, and no
// floating-point flag (beyond inexact and underflow) that the scalar exp
// would not raise on the same four values. About a minute; see
// tools/README.md for the command.
#include <cfenv>
#include <cstdio>
#include <vector>

#include "../vector/dispatch.hpp"

int main() {
    using namespace nimbra::vector;
    constexpr int watched = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;
    std::vector<double> x(1 << 20), y(1 << 20);
    std::uint64_t state = 0x243f6a8885a308d3ull, bad = 0, flags = 0, total = 0;
    for (int round = 0; round < 1000; ++round) {
        for (double &v : x) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double u = static_cast<double>(state >> 11) * 0x1p-53;
            switch (round % 4) {
                case 0:
                    v = -750.0 * u;
                    break;
                case 1:
                    v = -8.0 * u;
                    break;
                case 2:
                    v = 720.0 * u - 10.0;
                    break;
                default:
                    v = std::bit_cast<double>(state);
                    break;
            }
        }
        for (std::size_t k = 0; k < x.size(); k += 4) {
            std::feclearexcept(FE_ALL_EXCEPT);
            exp_block_avx2(x.data() + k, y.data() + k, 4);
            const int raised = std::fetestexcept(watched);
            std::feclearexcept(FE_ALL_EXCEPT);
            for (std::size_t l = k; l < k + 4; ++l) {
                const double want = std::exp(x[l]);
                if (std::bit_cast<std::uint64_t>(want) != std::bit_cast<std::uint64_t>(y[l])) {
                    if (bad < 10) std::printf("x=%a want=%a got=%a\n", x[l], want, y[l]);
                    ++bad;
                }
            }
            if ((raised & ~std::fetestexcept(watched)) != 0) {
                if (flags < 10) std::printf("flags %#x beyond the scalar's near x=%a\n", raised, x[k]);
                ++flags;
            }
        }
        total += x.size();
    }
    std::printf("checked %llu, mismatches %llu, extra flags %llu\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(bad), static_cast<unsigned long long>(flags));
    return bad != 0 || flags != 0;
}
