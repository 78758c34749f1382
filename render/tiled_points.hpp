// Point binning for images too large to stay in cache. A pixel must receive
// its contributions in localization order, but different pixels need not be
// visited in that order: the localizations are bucketed by image tile with a
// stable counting sort, and each tile then takes its own bucket while its
// pixels sit in the processor's cache. Each pixel still sums in index order,
// so the images are the same, bit for bit, as point binning in bands.
//
// Localizations go in batches, in index order, sized so that the buckets
// stay within a memory budget; batches in order keep the per-pixel order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../common/huge_buffer.hpp"
#include "../common/worker_threads.hpp"
#include "../vector/dispatch.hpp"
#include "render_call.hpp"

namespace nimbra::render {

// Tiles of 2^16 pixels, as wide as the image up to 2^16 columns (2^cols
// columns by 2^rows rows, cols + rows = 16): 256 KiB of image each, so that a
// tile stays in a core's second-level cache, and a pixel's place in its tile
// fits in 16 bits. With colour, 2^14 pixels: 256 KiB of weight and colour
// image together. A tile as wide as the image is one stretch of memory;
// square tiles put their rows an image row apart, and rows 16 KiB apart (an
// image 4096 wide) fall into a sixteenth of the cache's sets, which then
// cannot hold the tile.
struct tile_grid {
    int cols, rows;
    std::int64_t tiles_x, tiles_y;

    static tile_grid for_target(const render_target &t) {
        const int bits = t.color != nullptr ? 14 : 16;
        int cols = 0;
        while (cols < bits && (std::int64_t{1} << cols) < t.nx) ++cols;
        const int rows = bits - cols;
        return {cols, rows, (t.nx + (std::int64_t{1} << cols) - 1) >> cols,
                (t.ny + (std::int64_t{1} << rows) - 1) >> rows};
    }
    std::int64_t count() const { return tiles_x * tiles_y; }
};

// Whether bucketing pays: the image outgrows the caches and the points are
// dense enough that a tile's cache lines are each hit more than once. With
// colour too: a tile's deposit reads its points' colours again, in index
// order and requested well ahead, which costs less than updating the colour
// image (three times the weight image) at random.
inline bool points_want_tiles(const localization_view &v, const render_target &t) {
    const std::int64_t pixels = std::int64_t{t.nx} * t.ny;
    return pixels * 4 > (std::int64_t{8} << 20) && v.n >= pixels / 16 &&
           tile_grid::for_target(t).count() < std::int64_t{INT32_MAX};
}

#if defined(NIMBRA_PIXELS4)
// Whether the vector finders apply: bounds exact in single precision.
inline bool vector_bounds(const render_target &t) {
    return t.nx <= nimbra::vector::pixel_finder4::largest_bound && t.ny <= nimbra::vector::pixel_finder4::largest_bound;
}

inline nimbra::vector::tile_layout layout(const render_target &t, const tile_grid &grid) {
    return {t.x0, t.y0, t.inv_pixelsize, t.nx, t.ny, grid.cols, grid.rows, static_cast<std::int32_t>(grid.tiles_x)};
}
#endif

// The tile of each of localizations [start, start + m), m <= 64 (-1 for one
// outside the image), and its pixel's place from the tile's first pixel,
// row * nx + column. That place is below 2^16 (2^14 with colour): a tile of
// 2^rows rows spans the image's width of at most 2^cols columns, or is one
// row (rows = 0).
// The same pixel arithmetic as find_pixels.
inline void locate_points(const localization_view &v, const render_target &t, const tile_grid &grid, std::int64_t start,
                          int m, std::int32_t *tile, std::int32_t *slot) {
    int k = 0;
    const int cols = grid.cols, rows = grid.rows;
    const auto tiles_x = static_cast<std::int32_t>(grid.tiles_x);
#if defined(NIMBRA_PIXELS4)
    if (vector_bounds(t)) {
        const nimbra::vector::tile_layout g = layout(t, grid);
        k = nimbra::vector::chosen_tiles.load(std::memory_order_relaxed)(g, v.x + start, v.y + start, m, tile, slot);
        // a last group of four after the eights
        k += nimbra::vector::tiles_block_sse41(g, v.x + start + k, v.y + start + k, m - k, tile + k, slot + k);
    }
#endif
    const std::int32_t col_mask = (1 << cols) - 1, row_mask = (1 << rows) - 1;
    for (; k < m; ++k) {
        const pixel_index p = pixel_of(v, t, start + k);
        const std::int32_t iy = p.iy, ix = p.ix;
        const bool inside = iy >= 0 && iy < t.ny && ix < t.nx;
        tile[k] = inside ? (iy >> rows) * tiles_x + (ix >> cols) : -1;
        slot[k] = (iy & row_mask) * t.nx + (ix & col_mask);
    }
}

// For tiles as wide as the image: the tile of each of localizations
// [start, start + m), m <= 64, from its y alone (-1 for one outside the
// rows). The same arithmetic as pixel_of.
inline void locate_bands(const localization_view &v, const render_target &t, const tile_grid &grid, std::int64_t start,
                         int m, std::int32_t *tile) {
    int k = 0;
#if defined(NIMBRA_PIXELS4)
    if (vector_bounds(t)) {
        const nimbra::vector::tile_layout g = layout(t, grid);
        k = nimbra::vector::chosen_band_tiles.load(std::memory_order_relaxed)(g, v.y + start, m, tile);
        k += nimbra::vector::band_tiles_block_sse41(g, v.y + start + k, m - k, tile + k);
    }
#endif
    for (; k < m; ++k) {
        const std::int32_t iy = grid_index((v.y[start + k] - t.y0) * t.inv_pixelsize);
        tile[k] = iy >= 0 && iy < t.ny ? iy >> grid.rows : -1;
    }
}

// Everything the tiled binning of one call uses, allocated by the calling
// thread before any worker starts.
class tiled_points {
public:
    // `budget` bytes for the buckets; `parts` workers (and sub-ranges of
    // each batch).
    tiled_points(const localization_view &v, const render_target &t, std::int32_t parts, std::int64_t budget)
        : v_(v),
          t_(t),
          grid_(tile_grid::for_target(t)),
          parts_(parts),
          by_index_(v.weight_stride != 0 || t.color != nullptr),  // the bucket lists each point's index
          batch_(batch_size(v, by_index_, budget)),
          cursor_(static_cast<std::size_t>(parts * grid_.count()), 0),
          limit_(cursor_.size(), 0),
          start_(static_cast<std::size_t>(grid_.count() + 1), 0),
          counts_(static_cast<std::size_t>(parts), 0),
          slot_(static_cast<std::size_t>(batch_)),
          who_(by_index_ ? static_cast<std::size_t>(batch_) : 0) {}

    // Bytes of bookkeeping per worker and tile.
    static std::int64_t bookkeeping(const render_target &t, std::int32_t parts) {
        return tile_grid::for_target(t).count() * parts * 8;
    }

    // Bins every localization; returns the number in the image.
    std::int64_t run(const interrupt_poll &poll, status &outcome) {
        outcome = status::ok;
        for (std::int64_t b0 = 0; b0 < v_.n && outcome == status::ok; b0 += batch_) {
            b0_ = b0;
            b1_ = std::min(v_.n, b0 + batch_);
            phase_ = phase::count;
            outcome = nimbra::run_chunks<false>(parts_, *this, poll);
            if (outcome != status::ok) break;
            lay_out_buckets();
            phase_ = phase::scatter;
            outcome = nimbra::run_chunks<false>(parts_, *this, poll);
            if (outcome != status::ok) break;
            phase_ = phase::deposit;
            outcome = nimbra::run_chunks<false>(parts_, *this, poll);
        }
        std::int64_t total = 0;
        for (const std::int64_t c : counts_) total += c;
        return total;
    }

    // One worker's share of the current phase.
    status run(std::int64_t part, std::int32_t, stop_token &token) noexcept {
        switch (phase_) {
            case phase::count:
                return count_part(part, token);
            case phase::scatter:
                return scatter_part(part, token);
            default:
                for (std::int64_t tile = part; tile < grid_.count(); tile += parts_) {
                    if (token.requested()) return status::interrupted;
                    deposit_tile(tile);
                }
                return status::ok;
        }
    }

private:
    enum class phase { count, scatter, deposit };
    static constexpr int block = 64;

    // Sub-range `part` of the current batch.
    std::int64_t part_begin(std::int64_t part) const { return b0_ + (b1_ - b0_) * part / parts_; }

    // As many points as `budget` bytes of buckets hold (2 bytes a point for
    // its pixel in the tile, 4 more for its index when each has a weight or
    // a colour of its own), never fewer than 2^16, and bucket positions
    // that fit in 32 bits.
    static std::int64_t batch_size(const localization_view &v, bool by_index, std::int64_t budget) {
        const std::int64_t per_point = by_index ? 6 : 2;
        const std::int64_t batch = std::clamp<std::int64_t>(budget / per_point, 1 << 16, std::int64_t{UINT32_MAX});
        return std::min(batch, std::max<std::int64_t>(v.n, 1));
    }

    // Calls each(index, tile, slot) for every point of sub-range `part` that
    // has a tile, in index order. With RowsOnly, tiles as wide as the
    // image are found from y alone and no slot is found (0 is passed).
    template <bool RowsOnly = false, class Each>
    status for_each_point(std::int64_t part, stop_token &token, Each &&each) noexcept {
        std::int32_t tile[block], slot[block] = {};
        const std::int64_t end = part_begin(part + 1);
        for (std::int64_t i = part_begin(part); i < end; i += block) {
            if (token.requested()) return status::interrupted;
            const int m = static_cast<int>(std::min<std::int64_t>(block, end - i));
            if constexpr (RowsOnly)
                locate_bands(v_, t_, grid_, i, m, tile);
            else
                locate_points(v_, t_, grid_, i, m, tile, slot);
            for (int k = 0; k < m; ++k)
                if (tile[k] >= 0) each(i + k, tile[k], slot[k]);
        }
        return status::ok;
    }

    // Counts the points of each tile. With tiles as wide as the image a
    // point's y alone names its tile: the count then holds the points in the
    // tile's rows, some of which may lie left or right of the image, and the
    // scatter leaves their places empty.
    status count_part(std::int64_t part, stop_token &token) noexcept {
        std::uint32_t *counts = cursor_.data() + part * grid_.count();
        std::fill(counts, counts + grid_.count(), 0u);
        const auto count = [&](std::int64_t, std::int32_t tile, std::int32_t) { ++counts[tile]; };
        return grid_.tiles_x == 1 ? for_each_point<true>(part, token, count) : for_each_point(part, token, count);
    }

    // Tile by tile, the bucket holds part 0's points, then part 1's, ...:
    // index order. The cursors start at each part's place in each bucket.
    void lay_out_buckets() {
        const std::int64_t tiles = grid_.count();
        std::uint32_t at = 0;
        for (std::int64_t tile = 0; tile < tiles; ++tile) {
            start_[static_cast<std::size_t>(tile)] = at;
            for (std::int64_t part = 0; part < parts_; ++part) {
                std::uint32_t &c = cursor_[static_cast<std::size_t>(part * tiles + tile)];
                const std::uint32_t n = c;
                c = at;
                at += n;
                limit_[static_cast<std::size_t>(part * tiles + tile)] = at;
            }
        }
        start_[static_cast<std::size_t>(tiles)] = at;
    }

    // Writes each point of the part into its tile's bucket and counts the
    // points written. The cursors end where the part's points in each tile
    // end; the deposit reads no further.
    status scatter_part(std::int64_t part, stop_token &token) noexcept {
        const std::int64_t tiles = grid_.count();
        std::uint32_t *cursor = cursor_.data() + part * tiles;
        const std::uint32_t *limit = limit_.data() + part * tiles;
        std::uint16_t *const slots = slot_.get();
        std::uint32_t *const who = who_.get();
        std::int64_t written = 0;
        const status s = for_each_point(part, token, [&](std::int64_t i, std::int32_t tile, std::int32_t slot) {
            std::uint32_t &c = cursor[tile];
            // The positions are read again here: should another thread have
            // changed them since they were counted, a full bucket refuses the
            // point rather than overrun.
            if (c == limit[tile]) return;
            // Every tile's bucket is a write stream of its own, more than
            // the processor's prefetcher follows: each asks 256 bytes ahead.
            __builtin_prefetch(slots + c + 128, 1);
            slots[c] = static_cast<std::uint16_t>(slot);
            if (who != nullptr) {
                __builtin_prefetch(who + c + 64, 1);
                who[c] = static_cast<std::uint32_t>(i - b0_);
            }
            ++c;
            ++written;
        });
        counts_[static_cast<std::size_t>(part)] += written;
        return s;
    }

    // Adds the tile's bucket, part by part: each part's points from where
    // its share of the bucket begins to where its scatter stopped.
    void deposit_tile(std::int64_t tile) const noexcept {
        const std::int64_t tiles = grid_.count();
        const std::int64_t first_pixel =
            ((tile / grid_.tiles_x) << grid_.rows) * t_.nx + ((tile % grid_.tiles_x) << grid_.cols);
        float *const image = t_.weight + first_pixel;
        float *const color = t_.color != nullptr ? t_.color + 3 * first_pixel : nullptr;
        const std::uint16_t *slot = slot_.get();
        const std::uint32_t *who = who_.get();
        // the batch's weights (one for all when the stride is 0) and colours
        const std::int64_t stride = v_.weight_stride;
        const float *weight = v_.weight + b0_ * stride;
        const float *points = color != nullptr ? v_.color + 3 * b0_ : nullptr;
        for (std::int64_t part = 0; part < parts_; ++part) {
            const std::uint32_t first = part == 0 ? start_[static_cast<std::size_t>(tile)]
                                                  : limit_[static_cast<std::size_t>((part - 1) * tiles + tile)];
            const std::uint32_t last = cursor_[static_cast<std::size_t>(part * tiles + tile)];
            if (color != nullptr) {
                for (std::uint32_t e = first; e < last; ++e) {
                    // a tile's points come in index order, each colour on
                    // a line of its own: requested well ahead
                    if (e + 64 < last) __builtin_prefetch(points + 3 * std::int64_t{who[e + 64]});
                    const std::int64_t i = who[e];
                    const float w = weight[i * stride];
                    image[slot[e]] += w;
                    const float *c = points + 3 * i;
                    float *out = color + 3 * std::int64_t{slot[e]};
                    for (int j = 0; j < 3; ++j) out[j] += w * c[j];
                }
            } else if (!by_index_) {
                const float w = weight[0];
                for (std::uint32_t e = first; e < last; ++e) image[slot[e]] += w;
            } else {
                for (std::uint32_t e = first; e < last; ++e) image[slot[e]] += weight[who[e]];
            }
        }
    }

    const localization_view &v_;
    const render_target &t_;
    tile_grid grid_;
    std::int64_t parts_;
    bool by_index_;
    std::int64_t batch_;
    std::int64_t b0_ = 0, b1_ = 0;
    phase phase_ = phase::count;
    std::vector<std::uint32_t> cursor_, limit_, start_;
    std::vector<std::int64_t> counts_;
    huge_buffer<std::uint16_t> slot_;
    huge_buffer<std::uint32_t> who_;
};

}  // namespace nimbra::render
