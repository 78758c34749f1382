// Point binning in a band of rows: every localization whose pixel lies in
// the band's rows adds its weight (and colour) there, in index order.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../common/platform.hpp"
#include "../common/worker_threads.hpp"
#include "inputs.hpp"
#include "point_finders.hpp"

namespace nimbra::render {

// Finds the pixels of localizations [start, stop), at most 64 of them, that
// lie in rows [row0, row1), requests them, and lists them with their
// localizations.
// Branch-free: in a band about half the localizations lie in other rows, at
// random, and a branch on that would be mispredicted half the time.
inline int find_pixels(const localization_view &v, const render_target &t, std::int32_t row0, std::int32_t row1,
                       std::int64_t start, std::int64_t stop, std::int64_t *pixel, std::int64_t *index) {
    const std::int64_t nx = t.nx;
    int m = 0;
    auto note = [&](std::int64_t i, std::int64_t p, bool inside) {
        nimbra::prefetch_for_write(t.weight + p);
        if (t.color != nullptr) {
            nimbra::prefetch_for_write(t.color + 3 * p);
            nimbra::prefetch_for_write(t.color + 3 * p + 2);
        }
        pixel[m] = p;
        index[m] = i;
        m += inside;
    };
    const int count = static_cast<int>(stop - start);
    if (count <= 0) return 0;
    // the vector finders where the bounds are exact in single precision
    const pixels_fn find =
        nx <= largest_vector_bound && row1 <= largest_vector_bound ? pixel_finders.use() : pixel_finders.scalar();
    std::int32_t ix[64], iy[64];
    const std::uint64_t inside =
        find({t.x0, t.y0, t.inv_pixelsize, t.nx, row0, row1}, v.x + start, v.y + start, count, ix, iy);
    // a point outside has pixel (0, 0) here: no branch on it
    for (int k = 0; k < count; ++k) note(start + k, std::int64_t{iy[k]} * nx + ix[k], (inside >> k) & 1);
    return m;
}

// Adds every localization whose pixel row lies in [row0, row1) to its pixel
// and counts it into `count`. A pixel receives its contributions in index
// order, whatever the band split.
//
// The loop waits on the images, not on arithmetic: pixels are found a block
// at a time and requested at once, then updated in index order.
inline status bin_points(const localization_view &v, const render_target &t, std::int32_t row0, std::int32_t row1,
                         stop_token &token, std::int64_t &count) noexcept {
    constexpr int block = 64;
    std::int64_t pixel[block], index[block];
    counter counted{count};
    for (std::int64_t start = 0; start < v.n; start += block) {
        if (token.requested()) return status::interrupted;
        const int m = find_pixels(v, t, row0, row1, start, std::min(v.n, start + block), pixel, index);
        counted.value += m;  // whatever the weight, zero and NaN included
        for (int k = 0; k < m; ++k) {
            const std::int64_t i = index[k];
            const std::int64_t p = pixel[k];
            const float w = v.weight[i * v.weight_stride];
            t.weight[p] += w;
            if (t.color != nullptr) {
                const float *c = v.color + 3 * i;
                float *out = t.color + 3 * p;
                for (int j = 0; j < 3; ++j) out[j] += w * c[j];
            }
        }
    }
    return status::ok;
}

}  // namespace nimbra::render
