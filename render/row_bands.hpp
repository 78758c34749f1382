// Splits the image rows into R bands. Every band visits, in order, the
// localizations that reach it (all of them, tested as it goes, or from many
// bands on a list of its own made first) and writes only its own rows, so
// the threads share the images without locks and every pixel sums in
// localization order for any split. Point binning on
// images too large for the caches goes tile by tile instead (tiled_points).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "../common/worker_threads.hpp"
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

// Every band's localizations for the Gaussian pass, listed once before the
// bands run, so that a band reads its own rather than testing every
// localization (work that grew with the bands). The localizations are cut
// into `parts` contiguous parts; each part counts what it gives each band,
// then writes its indices into its stretch of each band's list, so that a
// list is in localization order, as the scan was.
class band_lists {
public:
    band_lists(std::int64_t bands, std::int32_t parts)
        : bands_(bands),
          parts_(parts),
          counts_(static_cast<std::size_t>(bands * parts), 0),
          cursor_(counts_.size(), 0),
          end_(counts_.size(), 0),
          first_(static_cast<std::size_t>(bands) + 1, 0) {}

    // Listing costs two passes over the localizations, about what a few
    // bands' tests do: lists pay from eight bands on (measured with the
    // vector band test and without), for many localizations, and are used
    // only where their bookkeeping is small.
    static bool wanted(const localization_view &v, std::int64_t bands, std::int32_t parts) {
        return bands >= 8 && v.n >= (std::int64_t{1} << 16) && v.n < std::int64_t{unlisted} &&
               bands * parts <= (std::int64_t{1} << 18);
    }

    // Part p's count, in the calling thread's scratch.
    status count(const localization_view &v, const render_target &t, const pass_options &opt,
                 std::int64_t rows_per_band, std::int32_t p, stop_token &token) noexcept {
        std::int64_t *mine = counts_.data() + p * bands_;
        const std::int64_t from = nimbra::part_begin(v.n, p, parts_), to = nimbra::part_begin(v.n, p + 1, parts_);
        for (std::int64_t i = from; i < to; ++i) {
            if ((i & 4095) == 0 && token.requested()) return status::interrupted;
            std::int64_t lo = 0, hi = -1;
            if (!bands_reached(v, t, opt.roiks, opt.max_halfwidth, rows_per_band, i, lo, hi)) continue;
            for (std::int64_t b = lo; b <= hi; ++b) ++mine[b];
        }
        return status::ok;
    }

    // The lists' total length, and where each part writes into each band's
    // list; false when they would take more than `budget` bytes.
    bool place(std::int64_t budget) {
        std::int64_t at = 0;
        for (std::int64_t b = 0; b < bands_; ++b) {
            first_[static_cast<std::size_t>(b)] = at;
            for (std::int32_t p = 0; p < parts_; ++p) {
                const auto k = static_cast<std::size_t>(p * bands_ + b);
                cursor_[k] = at;
                at += counts_[k];
                end_[k] = at;
            }
        }
        first_[static_cast<std::size_t>(bands_)] = at;
        if (at > budget / static_cast<std::int64_t>(sizeof(std::uint32_t))) return false;
        list_.resize(static_cast<std::size_t>(at));
        return true;
    }

    // Part p's indices. A part never writes past what it counted, and marks
    // what it did not write `unlisted` (both only matter when another thread
    // rewrites the inputs between the two passes).
    status write(const localization_view &v, const render_target &t, const pass_options &opt,
                 std::int64_t rows_per_band, std::int32_t p, stop_token &token) noexcept {
        std::int64_t *cursor = cursor_.data() + p * bands_;
        std::uint32_t *list = list_.data();
        const std::int64_t from = nimbra::part_begin(v.n, p, parts_), to = nimbra::part_begin(v.n, p + 1, parts_);
        status s = status::ok;
        for (std::int64_t i = from; i < to; ++i) {
            if ((i & 4095) == 0 && token.requested()) {
                s = status::interrupted;
                break;
            }
            std::int64_t lo = 0, hi = -1;
            if (!bands_reached(v, t, opt.roiks, opt.max_halfwidth, rows_per_band, i, lo, hi)) continue;
            for (std::int64_t b = lo; b <= hi; ++b) {
                if (cursor[b] < end_of(p, b)) list[cursor[b]++] = static_cast<std::uint32_t>(i);
            }
        }
        for (std::int64_t b = 0; b < bands_; ++b)
            for (std::int64_t k = cursor[b]; k < end_of(p, b); ++k) list[k] = unlisted;
        return s;
    }

    const std::uint32_t *of(std::int64_t band) const { return list_.data() + first_[static_cast<std::size_t>(band)]; }
    std::int64_t length(std::int64_t band) const {
        return first_[static_cast<std::size_t>(band) + 1] - first_[static_cast<std::size_t>(band)];
    }

private:
    // Where part p's stretch of band b's list ends.
    std::int64_t end_of(std::int32_t p, std::int64_t b) const { return end_[static_cast<std::size_t>(p * bands_ + b)]; }

    std::int64_t bands_;
    std::int32_t parts_;
    std::vector<std::int64_t> counts_, cursor_, end_, first_;
    std::vector<std::uint32_t> list_;
};

// Runs the pass and returns the number of localizations in the image. The
// bands (R of them, fixed by n_threads and ny) are run by threads_for(R)
// threads, each taking its bands in turn with scratch and a count of its
// own; the tiles of the point pass on large images by as many.
inline std::int64_t run_row_bands(const localization_view &v, const render_target &t, const pass_options &opt,
                                  std::int32_t n_threads, const interrupt_poll &poll, status &outcome) {
    const std::int32_t bands = nimbra::thread_count(n_threads, t.ny);
    // 64-bit: ny - 1 + bands can pass the 32-bit limit for tall images.
    const std::int64_t rows_per_band = (std::int64_t{t.ny} - 1 + bands) / bands;
    const std::int32_t threads = nimbra::threads_for(bands);

    if (!opt.gaussian && points_want_tiles(v, t)) {
        if (const auto plan = tiled_points::plan(v, t, threads, scratch_budget(v, t, opt))) {
            tiled_points tiled(v, t, threads, *plan);
            return tiled.run(poll, outcome);
        }
    }

    // Everything a thread uses exists before the first one starts.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(threads), 0);
    // Sized by the widest window the widths give: a pass over them when the
    // cap alone would ask for more than a little.
    std::int32_t halfwidth = opt.max_halfwidth;
    if (opt.gaussian && kernel_capacity(halfwidth, t.nx) + kernel_capacity(halfwidth, rows_per_band) > (1 << 14))
        halfwidth = widest_half_width(v, t, opt.roiks, halfwidth);
    const std::int64_t kx_length = opt.gaussian ? kernel_capacity(halfwidth, t.nx) : 0;
    const std::int64_t ky_length = opt.gaussian ? kernel_capacity(halfwidth, rows_per_band) : 0;
    std::vector<float> scratch(static_cast<std::size_t>((kx_length + ky_length) * threads));

    std::optional<band_lists> lists;
    if (opt.gaussian && band_lists::wanted(v, bands, threads)) {
        lists.emplace(bands, threads);
        struct pass {
            band_lists &lists;
            const localization_view &v;
            const render_target &t;
            const pass_options &opt;
            std::int64_t rows_per_band;
            bool writing;
            status run(std::int64_t part, std::int32_t, stop_token &token) noexcept {
                const auto p = static_cast<std::int32_t>(part);
                return writing ? lists.write(v, t, opt, rows_per_band, p, token)
                               : lists.count(v, t, opt, rows_per_band, p, token);
            }
        } counting{*lists, v, t, opt, rows_per_band, false};
        outcome = nimbra::run_chunks<false>(threads, counting, poll);
        if (outcome != status::ok) return 0;
        const std::int64_t bookkeeping = 4 * bands * threads * static_cast<std::int64_t>(sizeof(std::int64_t));
        const std::int64_t left =
            scratch_budget(v, t, opt) - bookkeeping - static_cast<std::int64_t>(scratch.size() * sizeof(float));
        if (lists->place(left)) {
            pass writing{*lists, v, t, opt, rows_per_band, true};
            outcome = nimbra::run_chunks<false>(threads, writing, poll);
            if (outcome != status::ok) return 0;
        } else {
            lists.reset();  // too long: the bands test every localization instead
        }
    }

    struct work {
        const localization_view &v;
        const render_target &t;
        const pass_options &opt;
        std::int64_t rows_per_band, kx_length, ky_length;
        std::int64_t *counts;
        float *scratch;
        const band_lists *lists;

        status run(std::int64_t band, std::int32_t thread, stop_token &token) noexcept {
            const std::int64_t row0 = band * rows_per_band;
            const std::int64_t row1 = std::min<std::int64_t>(t.ny, row0 + rows_per_band);
            if (row0 >= row1) return status::ok;  // an empty last band
            const auto r0 = static_cast<std::int32_t>(row0);
            const auto r1 = static_cast<std::int32_t>(row1);
            std::int64_t &count = counts[thread];
            if (!opt.gaussian) return bin_points(v, t, r0, r1, token, count);
            float *mine = scratch + thread * (kx_length + ky_length);
            const kernel_scratch kernels{mine, mine + kx_length, kx_length, ky_length};
            if (lists != nullptr)
                return splat_gaussians(v, t, opt.roiks, opt.max_halfwidth, r0, r1, kernels, token, count,
                                       lists->of(band), lists->length(band));
            return splat_gaussians(v, t, opt.roiks, opt.max_halfwidth, r0, r1, kernels, token, count);
        }
    } w{v, t, opt, rows_per_band, kx_length, ky_length, counts.data(), scratch.data(), lists ? &*lists : nullptr};
    outcome = nimbra::run_chunks<false>(bands, w, poll);

    std::int64_t total = 0;
    for (const std::int64_t c : counts) total += c;
    return total;
}

}  // namespace nimbra::render
