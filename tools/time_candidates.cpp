// Times every candidate of the exp, pixel-finder and tile-finder tables that
// this processor runs, against the table's scalar entry, on the same inputs
// in cache: a rough guide to what a vector candidate gains (under an
// emulator such as qemu-user only a very rough one), and a check that each
// gives the scalar entry's bits on them. Best of five runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../render/point_finders.hpp"
#include "../vector/maths.hpp"

namespace {

template <class Run>
double best_ms(Run run) {
    double best = 1e300;
    for (int k = 0; k < 5; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

struct inputs {
    std::vector<double> args;
    std::vector<float> x, y;
    inputs() : args(1 << 16), x(1 << 16), y(1 << 16) {
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        auto uniform = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) * 0x1p-53;
        };
        for (double &a : args) a = -40.0 * uniform();
        for (std::size_t k = 0; k < x.size(); ++k) {
            x[k] = static_cast<float>(-20.0 + 1100.0 * uniform());
            y[k] = static_cast<float>(-20.0 + 1100.0 * uniform());
        }
    }
};

// Each supported candidate of `table` timed by `time`, which returns the
// milliseconds and fills `out` with its results for the comparison.
template <class Table, class Time>
int report(const char *what, const Table &table, Time time) {
    std::vector<unsigned char> scalar_out, out;
    const double scalar_ms = time(table.scalar(), scalar_out);
    int differs = 0;
    for (const auto &e : table.entries) {
        if (!nimbra::vector::supported(e.needs)) continue;
        const double ms = time(e.impl, out);
        const bool same = out == scalar_out;
        differs |= !same;
        std::printf("%-8s %-7s %8.3f ms  %5.2fx the scalar entry  %s\n", what, nimbra::vector::name_of(e.needs), ms,
                    scalar_ms / ms, same ? "same bits" : "DIFFERENT BITS");
    }
    return differs;
}

template <class T>
void keep(std::vector<unsigned char> &out, const std::vector<T> &v) {
    out.resize(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
}

}  // namespace

int main() {
    nimbra::vector::choose_ceiling();
    const inputs in;
    const int rounds = 16;
    int differs =
        report("exp", nimbra::vector::exp_blocks, [&](nimbra::vector::exp_block_fn f, std::vector<unsigned char> &out) {
            std::vector<double> y(in.args.size());
            const double ms = best_ms([&] {
                for (int r = 0; r < rounds; ++r)
                    for (std::size_t k = 0; k < y.size(); k += 64) f(in.args.data() + k, y.data() + k, 64);
            });
            keep(out, y);
            return ms;
        });
    const nimbra::render::pixel_grid grid{0.0f, 0.0f, 1.0f, 1024, 256, 768};
    differs |= report(
        "pixels", nimbra::render::pixel_finders, [&](nimbra::render::pixels_fn f, std::vector<unsigned char> &out) {
            std::vector<std::int32_t> ix(in.x.size()), iy(in.x.size());
            std::vector<std::uint64_t> inside(in.x.size() / 64);
            const double ms = best_ms([&] {
                for (int r = 0; r < rounds; ++r)
                    for (std::size_t k = 0; k < in.x.size(); k += 64)
                        inside[k / 64] = f(grid, in.x.data() + k, in.y.data() + k, 64, ix.data() + k, iy.data() + k);
            });
            keep(out, ix);
            std::vector<unsigned char> more;
            keep(more, iy);
            out.insert(out.end(), more.begin(), more.end());
            keep(more, inside);
            out.insert(out.end(), more.begin(), more.end());
            return ms;
        });
    const nimbra::render::tile_layout layout{0.0f, 0.0f, 1.0f, 1024, 1024, 10, 6, 1};
    differs |=
        report("tiles", nimbra::render::tile_finders, [&](nimbra::render::tiles_fn f, std::vector<unsigned char> &out) {
            std::vector<std::int32_t> tile(in.x.size()), slot(in.x.size());
            const double ms = best_ms([&] {
                for (int r = 0; r < rounds; ++r)
                    for (std::size_t k = 0; k < in.x.size(); k += 64)
                        f(layout, in.x.data() + k, in.y.data() + k, 64, tile.data() + k, slot.data() + k);
            });
            // a point outside has a slot that nothing reads
            for (std::size_t k = 0; k < tile.size(); ++k)
                if (tile[k] < 0) slot[k] = 0;
            keep(out, tile);
            std::vector<unsigned char> more;
            keep(more, slot);
            out.insert(out.end(), more.begin(), more.end());
            return ms;
        });
    return differs;
}
