// Every band's own copies of the localizations its Gaussians reach, made
// before the bands run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../common/cache_line.hpp"
#include "../common/huge_buffer.hpp"
#include "../common/worker_threads.hpp"
#include "../common/zeroed_buffer.hpp"
#include "batches.hpp"
#include "gaussian_splat.hpp"
#include "inputs.hpp"

namespace nimbra::render {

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
          batch_{0, 0, parts},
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
        batch_.from = from;
        batch_.to = to;
        std::fill(counts_.data(), counts_.data() + parts_ * stride_, 0);
    }

    // Part p's count, in the calling thread's scratch, and the bands each
    // localization reaches, noted for the copies: decided once.
    status count(const render_target &t, const pass_options &opt, std::int64_t rows_per_band, std::int32_t p,
                 stop_token &token) noexcept {
        std::int64_t *const mine = counts_.data() + p * stride_;
        std::uint32_t *const reached = reached_.get();
        const localization_view v = v_;  // a copy, whose fields stay in registers
        const std::int64_t from = batch_.part_begin(p), to = batch_.part_begin(p + 1);
        for (std::int64_t i = from; i < to; ++i) {
            if ((i & 4095) == 0 && token.requested()) return status::interrupted;
            std::int64_t lo = 0, hi = -1;
            const bool any = bands_reached(v, t, opt.roiks, opt.max_halfwidth, rows_per_band, i, lo, hi);
            // bands lie below 2^18 (the bookkeeping's bound)
            reached[2 * (i - batch_.from)] = any ? static_cast<std::uint32_t>(lo) : none;
            reached[2 * (i - batch_.from) + 1] = static_cast<std::uint32_t>(hi);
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
        const std::int64_t from = batch_.part_begin(p), to = batch_.part_begin(p + 1);
        for (std::int64_t i = from; i < to; ++i) {
            if ((i & 4095) == 0 && token.requested()) return status::interrupted;
            const std::uint32_t lo = reached[2 * (i - batch_.from)], hi = reached[2 * (i - batch_.from) + 1];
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
    batch_span batch_;
    huge_buffer<std::uint32_t> reached_;  // first and last band, per localization of the batch
    std::int64_t stride_;                 // between two parts' counts (and cursors)
    zeroed_buffer<std::int64_t> counts_, cursor_;
    std::vector<std::int64_t> first_;
    huge_buffer<float> store_;
    float *x_, *y_, *sx_, *sy_, *w_, *c_;
};

}  // namespace nimbra::render
