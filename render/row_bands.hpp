// Splits the image rows into one band per worker. Every band visits all
// localizations and writes only its own rows, so the workers share the images
// without locks and every pixel sums in localization order for any split.
#pragma once

#include <cstdint>

#include "../common/worker_threads.hpp"
#include "../common/zeroed_buffer.hpp"
#include "gaussian_splat.hpp"
#include "render_call.hpp"

namespace nimbra::render {

struct pass_options {
    bool gaussian;
    float roiks;
    std::int32_t max_halfwidth;
};

// Runs the pass over every band and returns the summed band counts.
inline std::int64_t run_row_bands(const localization_view &v, const render_target &t,
                                  const pass_options &opt, std::int32_t n_threads) {
    const std::int32_t bands = nimbra::thread_count(n_threads, t.ny);
    // 64-bit: ny - 1 + bands can pass the 32-bit limit for tall images.
    const std::int64_t rows_per_band = (std::int64_t{t.ny} - 1 + bands) / bands;
    nimbra::zeroed_buffer<std::int64_t> band_counts(bands);

    auto render_band = [&](std::int64_t b) {
        const std::int64_t row0 = b * rows_per_band;
        const std::int64_t row1 = std::min<std::int64_t>(t.ny, row0 + rows_per_band);
        if (row0 >= row1) return;  // an empty last band
        const auto r0 = static_cast<std::int32_t>(row0);
        const auto r1 = static_cast<std::int32_t>(row1);
        band_counts[b] = opt.gaussian ? splat_gaussians(v, t, opt.roiks, opt.max_halfwidth, r0, r1)
                                      : bin_points(v, t, r0, r1);
    };
    if (bands == 1)
        render_band(0);
    else
        nimbra::run_workers(bands, render_band);

    std::int64_t total = 0;
    for (std::int32_t b = 0; b < bands; ++b) total += band_counts[b];
    return total;
}

}  // namespace nimbra::render
