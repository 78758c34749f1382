// How a pass is cut into bands of image rows and how many threads run them,
// and the scratch a call may use.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "../common/worker_threads.hpp"
#include "gaussian_splat.hpp"
#include "inputs.hpp"

namespace nimbra::render {

// Scratch a call may use beyond its inputs and outputs: 5 % of them plus
// 16 MiB, less 1 MiB kept for the call's other needs. A pass that reads no
// widths has a view whose sigma stride is 0.
inline std::int64_t scratch_budget(const localization_view &v, const render_target &t) {
    const std::int64_t per_localization = 8 + 8 * v.sigma_stride + 4 * v.weight_stride + (v.color != nullptr ? 12 : 0);
    const std::int64_t pixels = std::int64_t{t.nx} * t.ny;
    const std::int64_t bytes = v.n * per_localization + pixels * (t.color != nullptr ? 16 : 4);
    return bytes / 20 + (std::int64_t{15} << 20);
}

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

    // Band b's rows, [row0, row1); false for an empty last band.
    bool rows_of(std::int64_t band, std::int32_t ny, std::int32_t &row0, std::int32_t &row1) const {
        const std::int64_t r0 = band * rows_per_band;
        const std::int64_t r1 = std::min<std::int64_t>(ny, r0 + rows_per_band);
        row0 = static_cast<std::int32_t>(r0);
        row1 = static_cast<std::int32_t>(r1);
        return r0 < r1;
    }
};

// The cut a pass of `work` (in points binned) asks for before its kind has
// its say: the threads asked for, the hardware's, and the bands.
struct band_request {
    std::int64_t asked, hardware, bands;
};

inline band_request request_bands(const render_target &t, std::int32_t n_threads, double work) {
    const std::int64_t asked = nimbra::asked_threads(n_threads, t.ny);
    const std::int64_t hardware = asked > 1 ? nimbra::hardware_threads() : 1;  // asked only when it matters
    constexpr double small = 1048576.0;
    // Bands beyond the hardware's threads cost a small call at most about
    // `small` points binned over all of them (every band of the band test
    // reads every localization), however many it asks for.
    const auto affordable = static_cast<std::int64_t>(std::min(small / std::max(work, 1.0), 1e9));
    const std::int64_t bands =
        work < small ? std::min(asked, std::max(std::min(asked, hardware), affordable)) : std::min(asked, hardware);
    return {asked, hardware, bands};
}

inline band_plan finish_plan(const render_target &t, const band_request &r, std::int64_t bands, double work,
                             const window_sizes &windows) {
    constexpr double per_thread = 32768.0;
    // 64-bit: ny - 1 + bands can pass the 32-bit limit for tall images.
    const std::int64_t ny = t.ny;
    const std::int64_t rows_per_band = (ny - 1 + bands) / bands;
    bands = (ny - 1 + rows_per_band) / rows_per_band;
    const std::int64_t worth = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(work / per_thread, 1e9)));
    const std::int64_t threads = std::min({r.asked, bands, r.hardware, worth});
    return {static_cast<std::int32_t>(threads), bands, rows_per_band, windows};
}

inline band_plan plan_point_bands(const localization_view &v, const render_target &t, std::int32_t n_threads) {
    const auto work = static_cast<double>(v.n);
    const band_request r = request_bands(t, n_threads, work);
    return finish_plan(t, r, r.bands, work, {1.0, 1.0});
}

inline band_plan plan_gaussian_bands(const localization_view &v, const render_target &t, const pass_options &opt,
                                     std::int32_t n_threads) {
    const std::int64_t ny = t.ny;
    const window_sizes w = sample_windows(v, t, opt);
    // in points binned: a window costs about what binning 8 + area / 2 points does
    const double work = static_cast<double>(v.n) * (8.0 + w.area / 2.0);
    const band_request r = request_bands(t, n_threads, work);
    std::int64_t bands = r.bands;
    // Wide windows on an image larger than a core's caches: bands of a few
    // MiB of image each, even on one thread, keep a window's many rows in
    // cache (at least a window's height a band, so that few cross bands).
    // What these bands add to the work of the cut the threads ask for stays
    // within the work of the windows once each, whatever the mix of widths
    // (a few tall windows among many small ones would cross every band):
    // a pass over all the widths says, not the sample.
    if (w.area >= 256.0) {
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
    return finish_plan(t, r, bands, work, w);
}

}  // namespace nimbra::render
