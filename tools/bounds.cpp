// Times single steps that any pass of a given design must take, alone, so
// that a benchmark target can be set against them (scripts/bounds.sh):
//
// - R2: the erf of every pixel edge of 1 M Gaussian windows (widths 0.5 to 2
//   pixels, roiks 2.7), a group of sixteen windows at a time as the Gaussian
//   pass takes them, with the block function chosen at import. The groups
//   are reused so that the arguments stay in cache: only the erf is timed.
// - R2: the rows of 1 M Gaussian windows added into an image that stays in
//   cache (512 x 512), with the rows function chosen at import, each
//   window's erf values given: 4096 windows of the benchmark's widths, used
//   again and again at random places.
// - R1c: reading each of 10 M points' colour in the order a tile's
//   additions read it (the tiles of a 4096 x 4096 image, each point's index
//   from its tile's list, its colour requested 64 entries ahead), with
//   nothing done but a sum. The colours lie in huge pages, as NumPy's large
//   arrays do.
// - R1: the least a tile-by-tile binning of 10 M points into a 4096 x 4096
//   image does beside reading the positions: each point's tile and place,
//   found beforehand and packed in 4 bytes, read once and written to its
//   tile's list (each list's place and length known beforehand, so no chunks
//   are taken; with the same request ahead as the renderer's lists: without
//   it 26 ms, and gathering each list's entries in cache and writing them
//   out a line at a time past the cache was no faster than with it); then
//   each tile's list added into the image while the tile sits in cache, or
//   counted, a byte a pixel, and written out; and the image's fresh pages
//   faulted in. Every buffer but the new image is touched before it is
//   timed. Then the binning that needs no lists: each point counted into a
//   byte a pixel of the whole image, which stays in the last-level cache.
// - D1: the two steps of the cost that follow the reading of its 15 M pairs,
//   each alone and in cache: the exponential of every pair's argument, 64
//   at a time with the block function chosen at import; and the sum of the
//   kernel values with the gradient's updates, with the row updates chosen
//   at import, the pairs' segments drawn at random among 200.
//   (These overlap the waits for the pairs' records in the cost itself, so
//   they show where its work lies, not how fast it could be.)
// - D1: the reading alone, on one thread and on two: 15 M pairs among 1 M
//   localizations laid out as the benchmark's (90 % of them in 5000
//   clusters, their frames in random order; each pair two members of one
//   cluster, ascending by its first index, thinned at random to 15 M), each
//   pair's indices read from two arrays and its two records (32 bytes, one
//   cache line each, in huge pages) requested 32 pairs ahead and read, with
//   nothing done but the separations' squares. A thread takes half the
//   pairs, as the kernels split them.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../common/huge_buffer.hpp"
#include "../common/platform.hpp"
#include "../drift/pair_blocks.hpp"
#include "../drift/pair_rows.hpp"
#include "../render/gaussian_splat.hpp"
#include "../vector/maths.hpp"

namespace {

constexpr int rounds = 7;

// One run of step(), in milliseconds.
template <class Step>
double ms_of(Step &&step) {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of `rounds` runs of step(), in milliseconds.
template <class Step>
double fastest(Step &&step) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) best = std::min(best, ms_of(step));
    return best;
}

// One axis of a window of the R2 benchmark's widths (0.5 to 2 pixels,
// roiks 2.7): its 2h + 2 edges' erf arguments appended to `out` by the
// Gaussian pass's own functions; returns h.
int window_axis(std::mt19937 &rng, std::vector<float> &out) {
    namespace r = nimbra::render;
    std::uniform_real_distribution<float> width(0.5f, 2.0f), offset(-0.5f, 0.5f);
    const float s = width(rng), d = offset(rng);
    const int h = r::half_width(s, 2.7f, 512);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(2 * h + 2));
    r::edge_arguments(out.data() + at, h, d, r::edge_scale(s), 0, 2 * h + 2);
    return h;
}

// Where each tile's list starts when the lists lie one after the other,
// and where the last one ends: tile(i) gives point i's tile.
template <class Tiles>
std::vector<std::int64_t> list_starts(const Tiles &tile, std::int64_t n, int tiles) {
    std::vector<std::int64_t> first(static_cast<std::size_t>(tiles) + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) ++first[static_cast<std::size_t>(tile(i)) + 1];
    for (std::size_t t = 0; t < static_cast<std::size_t>(tiles); ++t) first[t + 1] += first[t];
    return first;
}

void erf_of_window_edges() {
    using nimbra::vector::erf_block;
    std::mt19937 rng(3);
    constexpr int windows = 1000000, group = 16, kept = 500;
    const int lanes = nimbra::vector::erf_block_width();
    std::vector<float> args;
    std::vector<std::size_t> starts;
    std::int64_t edges = 0;
    for (int g = 0; g < kept; ++g) {
        starts.push_back(args.size());
        for (int k = 0; k < 2 * group; ++k) edges += 2 * window_axis(rng, args) + 2;
        while (args.size() % static_cast<std::size_t>(lanes) != 0) args.push_back(0.0f);
    }
    starts.push_back(args.size());
    std::vector<float> out(args.size());
    const int passes = windows / (group * kept);
    const double best = fastest([&] {
        for (int pass = 0; pass < passes; ++pass)
            for (std::size_t g = 0; g < static_cast<std::size_t>(kept); ++g)
                erf_block(args.data() + starts[g], out.data() + starts[g],
                          static_cast<std::int64_t>(starts[g + 1] - starts[g]));
    });
    std::printf("R2: erf of %lld window edges, %d at a time, in cache: %.1f ms\n",
                static_cast<long long>(edges) * passes, lanes, best);
}

void window_rows_in_cache() {
    const nimbra::render::window_rows_fn rows = nimbra::render::window_row_adders.use().plain;
    constexpr int kinds = 4096, size = 512, windows = 1000000;
    std::mt19937 rng(3);
    struct shape {
        std::int64_t hx, hy;
        std::size_t ex, ey;  // where each axis's erf values start
    };
    std::vector<shape> shapes;
    std::vector<float> erf_values;
    std::int64_t pixels = 0;
    for (int k = 0; k < kinds; ++k) {
        shape w{};
        w.ex = erf_values.size();
        w.hx = window_axis(rng, erf_values);
        w.ey = erf_values.size();
        w.hy = window_axis(rng, erf_values);
        shapes.push_back(w);
    }
    for (float &value : erf_values) value = std::erf(value);
    std::vector<float> image(std::size_t{size} * size, 0.0f);
    std::vector<std::int32_t> at(windows), kind(windows);
    std::uniform_int_distribution<int> where(16, size - 17), which(0, kinds - 1);
    for (int k = 0; k < windows; ++k) {
        at[static_cast<std::size_t>(k)] = where(rng) * size + where(rng);
        kind[static_cast<std::size_t>(k)] = which(rng);
        const shape &w = shapes[static_cast<std::size_t>(kind[static_cast<std::size_t>(k)])];
        pixels += (2 * w.hx + 1) * (2 * w.hy + 1);
    }
    const double best = fastest([&] {
        for (std::size_t k = 0; k < static_cast<std::size_t>(windows); ++k) {
            const shape &w = shapes[static_cast<std::size_t>(kind[k])];
            float *first = image.data() + at[k] - w.hy * size - w.hx;
            rows({first, nullptr, nullptr, erf_values.data() + w.ex, erf_values.data() + w.ey, size, 2 * w.hy + 1,
                  2 * w.hx + 1, 1.0f});
        }
    });
    std::printf("R2: the rows of %d windows (%lld pixels) added in cache: %.1f ms (pixel %g)\n", windows,
                static_cast<long long>(pixels), best, static_cast<double>(image[std::size_t{size} * size / 2]));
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
    std::vector<std::int64_t> first =
        list_starts([&](std::int64_t i) { return tile[static_cast<std::size_t>(i)]; }, n, tiles);
    const nimbra::huge_buffer<std::uint32_t> who(n);
    for (std::int64_t i = 0; i < n; ++i)
        who[static_cast<std::size_t>(first[static_cast<std::size_t>(tile[static_cast<std::size_t>(i)])]++)] =
            static_cast<std::uint32_t>(i);
    float sum = 0.0f;
    const double best = fastest([&] {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (std::int64_t e = 0; e < n; ++e) {
            if (e + 64 < n) nimbra::prefetch(color.get() + 3 * std::int64_t{who[static_cast<std::size_t>(e + 64)]});
            const float *c = color.get() + 3 * std::int64_t{who[static_cast<std::size_t>(e)]};
            s0 += c[0];
            s1 += c[1];
            s2 += c[2];
        }
        sum += s0 + s1 + s2;
    });
    std::printf("R1c: the colours of %lld points read in tile order: %.1f ms (sum %g)\n", static_cast<long long>(n),
                best, static_cast<double>(sum));
}

void points_by_tile() {
    constexpr std::int64_t n = 10000000;
    constexpr int size = 4096, rows_per_tile = 16, tiles = size / rows_per_tile;
    constexpr std::size_t pixels = std::size_t{size} * size;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> where(0.0f, static_cast<float>(size));
    const nimbra::huge_buffer<std::uint32_t> key(n);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto ix = static_cast<std::uint32_t>(where(rng)), iy = static_cast<std::uint32_t>(where(rng));
        key[static_cast<std::size_t>(i)] = (iy / rows_per_tile) << 16 | ((iy % rows_per_tile) * size + ix);
    }
    const std::vector<std::int64_t> first =
        list_starts([&](std::int64_t i) { return key[static_cast<std::size_t>(i)] >> 16; }, n, tiles);
    const nimbra::huge_buffer<std::uint16_t> list(n);
    const nimbra::huge_buffer<float> image(pixels);
    std::fill(list.get(), list.get() + n, std::uint16_t{0});
    std::fill(image.get(), image.get() + pixels, 0.0f);
    auto write_lists = [&] {
        std::vector<std::int64_t> at(first.begin(), first.end() - 1);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint32_t k = key[static_cast<std::size_t>(i)];
            const std::int64_t e = at[k >> 16]++;
            // each list is a write stream of its own, more than the
            // processor's prefetcher follows
            nimbra::prefetch_for_write(list.get() + e + 128);
            list[static_cast<std::size_t>(e)] = static_cast<std::uint16_t>(k);
        }
    };
    auto add_lists = [&] {
        for (std::size_t t = 0; t < tiles; ++t) {
            float *tile = image.get() + t * rows_per_tile * size;
            for (std::int64_t e = first[t]; e < first[t + 1]; ++e) tile[list[static_cast<std::size_t>(e)]] += 1.0f;
        }
    };
    // the one weight allows counting here too: a byte a pixel of the tile,
    // mostly in the first-level cache, then written out as floats
    std::vector<std::uint8_t> tally(std::size_t{1} << 16);
    auto count_lists = [&] {
        for (std::size_t t = 0; t < tiles; ++t) {
            std::fill(tally.begin(), tally.end(), std::uint8_t{0});
            for (std::int64_t e = first[t]; e < first[t + 1]; ++e) ++tally[list[static_cast<std::size_t>(e)]];
            float *tile = image.get() + t * rows_per_tile * size;
            for (std::size_t p = 0; p < tally.size(); ++p) tile[p] = static_cast<float>(tally[p]);
        }
    };
    auto fault_image = [&] {
        const nimbra::huge_buffer<float> fresh(pixels);
        for (std::size_t p = 0; p < pixels; p += 1024) fresh[p] = 1.0f;
    };
    // The steps take turns, round by round, as a call's would: a new image
    // faulted in right after the last one was freed comes faster.
    double scatter = 1e30, add = 1e30, add_counts = 1e30, fault = 1e30;
    for (int round = 0; round < rounds; ++round) {
        scatter = std::min(scatter, ms_of(write_lists));
        add = std::min(add, ms_of(add_lists));
        add_counts = std::min(add_counts, ms_of(count_lists));
        fault = std::min(fault, ms_of(fault_image));
    }
    // Counting instead, which the one weight for all points allows: a byte a
    // pixel (16 MB, held in the last-level cache), each point's pixel found
    // beforehand, the counters requested 128 points ahead (16 and 32: 42-44 ms).
    const nimbra::huge_buffer<std::uint32_t> pixel(n);
    const nimbra::huge_buffer<std::uint8_t> count(pixels);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t k = key[static_cast<std::size_t>(i)];
        pixel[static_cast<std::size_t>(i)] = (k >> 16) * rows_per_tile * size + (k & 0xffff);
    }
    std::fill(count.get(), count.get() + pixels, std::uint8_t{0});
    const double counting = fastest([&] {
        for (std::int64_t i = 0; i < n; ++i) {
            if (i + 128 < n) nimbra::prefetch_for_write(count.get() + pixel[static_cast<std::size_t>(i + 128)]);
            ++count[pixel[static_cast<std::size_t>(i)]];
        }
    });
    std::printf("R1: %lld points counted into a byte a pixel %.1f ms\n", static_cast<long long>(n), counting);
    std::printf(
        "R1: %lld points written to their tiles' lists %.1f ms, the lists added %.1f ms (counted and "
        "written out %.1f ms), a new image faulted in %.1f ms: %.1f ms (%.1f ms) (pixel %g)\n",
        static_cast<long long>(n), scatter, add, add_counts, fault, scatter + add + fault, scatter + add_counts + fault,
        static_cast<double>(image[pixels / 2]));
}

void drift_pair_steps() {
    constexpr int block = 64, blocks = 1000, n = block * blocks, passes = 15000000 / n;
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> segment(0, 199);
    constexpr auto width = nimbra::drift::pair_row_width;
    std::vector<double> arg(n), e(n);
    struct alignas(32) separation {
        double v[width];
    };
    std::vector<separation> d(n);
    std::vector<std::int64_t> ti(n), tj(n);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
        arg[k] = -40.0 * unit(rng);
        for (int c = 0; c < 3; ++c) d[k].v[c] = unit(rng) - 0.5;
        d[k].v[3] = d[k].v[2];
        ti[k] = segment(rng);
        do tj[k] = segment(rng);
        while (tj[k] == ti[k]);
        ti[k] *= width;
        tj[k] *= width;
    }
    std::vector<double> rows(nimbra::drift::pair_row_width * 200, 0.0);
    const auto cost_rows = nimbra::drift::pair_row_updates.use().cost;
    const double exps = fastest([&] {
        for (int pass = 0; pass < passes; ++pass)
            for (int b = 0; b < blocks; ++b)
                nimbra::vector::exp_block(arg.data() + b * block, e.data() + b * block, block);
    });
    double total = 0.0;
    const double updates = fastest([&] {
        double sum = 0.0;
        for (int pass = 0; pass < passes; ++pass)
            for (std::size_t b = 0; b < static_cast<std::size_t>(n); b += block)
                sum = cost_rows({e.data() + b, &d[b].v, ti.data() + b, tj.data() + b, rows.data(), 0.01, 0.05, block},
                                sum);
        total += sum + rows[5];
    });
    std::printf("D1: the exponentials of %d pairs %.1f ms, their sum and gradient updates %.1f ms (%g)\n", passes * n,
                exps, updates, total);
}

void drift_pair_reads() {
    constexpr std::int64_t n = 1000000, sites = 5000, wanted = 15000000, ahead = 32;
    using record = nimbra::drift::located<double>;  // the kernels' own 32-byte record
    nimbra::huge_buffer<record> table(static_cast<std::size_t>(n));
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
        table[k] = {{unit(rng), unit(rng), unit(rng)}, static_cast<std::int64_t>(k % 200)};
    // each cluster's members in index (frame) order; the background has no pairs
    std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(sites));
    std::uniform_int_distribution<std::int64_t> site(0, sites - 1);
    for (std::int64_t k = 0; k < n; ++k)
        if (unit(rng) < 0.9) members[static_cast<std::size_t>(site(rng))].push_back(k);
    std::vector<std::int64_t> cluster_of(static_cast<std::size_t>(n), -1), place(static_cast<std::size_t>(n), 0);
    double all = 0.0;
    for (std::size_t c = 0; c < members.size(); ++c) {
        const auto size = static_cast<double>(members[c].size());
        all += size * (size - 1) / 2;
        for (std::size_t m = 0; m < members[c].size(); ++m) {
            cluster_of[static_cast<std::size_t>(members[c][m])] = static_cast<std::int64_t>(c);
            place[static_cast<std::size_t>(members[c][m])] = static_cast<std::int64_t>(m);
        }
    }
    const double keep = static_cast<double>(wanted) / all;
    std::vector<std::int64_t> first, second;
    first.reserve(static_cast<std::size_t>(wanted) * 11 / 10);
    second.reserve(static_cast<std::size_t>(wanted) * 11 / 10);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = cluster_of[static_cast<std::size_t>(i)];
        if (c < 0) continue;
        const auto &mine = members[static_cast<std::size_t>(c)];
        for (std::size_t m = static_cast<std::size_t>(place[static_cast<std::size_t>(i)]) + 1; m < mine.size(); ++m)
            if (unit(rng) < keep) {
                first.push_back(i);
                second.push_back(mine[m]);
            }
    }
    const auto pairs = static_cast<std::int64_t>(first.size());
    auto read = [&](std::int64_t begin, std::int64_t end) {
        std::uint64_t bits = 0;  // not a sum: its chain of additions would be the bound
        for (auto p = static_cast<std::size_t>(begin); p < static_cast<std::size_t>(end); ++p) {
            if (p + ahead < static_cast<std::size_t>(end)) {
                nimbra::prefetch(table.get() + first[p + ahead]);
                nimbra::prefetch(table.get() + second[p + ahead]);
            }
            const record &a = table[static_cast<std::size_t>(first[p])];
            const record &b = table[static_cast<std::size_t>(second[p])];
            double q = 0.0;
            for (int c = 0; c < 3; ++c) q += (a.pos[c] - b.pos[c]) * (a.pos[c] - b.pos[c]);
            bits ^= std::bit_cast<std::uint64_t>(q);
        }
        return bits;
    };
    std::uint64_t total = 0;
    const double one = fastest([&] { total += read(0, pairs); });
    const double two = fastest([&] {
        std::uint64_t other = 0;
        std::thread helper([&] { other = read(pairs / 2, pairs); });
        total += read(0, pairs / 2);
        helper.join();
        total += other;
    });
    std::printf(
        "D1: the records of %lld pairs read alone, %lld localizations in 32-byte records: %.1f ms, on two threads "
        "%.1f ms (%llx)\n",
        static_cast<long long>(pairs), static_cast<long long>(n), one, two, static_cast<unsigned long long>(total));
}

}  // namespace

int main() {
    nimbra::vector::choose_ceiling();
    nimbra::vector::choose(nimbra::vector::erf_blocks);
    nimbra::vector::choose(nimbra::vector::exp_blocks);
    nimbra::vector::choose(nimbra::drift::pair_row_updates);
    nimbra::vector::choose(nimbra::render::window_row_adders);
    erf_of_window_edges();
    window_rows_in_cache();
    colours_in_tile_order();
    points_by_tile();
    drift_pair_steps();
    drift_pair_reads();
}
