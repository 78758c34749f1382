// Times every candidate of the exp, pixel-finder and tile-finder tables that
// this processor runs, against the table's scalar entry, on the same inputs
// in cache: a rough guide to what a vector candidate gains (under an
// emulator such as qemu-user only a very rough one), and a check that each
// gives the scalar entry's bits on them. Best of five runs. Then each vector
// band test against place_window's own test of the band, localization by
// localization, on positions and widths with NaNs, infinities and huge
// values among them, and with infinite scales: the same lanes kept, and no
// floating-point flag the scalar test does not raise.
#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../render/gaussian_splat.hpp"
#include "../render/point_finders.hpp"
#include "../vector/maths.hpp"

namespace {

// Keeps the shortest of five runs, since interruptions only add time. `run` is called five times
// over the same buffers, so it must overwrite its results and not accumulate them.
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

// 65536 values of each kind, a multiple of the 64 that the timing loops step by, so no block runs
// past the end. x and y span -20 to 1080, beyond the 1024 given to the grid and layout in main, so
// that points fall outside as well.
struct inputs {
    std::vector<double> args;
    std::vector<float> x, y;
    inputs() : args(1 << 16), x(1 << 16), y(1 << 16) {
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        auto uniform = [&state] {
            // A linear congruential step modulo 2^64. Its low bits have short periods, so the
            // shift keeps the upper 53.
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
    // The scalar entry runs first: its time is the base of each ratio and its bytes are what each
    // candidate must reproduce.
    const double scalar_ms = time(table.scalar(), scalar_out);
    int differs = 0;
    for (const auto &e : table.entries) {
        // Must come before the timing call, as running a candidate the processor does not support
        // could stop the program on an illegal instruction.
        if (!nimbra::vector::supported(e.needs)) continue;
        const double ms = time(e.impl, out);
        // Compares bytes, not numbers: equal NaN bits match, while 0.0 and -0.0 do not.
        const bool same = out == scalar_out;
        differs |= !same;
        // Above 1 means faster than the scalar entry: 8 ms against 2 ms prints 4.00x.
        std::printf("%-8s %-7s %8.3f ms  %5.2fx the scalar entry  %s\n", what, nimbra::vector::name_of(e.needs), ms,
                    scalar_ms / ms, same ? "same bits" : "DIFFERENT BITS");
    }
    return differs;
}

// Replaces what `out` held and does not append, which is why the callers that join several arrays
// go through a second buffer. T must be trivially copyable for the memcpy.
template <class T>
void keep(std::vector<unsigned char> &out, const std::vector<T> &v) {
    out.resize(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
}

// The band test of candidate `test` against reach_of's rule, which
// place_window applies first, over every group of 16 of n localizations.
int check_band_test(nimbra::render::band_test_fn test, const char *name) {
    namespace nr = nimbra::render;
    // Among them are values on both sides of what a 64-bit integer holds: 2^62 fits, while 2^63
    // and -2^70 do not.
    constexpr float specials[] = {NAN, INFINITY, -INFINITY, 0x1p62f, 0x1p63f, -0x1p70f, 1e30f, -0.0f, 0.004f};
    std::vector<float> x(4096), y(4096), sx(4096), sy(4096);
    std::uint64_t state = 0x2545f4914f6cdd1dull;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 11;
    };
    // One draw decides everything. One value in sixteen or so is special, and r / 16 picks which:
    // r = 160 gives 10 % 9 = 1, so INFINITY. The others lie between offset and offset + scale.
    auto value = [&](double scale, double offset) {
        const std::uint64_t r = next();
        if (r % 16 == 0) return specials[r / 16 % std::size(specials)];
        return static_cast<float>(offset + scale * static_cast<double>(r % 1000003) / 1000003.0);
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = value(600.0, -50.0);
        y[i] = value(600.0, -50.0);
        // Both widths get the same value, from -0.5 to 7.5 apart from the specials, so negative
        // ones are tried too.
        sx[i] = sy[i] = value(8.0, -0.5);
    }
    // The target below claims 500 by 500 pixels, but nothing is rendered here and only its
    // geometry matters. Do not hand it to code that draws.
    std::vector<float> image(1);
    int bad = 0;
    long kept = 0, checked = 0;
    // 216 combinations, each over 256 groups. NaN and negative `roiks`, a negative cap and a band
    // that starts above row 0 are included on purpose, as both tests must agree on them too.
    for (const float inv : {1.0f, 0.37f, INFINITY})
        for (const float roiks : {2.7f, -1.0f, INFINITY, NAN})
            for (const std::int32_t cap : {512, 3, -2})
                for (const std::int64_t stride : {1, 0})
                    for (const auto &[row0, row1] : {std::pair{0, 100}, std::pair{100, 200}, std::pair{-5, 7}}) {
                        const nr::localization_view v{x.data(), y.data(), sx.data(), sy.data(), sx.data(),
                                                      nullptr,  4096,     stride,    0};
                        const nr::render_target t{image.data(), nullptr, 500, 500, 1.5f, -2.0f, inv};
                        // Must describe the same positions, widths, stride and scale as `v` and
                        // `t`; otherwise the two tests would answer different questions and a
                        // mismatch would mean nothing.
                        const nr::band_test_args a{x.data(), y.data(), sy.data(), stride, t.x0, t.y0,
                                                   inv,      roiks,    cap,       row0,   row1};
                        for (std::int64_t start = 0; start < 4096; start += 16) {
                            // Group sizes cycle through 16, 15 and 14 to try partly filled groups:
                            // start = 32 is group 2 and gives 14. The test must leave the bits
                            // from m upwards clear, since the whole mask is compared.
                            const int m = static_cast<int>(std::min<std::int64_t>(16, 4096 - start) - (start / 16) % 3);
                            std::feclearexcept(FE_ALL_EXCEPT);
                            std::uint32_t want = 0;
                            for (int k = 0; k < m; ++k) {
                                nr::vertical_reach r;
                                // The band holds row0 but not row1. With iy = 103 and reach 3, the
                                // rows begin at 100: band 0 to 100 drops the localization and band
                                // 100 to 200 keeps it. `r` is read only after reach_of returns
                                // true.
                                if (nr::reach_of(v, t, roiks, cap, start + k, r) && r.iy + r.reach >= row0 &&
                                    r.iy - r.reach < row1)
                                    want |= 1u << k;
                            }
                            // Must be read before the next clear. Inexact and underflow are left
                            // out, so a candidate may differ in those.
                            const int scalar_flags = std::fetestexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
                            std::feclearexcept(FE_ALL_EXCEPT);
                            const std::uint32_t got = test(a, start, m);
                            const int flags = std::fetestexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
                            // Only extra flags count. A candidate that raises fewer than the
                            // scalar loop did over the same m localizations still passes.
                            if (got != want || (flags & ~scalar_flags) != 0) {
                                // Prints the first five mismatches; the rest are only counted.
                                if (bad < 5)
                                    std::printf(
                                        "band_test %s: start %lld inv %g roiks %g cap %d: kept %#x, want %#x, "
                                        "flags %#x beyond the scalar's %#x\n",
                                        name, static_cast<long long>(start), double(inv), double(roiks), cap, got, want,
                                        flags, scalar_flags);
                                ++bad;
                            }
                            // Counts the lanes the scalar rule keeps, so the printed total does
                            // not depend on the candidate.
                            kept += std::popcount(want);
                            checked += m;
                        }
                    }
    std::printf("band_test %-7s %ld localizations, %ld kept: %s\n", name, checked, kept,
                bad == 0 ? "the scalar test's lanes, no flag beyond its own" : "DIFFERENT");
    return bad != 0;
}

}  // namespace

int main() {
    nimbra::vector::choose_ceiling();
    const inputs in;
    // Each timed run makes 16 passes over the 65536 inputs, 1048576 values, to outlast the clock's
    // resolution.
    const int rounds = 16;
    int differs =
        report("exp", nimbra::vector::exp_blocks, [&](nimbra::vector::exp_block_fn f, std::vector<unsigned char> &out) {
            std::vector<double> y(in.args.size());
            const double ms = best_ms([&] {
                for (int r = 0; r < rounds; ++r)
                    for (std::size_t k = 0; k < y.size(); k += 64) f(in.args.data() + k, y.data() + k, 64);
            });
            // Copied after the timing, so the copy is not part of the milliseconds.
            keep(out, y);
            return ms;
        });
    const nimbra::render::pixel_grid grid{0.0f, 0.0f, 1.0f, 1024, 256, 768};
    differs |= report(
        "pixels", nimbra::render::pixel_finders, [&](nimbra::render::pixels_fn f, std::vector<unsigned char> &out) {
            std::vector<std::int32_t> ix(in.x.size()), iy(in.x.size());
            // One 64-bit mask for each block of 64 points, 1024 in all.
            std::vector<std::uint64_t> inside(in.x.size() / 64);
            const double ms = best_ms([&] {
                for (int r = 0; r < rounds; ++r)
                    for (std::size_t k = 0; k < in.x.size(); k += 64)
                        inside[k / 64] = f(grid, in.x.data() + k, in.y.data() + k, 64, ix.data() + k, iy.data() + k);
            });
            // Joins ix, iy and the masks in a fixed order for the byte comparison. Nothing is
            // masked out first, so candidates must also agree on the ix and iy of points outside.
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
            // Taken only after the unused slots are zeroed, so candidates may leave different
            // values there without being reported.
            keep(out, tile);
            std::vector<unsigned char> more;
            keep(more, slot);
            out.insert(out.end(), more.begin(), more.end());
            return ms;
        });
    // The scalar entry is skipped, since the check compares with reach_of directly and not with
    // that entry.
    for (const auto &e : nimbra::render::band_tests.entries)
        if (e.needs != nimbra::vector::candidate::scalar && nimbra::vector::supported(e.needs))
            differs |= check_band_test(e.impl, nimbra::vector::name_of(e.needs));
    // Nonzero when any bits, lanes or flags were wrong; the timings do not affect it.
    return differs;
}
