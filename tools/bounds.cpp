// Times single steps that any pass of a given design must take, alone, so
// that a benchmark target can be set against them (scripts/bounds.sh):
//
// - R2: the erf of every pixel edge of 1 M Gaussian windows (widths 0.5 to 2
//   pixels, roiks 2.7), a group of sixteen windows at a time as the Gaussian
//   pass takes them, with the block function chosen at import. The groups
//   are reused so that the arguments stay in cache: only the erf is timed.
// - R1c: reading each of 10 M points' colour in the order a tile's
//   additions read it (the tiles of a 4096 x 4096 image, each point's index
//   from its tile's list, its colour requested 64 entries ahead), with
//   nothing done but a sum. The colours lie in huge pages, as NumPy's large
//   arrays do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "../common/huge_buffer.hpp"
#include "../vector/dispatch.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void erf_of_window_edges() {
    using nimbra::vector::erf_block;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> width(0.5f, 2.0f), offset(-0.5f, 0.5f);
    constexpr int windows = 1000000, group = 16, kept = 500;
    const int lanes = nimbra::vector::erf_block_width();
    std::vector<float> args;
    std::vector<std::size_t> starts;
    std::int64_t edges = 0;
    for (int g = 0; g < kept; ++g) {
        starts.push_back(args.size());
        for (int k = 0; k < group; ++k)
            for (int axis = 0; axis < 2; ++axis) {
                const float s = width(rng), d = offset(rng), a = 1.0f / (s * 1.4142135f);
                const int h = static_cast<int>(s * 2.7f + 1.0f);
                for (int j = 0; j < 2 * h + 2; ++j) args.push_back((static_cast<float>(j - 1 - h) + 0.5f - d) * a);
                edges += 2 * h + 2;
            }
        while (args.size() % static_cast<std::size_t>(lanes) != 0) args.push_back(0.0f);
    }
    starts.push_back(args.size());
    std::vector<float> out(args.size());
    const int passes = windows / (group * kept);
    double best = 1e30;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass)
            for (int g = 0; g < kept; ++g)
                erf_block(args.data() + starts[static_cast<std::size_t>(g)],
                          out.data() + starts[static_cast<std::size_t>(g)],
                          static_cast<std::int64_t>(starts[static_cast<std::size_t>(g) + 1] -
                                                    starts[static_cast<std::size_t>(g)]));
        best = std::min(best, ms_since(t0));
    }
    std::printf("R2: erf of %lld window edges, %d at a time, in cache: %.1f ms\n",
                static_cast<long long>(edges) * passes, lanes, best);
}

void colours_in_tile_order() {
    constexpr std::int64_t n = 10000000;
    constexpr int size = 4096, rows_per_tile = 16, tiles = size / rows_per_tile;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> where(0.0f, static_cast<float>(size)), unit(0.0f, 1.0f);
    const nimbra::huge_buffer<float> color(3 * n);
    std::vector<int> tile(n);
    for (std::int64_t i = 0; i < n; ++i) {
        where(rng);  // x: the tile is as wide as the image
        tile[static_cast<std::size_t>(i)] = static_cast<int>(std::floor(where(rng))) / rows_per_tile;
    }
    for (std::size_t k = 0; k < 3 * n; ++k) color[k] = unit(rng);
    // the tiles' lists, each in index order, one after the other
    std::vector<std::int64_t> first(tiles + 1, 0);
    for (const int t : tile) ++first[static_cast<std::size_t>(t) + 1];
    for (int t = 0; t < tiles; ++t) first[static_cast<std::size_t>(t) + 1] += first[static_cast<std::size_t>(t)];
    const nimbra::huge_buffer<std::uint32_t> who(n);
    for (std::int64_t i = 0; i < n; ++i)
        who[static_cast<std::size_t>(first[static_cast<std::size_t>(tile[static_cast<std::size_t>(i)])]++)] =
            static_cast<std::uint32_t>(i);
    double best = 1e30;
    float sum = 0.0f;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (std::int64_t e = 0; e < n; ++e) {
            if (e + 64 < n) __builtin_prefetch(color.get() + 3 * std::int64_t{who[static_cast<std::size_t>(e + 64)]});
            const float *c = color.get() + 3 * std::int64_t{who[static_cast<std::size_t>(e)]};
            s0 += c[0];
            s1 += c[1];
            s2 += c[2];
        }
        best = std::min(best, ms_since(t0));
        sum += s0 + s1 + s2;
    }
    std::printf("R1c: the colours of %lld points read in tile order: %.1f ms (sum %g)\n", static_cast<long long>(n),
                best, static_cast<double>(sum));
}

}  // namespace

int main() {
    nimbra::vector::choose_erf();
    erf_of_window_edges();
    colours_in_tile_order();
}
