// The render call: its one dispatch on the pass's kind, and each kind's
// pass. The image rows are cut into bands; every band visits, in order, the
// localizations that reach it (all of them, tested as it goes, or, for
// Gaussians, copies of its own made first) and writes only its own rows, so
// the threads share the images without locks and every pixel sums in
// localization order for any split. Point binning on images too large for
// the caches goes tile by tile instead (tiled_points).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../common/huge_buffer.hpp"
#include "../common/worker_threads.hpp"
#include "band_buckets.hpp"
#include "band_plan.hpp"
#include "gaussian_splat.hpp"
#include "inputs.hpp"
#include "point_bins.hpp"
#include "tiled_points.hpp"

namespace nimbra::render {

// Sums what each thread counted.
inline std::int64_t total_of(const std::vector<std::int64_t> &counts) {
    std::int64_t total = 0;
    for (const std::int64_t c : counts) total += c;
    return total;
}

// Every localization's weight into its pixel: tile by tile on images too
// large for the caches, where the budget holds the buckets; else in bands.
inline std::int64_t run_points(localization_view v, const render_target &t, std::int32_t n_threads,
                               const interrupt_poll &poll, status &outcome) {
    v.sigma_stride = 0;  // points read no widths
    const band_plan cut = plan_point_bands(v, t, n_threads);
    if (points_want_tiles(v, t)) {
        if (const auto plan = tiled_points::plan(v, t, cut.threads, scratch_budget(v, t))) {
            tiled_points tiled(v, t, cut.threads, *plan);
            return tiled.run(poll, outcome);
        }
    }
    // Everything a thread uses exists before the first one starts.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(cut.threads), 0);
    struct bands {
        const localization_view &v;
        const render_target &t;
        const band_plan &cut;
        std::int64_t *counts;

        status run(std::int64_t band, std::int32_t thread, stop_token &token) noexcept {
            std::int32_t row0 = 0, row1 = 0;
            if (!cut.rows_of(band, t.ny, row0, row1)) return status::ok;
            return bin_points(v, t, row0, row1, token, counts[thread]);
        }
    } w{v, t, cut, counts.data()};
    outcome = nimbra::run_chunks<false>(cut.bands, w, poll, cut.threads);
    return total_of(counts);
}

// The bands of the Gaussian pass, each on the localizations given (all of
// them, or its own bucket's), with the thread's kernel scratch.
struct gaussian_bands {
    const localization_view &v;
    const render_target &t;
    const pass_options &opt;
    const band_plan &cut;
    std::int64_t kx_length, ky_length;
    std::int64_t *counts, *works;
    float *scratch;
    const band_buckets *buckets;

    status run(std::int64_t band, std::int32_t thread, stop_token &token) noexcept {
        std::int32_t row0 = 0, row1 = 0;
        if (!cut.rows_of(band, t.ny, row0, row1)) return status::ok;
        float *mine = scratch + thread * (kx_length + ky_length);
        const kernel_scratch kernels{mine, mine + kx_length, kx_length, ky_length, &works[thread]};
        if (buckets != nullptr)
            return splat_gaussians(buckets->of(band), t, opt.roiks, opt.max_halfwidth, row0, row1, kernels, token,
                                   counts[thread], true);
        return splat_gaussians(v, t, opt.roiks, opt.max_halfwidth, row0, row1, kernels, token, counts[thread]);
    }
};

// Batch after batch: the count, the copies, the bands; all on one set of
// threads.
struct bucketed_batches {
    band_buckets &buckets;
    gaussian_bands &bands_work;
    std::int64_t n, batch;
    std::int32_t parts;
    enum class step { count, copy, bands } next = step::count, running = step::count;
    batch_span span{};

    void start(std::int64_t from) noexcept {
        span.take(from, batch, n);
        buckets.start_batch(span.from, span.to);
        running = step::count;
        next = step::copy;
    }
    std::int64_t begin_phase(std::int32_t) noexcept {
        switch (next) {
            case step::count:
                if (span.to >= n) return -1;
                start(span.to);
                return parts;
            case step::copy:
                if (!buckets.place()) {
                    // more copies than expected: a shorter batch (one
                    // localization's copies, at most one a band, always fit)
                    batch = std::max<std::int64_t>(1, span.size() / 2);
                    start(span.from);
                    return parts;
                }
                running = step::copy;
                next = step::bands;
                return parts;
            default:
                running = step::bands;
                next = step::count;
                return bands_work.cut.bands;
        }
    }
    status run(std::int64_t chunk, std::int32_t thread, stop_token &token) noexcept {
        const auto p = static_cast<std::int32_t>(chunk);
        switch (running) {
            case step::count:
                return buckets.count(bands_work.t, bands_work.opt, bands_work.cut.rows_per_band, p, token);
            case step::copy:
                return buckets.write(p, token);
            default:
                return bands_work.run(chunk, thread, token);
        }
    }
};

// Every localization as a Gaussian, band by band: from buckets copied in
// batches where the budget holds enough of them; otherwise every band tests
// every localization. Adds the pass's work to `work_done`.
inline std::int64_t run_gaussians(const localization_view &v, const render_target &t, const pass_options &opt,
                                  std::int32_t n_threads, const interrupt_poll &poll, status &outcome,
                                  std::int64_t *work_done) {
    const band_plan cut = plan_gaussian_bands(v, t, opt, n_threads);
    const std::int32_t threads = cut.threads;
    // Everything a thread uses exists before the first one starts.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(threads), 0);
    std::vector<std::int64_t> works(static_cast<std::size_t>(threads), 0);
    // Sized by the widest window the widths give: a pass over them when the
    // cap alone would ask for more than a little.
    std::int32_t halfwidth = opt.max_halfwidth;
    if (kernel_capacity(halfwidth, t.nx) + kernel_capacity(halfwidth, cut.rows_per_band) > (1 << 14))
        halfwidth = widest_half_width(v, t, opt.roiks, halfwidth);
    const std::int64_t kx_length = kernel_capacity(halfwidth, t.nx);
    const std::int64_t ky_length = kernel_capacity(halfwidth, cut.rows_per_band);
    std::vector<float> scratch(static_cast<std::size_t>((kx_length + ky_length) * threads));
    gaussian_bands w{v, t, opt, cut, kx_length, ky_length, counts.data(), works.data(), scratch.data(), nullptr};

    const std::int64_t bookkeeping = band_buckets::bookkeeping_bytes(cut.bands, threads);
    const std::int64_t left =
        scratch_budget(v, t) - bookkeeping - static_cast<std::int64_t>(scratch.size() * sizeof(float)) -
        2 * static_cast<std::int64_t>(huge_page_bytes);  // the last page of the copies and the notes
    const std::int64_t capacity = left / band_buckets::bytes_per_copy(v);
    if (band_buckets::wanted(v, cut.bands, threads) && capacity >= std::max<std::int64_t>(cut.bands, 4096)) {
        band_buckets buckets(v, cut.bands, threads, capacity);
        w.buckets = &buckets;
        // a batch's copies: its localizations, and those of windows that
        // cross into the next band, as the sample's heights expect
        const double copies = 1.0 + 1.25 * cut.windows.height / static_cast<double>(cut.rows_per_band);
        const auto batch = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(capacity) / copies));
        bucketed_batches phases{buckets, w, v.n, batch, threads};
        outcome = nimbra::run_phases<false>(phases, poll, threads);
        if (outcome != status::ok) return 0;
    } else {
        outcome = nimbra::run_chunks<false>(cut.bands, w, poll, threads);
    }
    if (work_done != nullptr) *work_done += total_of(works);
    return total_of(counts);
}

// Runs the call's pass and returns the number of localizations in the
// image; a Gaussian pass adds its work to `work_done`.
inline std::int64_t run_render(const localization_view &v, const render_target &t, const pass_options &opt,
                               std::int32_t n_threads, const interrupt_poll &poll, status &outcome,
                               std::int64_t *work_done = nullptr) {
    switch (opt.kind) {
        case pass_kind::points:
            return run_points(v, t, n_threads, poll, outcome);
        case pass_kind::gaussians:
            return run_gaussians(v, t, opt, n_threads, poll, outcome, work_done);
    }
    return 0;
}

}  // namespace nimbra::render
