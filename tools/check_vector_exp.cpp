// Compares the vector exp with the platform's exp on a billion arguments:
// random doubles over the range the drift kernels meet ([-750, 0]), the
// positive side, and random bit patterns: the same bits, and no
// floating-point flag that the scalar exp would not raise on the same eight
// values, for each vector exp the processor runs. About a minute a width; see
// tools/README.md for the command.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "../vector/maths.hpp"
#include "block_check.hpp"

template <class Block>
void check_all(block_check &check, std::size_t lanes, Block block, int rounds) {
    std::vector<double> x(1 << 20), y(1 << 20);
    std::uint64_t state = 0x243f6a8885a308d3ull;
    for (int round = 0; round < rounds; ++round) {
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
        check.run(x.data(), y.data(), x.size(), lanes, block, [](double v) { return std::exp(v); });
    }
}

// Every vector candidate of the exp table that this processor runs, eight
// values a block (a whole number of vectors of each). Rounds of 2^20
// arguments: 1000 unless the first argument says (fewer under an emulator).
int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    int failed = 0;
    for (const auto &e : nimbra::vector::exp_blocks.entries) {
        if (e.check == nullptr || !nimbra::vector::supported(e.needs)) continue;
        block_check check;
        std::printf("%s: ", nimbra::vector::name_of(e.needs));
        check_all(check, 8, e.impl, rounds);
        failed |= check.report();
    }
    return failed;
}
