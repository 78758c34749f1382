// Splits the image rows into R bands. Every band visits, in order, the
// localizations that reach it (all of them, tested as it goes, or, for
// Gaussians, copies of its own made first) and writes only its own rows, so
// the threads share the images without locks and every pixel sums in
// localization order for any split. Point binning on
// images too large for the caches goes tile by tile instead (tiled_points).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "../common/cache_line.hpp"
#include "../common/huge_buffer.hpp"
#include "../common/worker_threads.hpp"
#include "../common/zeroed_buffer.hpp"
#include "gaussian_splat.hpp"
#include "render_call.hpp"
#include "tiled_points.hpp"

namespace nimbra::render {

struct pass_options {
    bool gaussian;
    float roiks;
    std::int32_t max_halfwidth;
};

// Scratch a call may use beyond its inputs and outputs: 5 % of them plus
// 16 MiB, less 1 MiB kept for the call's other needs.
inline std::int64_t scratch_budget(const localization_view &v, const render_target &t, const pass_options &opt) {
    const std::int64_t per_localization =
        8 + (opt.gaussian ? 8 * v.sigma_stride : 0) + 4 * v.weight_stride + (v.color != nullptr ? 12 : 0);
    const std::int64_t pixels = std::int64_t{t.nx} * t.ny;
    const std::int64_t bytes = v.n * per_localization + pixels * (t.color != nullptr ? 16 : 4);
    return bytes / 20 + (std::int64_t{15} << 20);
}

// Every band's localizations for the Gaussian pass, copied into a bucket of
// its own before the bands run, so that a band reads only its own, one after
// the other, rather than picking them out of all of them: tested, that is
// work that grows with the bands, and picked by a list of indices, every
// band still reads nearly every cache line of the inputs where they lie in
// random order. The localizations go in batches, in index order, sized to
// the call's scratch budget. Within a batch they are cut into `parts`
// contiguous parts; each part counts what it gives each band, then copies
// them into its stretch of each band's bucket, so that a bucket is in
// localization order and every pixel still sums in that order.
class band_buckets {
public:
    // Bytes of one copied localization: what varies from one to the next.
    static std::int64_t record_bytes(const localization_view &v) {
        return 8 + 8 * v.sigma_stride + 4 * v.weight_stride + (v.color != nullptr ? 12 : 0);
    }

    // Copying costs two passes over the localizations, about what two
    // bands' tests cost; worth it from two bands on, where the bookkeeping
    // is small.
    static bool wanted(const localization_view &v, std::int64_t bands, std::int32_t parts) {
        return bands >= 2 && v.n >= 1 && bands * parts <= (std::int64_t{1} << 18);
    }

    // Bytes per copy, with each localization's first and last band noted
    // between the passes.
    static std::int64_t bytes_per_copy(const localization_view &v) { return record_bytes(v) + 8; }

    // The counts, cursors and bucket starts, with each part's padding.
    static std::int64_t bookkeeping_bytes(std::int64_t bands, std::int32_t parts) {
        return (2 * parts * padded_stride<std::int64_t>(bands) + bands + 1) *
               static_cast<std::int64_t>(sizeof(std::int64_t));
    }

    band_buckets(const localization_view &v, std::int64_t bands, std::int32_t parts, std::int64_t capacity)
        : v_(v),
          bands_(bands),
          parts_(parts),
          capacity_(capacity),
          reached_(2 * static_cast<std::size_t>(capacity)),
          // Each part's counts and cursors fill whole cache lines of their
          // own: parts that shared a line, each adding to it for every
          // localization, made the count pass twice as slow on eight threads.
          stride_(padded_stride<std::int64_t>(bands)),
          counts_(parts * stride_),
          cursor_(parts * stride_),
          first_(static_cast<std::size_t>(bands) + 1, 0),
          // one buffer for every field: one partly used last page
          store_(static_cast<std::size_t>(capacity * record_bytes(v) / 4)),
          x_(store_.get()),
          y_(x_ + capacity),
          sx_(y_ + capacity),
          sy_(sx_ + capacity * v.sigma_stride),
          w_(sy_ + capacity * v.sigma_stride),
          c_(w_ + capacity * v.weight_stride) {}

    // The batch the next passes work on: localizations [from, to), at most
    // `capacity` of them.
    void start_batch(std::int64_t from, std::int64_t to) {
        b0_ = from;
        b1_ = to;
        std::fill(counts_.data(), counts_.data() + parts_ * stride_, 0);
    }

    // Part p's count, in the calling thread's scratch, and the bands each
    // localization reaches, noted for the copies: decided once.
    status count(const render_target &t, const pass_options &opt, std::int64_t rows_per_band, std::int32_t p,
                 stop_token &token) noexcept {
        std::int64_t *const mine = counts_.data() + p * stride_;
        std::uint32_t *const reached = reached_.get();
        const localization_view v = v_;  // a copy, whose fields stay in registers
        const std::int64_t from = part_begin(p), to = part_begin(p + 1);
        for (std::int64_t i = from; i < to; ++i) {
            if ((i & 4095) == 0 && token.requested()) return status::interrupted;
            std::int64_t lo = 0, hi = -1;
            const bool any = bands_reached(v, t, opt.roiks, opt.max_halfwidth, rows_per_band, i, lo, hi);
            // bands lie below 2^18 (the bookkeeping's bound)
            reached[2 * (i - b0_)] = any ? static_cast<std::uint32_t>(lo) : none;
            reached[2 * (i - b0_) + 1] = static_cast<std::uint32_t>(hi);
            if (!any) continue;
            for (std::int64_t b = lo; b <= hi; ++b) ++mine[b];
        }
        return status::ok;
    }

    // Where each part writes into each band's bucket; false when the
    // batch's copies would not fit.
    bool place() {
        std::int64_t at = 0;
        for (std::int64_t b = 0; b < bands_; ++b) {
            first_[static_cast<std::size_t>(b)] = at;
            for (std::int32_t p = 0; p < parts_; ++p) {
                const std::int64_t k = p * stride_ + b;
                cursor_[k] = at;
                at += counts_[k];
            }
        }
        first_[static_cast<std::size_t>(bands_)] = at;
        return at <= capacity_;
    }

    // Part p's copies, into the bands the count noted: each part fills its
    // stretches exactly. The copies are of the inputs as they are now; where
    // another thread rewrote them since the count, a band's pass still
    // clips each window to the band's rows.
    status write(std::int32_t p, stop_token &token) noexcept {
        std::int64_t *const cursor = cursor_.data() + p * stride_;
        const std::uint32_t *const reached = reached_.get();
        const std::int64_t from = part_begin(p), to = part_begin(p + 1);
        for (std::int64_t i = from; i < to; ++i) {
            if ((i & 4095) == 0 && token.requested()) return status::interrupted;
            const std::uint32_t lo = reached[2 * (i - b0_)], hi = reached[2 * (i - b0_) + 1];
            if (lo == none) continue;
            for (std::int64_t b = lo; b <= hi; ++b) copy(i, cursor[b]++);
        }
        return status::ok;
    }

    // Band b's copies of this batch, as localizations of their own.
    localization_view of(std::int64_t band) const {
        const std::int64_t at = first_[static_cast<std::size_t>(band)];
        const std::int64_t n = first_[static_cast<std::size_t>(band) + 1] - at;
        const bool own_widths = v_.sigma_stride != 0;
        return {x_ + at,
                y_ + at,
                own_widths ? sx_ + at : v_.sigma_x,
                own_widths ? sy_ + at : v_.sigma_y,
                v_.weight_stride != 0 ? w_ + at : v_.weight,
                v_.color != nullptr ? c_ + 3 * at : nullptr,
                n,
                v_.sigma_stride,
                v_.weight_stride};
    }

private:
    // The first band noted for a localization that reaches none.
    static constexpr std::uint32_t none = UINT32_MAX;

    std::int64_t part_begin(std::int64_t p) const { return b0_ + nimbra::part_begin(b1_ - b0_, p, parts_); }

    void copy(std::int64_t i, std::int64_t at) noexcept {
        const auto k = static_cast<std::size_t>(at);
        x_[k] = v_.x[i];
        y_[k] = v_.y[i];
        if (v_.sigma_stride != 0) {
            sx_[k] = v_.sigma_x[i];
            sy_[k] = v_.sigma_y[i];
        }
        if (v_.weight_stride != 0) w_[k] = v_.weight[i];
        if (v_.color != nullptr)
            for (int j = 0; j < 3; ++j) c_[3 * k + static_cast<std::size_t>(j)] = v_.color[3 * i + j];
    }

    const localization_view &v_;
    std::int64_t bands_;
    std::int32_t parts_;
    std::int64_t capacity_;
    std::int64_t b0_ = 0, b1_ = 0;
    huge_buffer<std::uint32_t> reached_;  // first and last band, per localization of the batch
    std::int64_t stride_;                 // between two parts' counts (and cursors)
    zeroed_buffer<std::int64_t> counts_, cursor_;
    std::vector<std::int64_t> first_;
    huge_buffer<float> store_;
    float *x_, *y_, *sx_, *sy_, *w_, *c_;
};

// The mean height and area, in pixels, of the windows of an even sample of
// the localizations (their widths alone; positions do not matter here).
struct window_sizes {
    double height, area;
};

// The half-widths of the window that the widths at sigma index i give, and
// its height and width clipped to the image.
struct window_extent {
    std::int64_t hx, hy, height, width;
};

inline window_extent extent_of(const localization_view &v, const render_target &t, const pass_options &opt,
                               std::int64_t i) {
    const std::int64_t hx = half_width(t.inv_pixelsize * v.sigma_x[i], opt.roiks, opt.max_halfwidth);
    const std::int64_t hy = half_width(t.inv_pixelsize * v.sigma_y[i], opt.roiks, opt.max_halfwidth);
    return {hx, hy, std::min<std::int64_t>(2 * hy + 1, t.ny), std::min<std::int64_t>(2 * hx + 1, t.nx)};
}

inline window_sizes sample_windows(const localization_view &v, const render_target &t, const pass_options &opt) {
    const std::int64_t count = v.sigma_stride == 0 ? std::min<std::int64_t>(v.n, 1) : v.n;
    const std::int64_t samples = std::min<std::int64_t>(count, 1024);
    if (samples == 0) return {1.0, 1.0};
    double height = 0.0, area = 0.0;
    for (std::int64_t k = 0; k < samples; ++k) {
        const window_extent w = extent_of(v, t, opt, nimbra::part_begin(count, k, samples) * v.sigma_stride);
        const auto h = static_cast<double>(w.height);
        height += h;
        area += h * static_cast<double>(w.width);
    }
    return {height / static_cast<double>(samples), area / static_cast<double>(samples)};
}

// What the windows of all the localizations cost a pass, in the units of
// the work count (pixel edges whose erf is taken plus pixels written): once
// each (`once`), and the edges by the height of the windows (class c: a
// height of at most 2^c rows, clipped to the image), which every band a
// window crosses after its first takes again. A pass over the widths alone.
struct window_costs {
    double once = 0.0;
    std::array<double, 34> edges_by_height{};

    // What a cut into bands of `rows` rows adds to `once`, at most: a window
    // of height h crosses at most ceil((h - 1) / rows) bands after its first.
    double repeated(std::int64_t rows) const {
        double extra = 0.0;
        for (std::size_t c = 1; c < edges_by_height.size(); ++c) {
            const std::int64_t beyond = ((std::int64_t{1} << c) - 1 + rows - 1) / rows;
            extra += static_cast<double>(beyond) * edges_by_height[c];
        }
        return extra;
    }
};

inline window_costs costs_of_windows(const localization_view &v, const render_target &t, const pass_options &opt) {
    window_costs costs;
    const std::int64_t count = v.sigma_stride == 0 ? std::min<std::int64_t>(v.n, 1) : v.n;
    const double each = v.sigma_stride == 0 ? static_cast<double>(v.n) : 1.0;
    for (std::int64_t i = 0; i < count; ++i) {
        const window_extent w = extent_of(v, t, opt, i);
        const double edges = static_cast<double>((w.hx > 0 ? 2 * w.hx + 2 : 0) + (w.hy > 0 ? 2 * w.hy + 2 : 0));
        costs.once += each * (edges + static_cast<double>(w.height) * static_cast<double>(w.width));
        costs.edges_by_height[static_cast<std::size_t>(std::bit_width(static_cast<std::uint64_t>(w.height - 1)))] +=
            each * edges;
    }
    return costs;
}

// How a pass is cut: `bands` bands of `rows_per_band` rows (the last may be
// shorter or empty), run by `threads` threads that take them as they come.
// The images do not depend on the cut, so it follows the work. A call gets
// no more threads than it asks for, than the processor has or than its work
// pays for (starting one costs about what binning 2^15 points does). A small
// call is cut into the bands asked for, as far as they cost it little; a large one
// into no more than the threads that can run at once, since every band reads
// its localizations and works out again the kernels of each window that
// crosses into it, unless its windows are wide enough to gain from bands
// that fit the caches.
struct band_plan {
    std::int32_t threads;
    std::int64_t bands, rows_per_band;
    window_sizes windows;  // of the sample the cut was decided by
};

inline band_plan plan_bands(const localization_view &v, const render_target &t, const pass_options &opt,
                            std::int32_t n_threads) {
    const std::int64_t ny = t.ny;
    const std::int64_t asked = nimbra::thread_count(n_threads, ny);
    const std::int64_t hardware = asked > 1 ? nimbra::hardware_threads() : 1;  // asked only when it matters
    const window_sizes w = opt.gaussian ? sample_windows(v, t, opt) : window_sizes{1.0, 1.0};
    // in points binned: a window costs about what binning 8 + area / 2 points does
    const double work = static_cast<double>(v.n) * (opt.gaussian ? 8.0 + w.area / 2.0 : 1.0);
    constexpr double per_thread = 32768.0, small = 1048576.0;
    // Bands beyond the hardware's threads cost a small call at most about
    // `small` points binned over all of them (every band of the band test
    // reads every localization), however many it asks for.
    const auto affordable = static_cast<std::int64_t>(std::min(small / std::max(work, 1.0), 1e9));
    std::int64_t bands =
        work < small ? std::min(asked, std::max(std::min(asked, hardware), affordable)) : std::min(asked, hardware);
    // Wide windows on an image larger than a core's caches: bands of a few
    // MiB of image each, even on one thread, keep a window's many rows in
    // cache (at least a window's height a band, so that few cross bands).
    // What these bands add to the work of the cut the threads ask for stays
    // within the work of the windows once each, whatever the mix of widths
    // (a few tall windows among many small ones would cross every band):
    // a pass over all the widths says, not the sample.
    if (opt.gaussian && w.area >= 256.0) {
        const double bytes = static_cast<double>(t.nx) * static_cast<double>(ny) * (t.color != nullptr ? 16.0 : 4.0);
        const double most = std::max(1.0, static_cast<double>(ny) / w.height);
        std::int64_t wide = static_cast<std::int64_t>(std::min(std::ceil(bytes / 4194304.0), most));
        if (wide > bands) {
            const window_costs costs = costs_of_windows(v, t, opt);
            const auto rows_for = [ny](std::int64_t b) { return (ny - 1 + b) / b; };
            const double allowed = costs.once + costs.repeated(rows_for(bands));
            // the most bands within that: what they add grows with them
            std::int64_t lo = bands, hi = wide;
            while (lo < hi) {
                const std::int64_t mid = lo + (hi - lo + 1) / 2;
                if (costs.repeated(rows_for(mid)) <= allowed)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            bands = lo;
        }
    }
    // 64-bit: ny - 1 + bands can pass the 32-bit limit for tall images.
    const std::int64_t rows_per_band = (ny - 1 + bands) / bands;
    bands = (ny - 1 + rows_per_band) / rows_per_band;
    const std::int64_t worth = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(work / per_thread, 1e9)));
    const std::int64_t threads = std::min({asked, bands, hardware, worth});
    return {static_cast<std::int32_t>(threads), bands, rows_per_band, w};
}

// Runs the pass and returns the number of localizations in the image. The
// bands are run by the plan's threads, each taking bands as they come with
// scratch and a count of its own; the tiles of the point pass on large
// images by as many.
inline std::int64_t run_row_bands(const localization_view &v, const render_target &t, const pass_options &opt,
                                  std::int32_t n_threads, const interrupt_poll &poll, status &outcome,
                                  std::int64_t *work_done = nullptr) {
    const band_plan cut = plan_bands(v, t, opt, n_threads);
    const std::int64_t bands = cut.bands, rows_per_band = cut.rows_per_band;
    const std::int32_t threads = cut.threads;

    if (!opt.gaussian && points_want_tiles(v, t)) {
        if (const auto plan = tiled_points::plan(v, t, threads, scratch_budget(v, t, opt))) {
            tiled_points tiled(v, t, threads, *plan);
            return tiled.run(poll, outcome);
        }
    }

    // Everything a thread uses exists before the first one starts.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(threads), 0);
    std::vector<std::int64_t> works(static_cast<std::size_t>(threads), 0);
    // Sized by the widest window the widths give: a pass over them when the
    // cap alone would ask for more than a little.
    std::int32_t halfwidth = opt.max_halfwidth;
    if (opt.gaussian && kernel_capacity(halfwidth, t.nx) + kernel_capacity(halfwidth, rows_per_band) > (1 << 14))
        halfwidth = widest_half_width(v, t, opt.roiks, halfwidth);
    const std::int64_t kx_length = opt.gaussian ? kernel_capacity(halfwidth, t.nx) : 0;
    const std::int64_t ky_length = opt.gaussian ? kernel_capacity(halfwidth, rows_per_band) : 0;
    std::vector<float> scratch(static_cast<std::size_t>((kx_length + ky_length) * threads));

    struct work {
        const localization_view &v;
        const render_target &t;
        const pass_options &opt;
        std::int64_t rows_per_band, kx_length, ky_length;
        std::int64_t *counts, *works;
        float *scratch;
        const band_buckets *buckets;

        status run(std::int64_t band, std::int32_t thread, stop_token &token) noexcept {
            const std::int64_t row0 = band * rows_per_band;
            const std::int64_t row1 = std::min<std::int64_t>(t.ny, row0 + rows_per_band);
            if (row0 >= row1) return status::ok;  // an empty last band
            const auto r0 = static_cast<std::int32_t>(row0);
            const auto r1 = static_cast<std::int32_t>(row1);
            std::int64_t &count = counts[thread];
            if (!opt.gaussian) return bin_points(v, t, r0, r1, token, count);
            float *mine = scratch + thread * (kx_length + ky_length);
            const kernel_scratch kernels{mine, mine + kx_length, kx_length, ky_length, &works[thread]};
            if (buckets != nullptr)
                return splat_gaussians(buckets->of(band), t, opt.roiks, opt.max_halfwidth, r0, r1, kernels, token,
                                       count, true);
            return splat_gaussians(v, t, opt.roiks, opt.max_halfwidth, r0, r1, kernels, token, count);
        }
    } w{v, t, opt, rows_per_band, kx_length, ky_length, counts.data(), works.data(), scratch.data(), nullptr};

    // Copies in batches where the budget holds enough of them; otherwise
    // every band tests every localization.
    const std::int64_t bookkeeping = band_buckets::bookkeeping_bytes(bands, threads);
    const std::int64_t left =
        scratch_budget(v, t, opt) - bookkeeping - static_cast<std::int64_t>(scratch.size() * sizeof(float)) -
        2 * static_cast<std::int64_t>(huge_page_bytes);  // the last page of the copies and the notes
    const std::int64_t capacity = left / band_buckets::bytes_per_copy(v);
    if (opt.gaussian && band_buckets::wanted(v, bands, threads) && capacity >= std::max<std::int64_t>(bands, 4096)) {
        band_buckets buckets(v, bands, threads, capacity);
        w.buckets = &buckets;
        // a batch's copies: its localizations, and those of windows that
        // cross into the next band, as the sample's heights expect
        const double copies = 1.0 + 1.25 * cut.windows.height / static_cast<double>(rows_per_band);
        const auto batch = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(capacity) / copies));
        // Batch after batch: the count, the copies, the bands; all on one set
        // of threads.
        struct batches {
            band_buckets &buckets;
            work &bands_work;
            const render_target &t;
            const pass_options &opt;
            std::int64_t n, rows_per_band, bands, batch;
            std::int32_t parts;
            enum class step { count, copy, bands } next = step::count, running = step::count;
            std::int64_t b0 = 0, b1 = 0;

            void start(std::int64_t from) noexcept {
                b0 = from;
                b1 = std::min(n, b0 + batch);
                buckets.start_batch(b0, b1);
                running = step::count;
                next = step::copy;
            }
            std::int64_t begin_phase(std::int32_t) noexcept {
                switch (next) {
                    case step::count:
                        if (b1 >= n) return -1;
                        start(b1);
                        return parts;
                    case step::copy:
                        if (!buckets.place()) {
                            // more copies than expected: a shorter batch (one
                            // localization's copies, at most one a band, always fit)
                            batch = std::max<std::int64_t>(1, (b1 - b0) / 2);
                            start(b0);
                            return parts;
                        }
                        running = step::copy;
                        next = step::bands;
                        return parts;
                    default:
                        running = step::bands;
                        next = step::count;
                        return bands;
                }
            }
            status run(std::int64_t chunk, std::int32_t thread, stop_token &token) noexcept {
                const auto p = static_cast<std::int32_t>(chunk);
                switch (running) {
                    case step::count:
                        return buckets.count(t, opt, rows_per_band, p, token);
                    case step::copy:
                        return buckets.write(p, token);
                    default:
                        return bands_work.run(chunk, thread, token);
                }
            }
        } phases{buckets, w, t, opt, v.n, rows_per_band, bands, batch, threads};
        outcome = nimbra::run_phases<false>(phases, poll, threads);
        if (outcome != status::ok) return 0;
    } else {
        outcome = nimbra::run_chunks<false>(bands, w, poll, threads);
    }

    std::int64_t total = 0;
    for (const std::int64_t c : counts) total += c;
    if (work_done != nullptr)
        for (const std::int64_t c : works) *work_done += c;
    return total;
}

}  // namespace nimbra::render
