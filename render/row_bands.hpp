// Splits the image rows into R bands. Every band visits all localizations and
// writes only its own rows, so the threads share the images without locks
// and every pixel sums in localization order for any split. Point binning on
// images too large for the caches goes tile by tile instead (tiled_points).
#pragma once

#include <algorithm>
#include <cstdint>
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

    struct work {
        const localization_view &v;
        const render_target &t;
        const pass_options &opt;
        std::int64_t rows_per_band, kx_length, ky_length;
        std::int64_t *counts;
        float *scratch;

        status run(std::int64_t band, std::int32_t thread, stop_token &token) noexcept {
            const std::int64_t row0 = band * rows_per_band;
            const std::int64_t row1 = std::min<std::int64_t>(t.ny, row0 + rows_per_band);
            if (row0 >= row1) return status::ok;  // an empty last band
            const auto r0 = static_cast<std::int32_t>(row0);
            const auto r1 = static_cast<std::int32_t>(row1);
            std::int64_t &count = counts[thread];
            if (!opt.gaussian) return bin_points(v, t, r0, r1, token, count);
            float *mine = scratch + thread * (kx_length + ky_length);
            return splat_gaussians(v, t, opt.roiks, opt.max_halfwidth, r0, r1,
                                   {mine, mine + kx_length, kx_length, ky_length}, token, count);
        }
    } w{v, t, opt, rows_per_band, kx_length, ky_length, counts.data(), scratch.data()};
    outcome = nimbra::run_chunks<false>(bands, w, poll);

    std::int64_t total = 0;
    for (const std::int64_t c : counts) total += c;
    return total;
}

}  // namespace nimbra::render
