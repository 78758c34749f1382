// Point binning for images too large to stay in cache. A pixel must receive
// its contributions in localization order, but different pixels need not be
// visited in that order: the localizations are bucketed by image tile in
// index order, and each tile then takes its own bucket while its pixels sit
// in the processor's cache. Each pixel still sums in index order, so the
// images are the same, bit for bit, as point binning in bands.
//
// Localizations go in batches, in index order, sized so that the buckets
// stay within a memory budget; batches in order keep the per-pixel order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "../common/cache_line.hpp"
#include "../common/huge_buffer.hpp"
#include "../common/worker_threads.hpp"
#include "../common/zeroed_buffer.hpp"
#include "batches.hpp"
#include "inputs.hpp"
#include "point_finders.hpp"

namespace nimbra::render {

// Tiles of 2^16 pixels, as wide as the image up to 2^16 columns (2^cols
// columns by 2^rows rows, cols + rows = 16): 256 KiB of image each, so that a
// tile stays in a core's second-level cache, and a pixel's place in its tile
// fits in 16 bits. With colour the same 2^16 pixels, 1 MiB of weight and
// colour image together, though that is most of a 1.25 MiB cache: a quarter
// as many lists to fill as with tiles of 2^14 pixels, which was faster
// (docs/performance.md, "Figures behind the code's choices"). A tile as wide as the
// image is one stretch of memory; square tiles put their rows an image row
// apart, and rows 16 KiB apart (an image 4096 wide) fall into a sixteenth of
// the cache's sets, which then cannot hold the tile.
struct tile_grid {
    int cols, rows;
    std::int64_t tiles_x, tiles_y;

    static tile_grid for_target(const render_target &t) {
        constexpr int bits = 16;
        int cols = 0;
        while (cols < bits && (std::int64_t{1} << cols) < t.nx) ++cols;
        const int rows = bits - cols;
        return {cols, rows, (t.nx + (std::int64_t{1} << cols) - 1) >> cols,
                (t.ny + (std::int64_t{1} << rows) - 1) >> rows};
    }
    std::int64_t count() const { return tiles_x * tiles_y; }
    // Each part's list heads and cursors fill whole cache lines and are a
    // line apart from the next part's. The parts' threads write their
    // cursors on every point, and the processor fetches lines in pairs:
    // cursors of two parts in one pair of lines made two threads slower than
    // one on images of a few dozen tiles, and R1 on two threads slower.
    std::int64_t list_stride() const { return padded_stride<std::uint32_t>(count()); }
};

// Whether bucketing pays: the weight image outgrows a core's second-level
// cache (1 MiB) and the points are dense enough that a tile's cache lines
// are each hit more than once. Tiles then win even where the image fits the
// last-level cache, more so on several threads (each band's thread reads
// every point; each part of the tiles' scatter reads its own).
// With colour too: a tile's deposit reads its points' colours again, in
// index order and requested well ahead, which costs less than updating the
// colour image (three times the weight image) at random.
inline bool points_want_tiles(const localization_view &v, const render_target &t) {
    const std::int64_t pixels = std::int64_t{t.nx} * t.ny;
    return pixels * 4 > (std::int64_t{1} << 20) && v.n >= pixels / 16 &&
           tile_grid::for_target(t).count() < std::int64_t{INT32_MAX};
}

inline tile_layout layout(const render_target &t, const tile_grid &grid) {
    return {t.x0, t.y0, t.inv_pixelsize, t.nx, t.ny, grid.cols, grid.rows, static_cast<std::int32_t>(grid.tiles_x)};
}

// The tile of each of localizations [start, start + m), m <= 64 (-1 for one
// outside the image), and its pixel's place from the tile's first pixel,
// row * nx + column. That place is below 2^16: a tile of 2^rows rows spans
// the image's width of at most 2^cols columns, or is one row (rows = 0). The
// same pixel arithmetic as find_pixels.
inline void locate_points(const localization_view &v, const render_target &t, const tile_grid &grid, std::int64_t start,
                          int m, std::int32_t *tile, std::int32_t *slot) {
    // the vector finders where the bounds are exact in single precision
    const bool exact = t.nx <= largest_vector_bound && t.ny <= largest_vector_bound;
    (exact ? tile_finders.use() : tile_finders.scalar())(layout(t, grid), v.x + start, v.y + start, m, tile, slot);
}

// The additions of list entries [first, stop) into a tile whose first pixel
// is image[0] (and color[0]). Out of line: inlined into the workers' loop,
// they ran short of registers and kept their pointers on the stack.
NIMBRA_NOINLINE inline void add_one_weight(float *image, const std::uint16_t *slot, float w, std::uint32_t first,
                                           std::uint32_t stop) noexcept {
    for (std::uint32_t e = first; e < stop; ++e) image[slot[e]] += w;
}

NIMBRA_NOINLINE inline void add_weights(float *image, const std::uint16_t *slot, const float *weight,
                                        std::uint32_t first, std::uint32_t stop) noexcept {
    for (std::uint32_t e = first; e < stop; ++e) image[slot[e]] += weight[e];
}

NIMBRA_NOINLINE inline void add_colors(float *image, float *color, const std::uint16_t *slot, const std::uint32_t *who,
                                       const float *weight, std::int64_t stride, const float *points,
                                       std::uint32_t first, std::uint32_t stop) noexcept {
    for (std::uint32_t e = first; e < stop; ++e) {
        // a tile's points come in index order, each colour (and weight) on a
        // line of its own: requested well ahead, the weight with it.
        if (e + 64 < stop) {
            nimbra::prefetch(points + 3 * std::int64_t{who[e + 64]});
            if (stride != 0) nimbra::prefetch(weight + who[e + 64] * stride);
        }
        // A colour image line holds five pixels; at a point or less a pixel
        // it meets few points a batch and is seldom in cache yet: requested
        // ahead too (R1c gains on one thread and on two). The weight image
        // alone gained nothing from it.
        if (e + 32 < stop) {
            nimbra::prefetch_for_write(image + slot[e + 32]);
            nimbra::prefetch_for_write(color + 3 * std::int64_t{slot[e + 32]});
        }
        const std::int64_t i = who[e];
        const float w = weight[i * stride];
        image[slot[e]] += w;
        const float *c = points + 3 * i;
        float *out = color + 3 * std::int64_t{slot[e]};
        for (int j = 0; j < 3; ++j) out[j] += w * c[j];
    }
}

// How a call's points go into buckets: batches of `batch` points, bucket
// chunks of 2^chunk_shift entries.
struct bucket_plan {
    std::int64_t batch;
    int chunk_shift;
};

// Everything the tiled binning of one call uses, allocated by the calling
// thread before any worker starts.
//
// A tile's bucket is a list of chunks per part (sub-range of the batch),
// which the part's scatter takes from a pool of its own as it fills them: the
// points need no count before they are written, and their positions are read
// once. A part of n points in T tiles fills at most n / chunk + 1 + T
// chunks (one partly filled chunk a tile), which is its pool's size.
class tiled_points {
public:
    // The plan for `budget` bytes of scratch, or none when it would not hold
    // 2^16 points a batch. The chunk is the largest, up to 1024 entries, that
    // needs no more batches than the smallest (64: two cache lines of
    // entries); the partly filled chunks take the rest of the budget.
    static std::optional<bucket_plan> plan(const localization_view &v, const render_target &t, std::int32_t parts,
                                           std::int64_t budget) {
        const tile_grid grid = tile_grid::for_target(t);
        const std::int64_t tiles = grid.count();
        // less the head and cursor of every list, and the last huge page of
        // each buffer of entries, which may be partly used
        const bool carried = carries(v, t) != list_carries::nothing;
        const std::int64_t bytes =
            budget - grid.list_stride() * parts * 8 - (carried ? 2 : 1) * static_cast<std::int64_t>(huge_page_bytes);
        // 2 bytes a point for its pixel in the tile, 4 more for its weight or
        // its index
        const std::int64_t per_point = carried ? 6 : 2;
        const std::int64_t n = std::max<std::int64_t>(v.n, 1);
        std::optional<bucket_plan> best;
        std::int64_t fewest = 0;
        for (int shift = 6; shift <= 10; ++shift) {
            const std::int64_t chunk = std::int64_t{1} << shift;
            // entries and a 4-byte link a chunk
            const std::int64_t entries = std::min<std::int64_t>(bytes * chunk / (per_point * chunk + 4), INT32_MAX);
            const std::int64_t batch = std::min(n, entries - parts * (tiles + 1) * chunk - chunk);
            if (batch < (1 << 16) && batch < n) break;
            const std::int64_t batches = (n + batch - 1) / batch;
            if (best && batches > fewest) break;
            if (!best) fewest = batches;
            best = bucket_plan{batch, shift};
        }
        return best;
    }

    tiled_points(const localization_view &v, const render_target &t, std::int32_t parts, bucket_plan plan)
        : v_(v),
          t_(t),
          grid_(tile_grid::for_target(t)),
          parts_(parts),
          carries_(carries(v, t)),
          batch_(plan.batch),
          shift_(plan.chunk_shift),
          chunks_((batch_ >> shift_) + 1 + parts * (grid_.count() + 1)),
          // Runs of neighbouring tiles, up to 32 (8 MiB of weight image) and at
          // least four a worker: two workers faulting in and filling
          // neighbouring stretches of a new image slowed each other (R1 and
          // R1c on two threads gain from runs).
          run_tiles_(std::clamp<std::int64_t>(grid_.count() / (4 * parts), 1, 32)),
          span_{0, 0, parts},
          stride_(grid_.list_stride()),
          head_(parts * stride_),
          cursor_(parts * stride_),
          pool_(static_cast<std::size_t>(parts + 1), 0),
          counts_(static_cast<std::size_t>(parts), 0),
          next_(static_cast<std::size_t>(chunks_)),
          slot_(static_cast<std::size_t>(chunks_ << shift_)),
          weight_(carries_ == list_carries::weight ? static_cast<std::size_t>(chunks_ << shift_) : 0),
          who_(carries_ == list_carries::index ? static_cast<std::size_t>(chunks_ << shift_) : 0) {}

    // Bins every localization; returns the number in the image. The batches'
    // phases, scatter then deposit, run on one set of threads.
    std::int64_t run(const interrupt_poll &poll, status &outcome) {
        outcome = nimbra::run_phases<false>(*this, poll, static_cast<std::int32_t>(parts_));
        std::int64_t total = 0;
        for (const std::int64_t c : counts_) total += c;
        return total;
    }

    // The next phase: the next batch's scatter after a deposit, in parts_
    // shares; its deposit after its scatter, a run of tiles a chunk.
    std::int64_t begin_phase(std::int32_t phase) noexcept {
        if (phase % 2 == 1) {
            scatter_ = false;
            return (grid_.count() + run_tiles_ - 1) / run_tiles_;
        }
        const std::int64_t start = phase > 0 ? span_.to : 0;
        if (start >= v_.n) return -1;
        span_.take(start, batch_, v_.n);
        lay_out_pools();
        scatter_ = true;
        return parts_;
    }

    // One chunk of the current phase: a part of the batch to scatter, or a
    // run of tiles to add up.
    status run(std::int64_t chunk, std::int32_t, stop_token &token) noexcept {
        if (scatter_) return scatter_part(chunk, token);
        const std::int64_t first = chunk * run_tiles_;
        for (std::int64_t tile = first; tile < std::min(grid_.count(), first + run_tiles_); ++tile) {
            if (token.requested()) return status::interrupted;
            deposit_tile(tile);
        }
        return status::ok;
    }

private:
    static constexpr int block = 64;

    // What the lists give beside each point's pixel: nothing when all points
    // share one weight; the point's weight when each has its own, read in
    // index order as its position is (the additions would read it again at
    // random); its index when it has a colour too.
    enum class list_carries { nothing, weight, index };
    static list_carries carries(const localization_view &v, const render_target &t) {
        if (t.color != nullptr) return list_carries::index;
        return v.weight_stride != 0 ? list_carries::weight : list_carries::nothing;
    }

    // Each part's pool of chunks for this batch, one after the other, and
    // every list empty (cursor 0: no chunk yet).
    void lay_out_pools() {
        const std::int64_t tiles = grid_.count();
        std::int64_t at = 0;
        for (std::int64_t part = 0; part < parts_; ++part) {
            pool_[static_cast<std::size_t>(part)] = static_cast<std::uint32_t>(at);
            const std::int64_t n = span_.part_begin(part + 1) - span_.part_begin(part);
            at += (n >> shift_) + 1 + tiles;
        }
        pool_[static_cast<std::size_t>(parts_)] = static_cast<std::uint32_t>(at);
        std::fill(cursor_.data(), cursor_.data() + parts_ * stride_, 0u);
    }

    // Calls each(index, tile, slot) for every point of sub-range `part` that
    // lies in the image, in index order.
    //
    // Where the block before had points both in and out of the image, the
    // points in it are listed first, without a branch each: a view of part
    // of the data leaves points out at random, and a branch on each was
    // mispredicted often (R1's points over twice the image's height, half
    // of them out, took half as long again as all in; listed, less).
    // Listing costs a pass over the block, so blocks after one all in (or
    // all out) keep the branch.
    template <class Each>
    status for_each_point(std::int64_t part, stop_token &token, Each &&each) noexcept {
        std::int32_t tile[block], slot[block];
        int in[block];
        const std::int64_t end = span_.part_begin(part + 1);
        bool mixed = false;
        for (std::int64_t i = span_.part_begin(part); i < end; i += block) {
            if (token.requested()) return status::interrupted;
            const int m = static_cast<int>(std::min<std::int64_t>(block, end - i));
            locate_points(v_, t_, grid_, i, m, tile, slot);
            int count = 0;
            if (mixed) {
                for (int k = 0; k < m; ++k) {
                    in[count] = k;
                    count += tile[k] >= 0 ? 1 : 0;
                }
                for (int q = 0; q < count; ++q) each(i + in[q], tile[in[q]], slot[in[q]]);
            } else {
                for (int k = 0; k < m; ++k)
                    if (tile[k] >= 0) {
                        each(i + k, tile[k], slot[k]);
                        ++count;
                    }
            }
            mixed = count >= block / 16 && count <= block - block / 16;
        }
        return status::ok;
    }

    // Writes each point of the part at the end of its tile's list, taking a
    // new chunk from the part's pool when the list's last one is full, and
    // counts the points written. One loop for each kind of list: a loop that
    // handled all three ran short of registers and was slower.
    status scatter_part(std::int64_t part, stop_token &token) noexcept {
        switch (carries_) {
            case list_carries::nothing:
                return scatter_part<list_carries::nothing>(part, token);
            case list_carries::weight:
                return scatter_part<list_carries::weight>(part, token);
            default:
                return scatter_part<list_carries::index>(part, token);
        }
    }

    template <list_carries Carries>
    status scatter_part(std::int64_t part, stop_token &token) noexcept {
        std::uint32_t *const head = head_.data() + part * stride_;
        std::uint32_t *const cursor = cursor_.data() + part * stride_;
        std::uint32_t *const next = next_.get();
        std::uint32_t fresh = pool_[static_cast<std::size_t>(part)];
        const std::uint32_t pool_end = pool_[static_cast<std::size_t>(part + 1)];
        const int shift = shift_;
        const std::uint32_t chunk_mask = (1u << shift) - 1;
        std::uint16_t *const slots = slot_.get();
        float *const weights = weight_.get();
        std::uint32_t *const who = who_.get();
        const float *const weight = v_.weight;
        const std::int64_t stride = v_.weight_stride;
        std::int64_t written = 0;
        const status s = for_each_point(part, token, [&](std::int64_t i, std::int32_t tile, std::int32_t slot) {
            std::uint32_t c = cursor[tile];
            if ((c & chunk_mask) == 0) {        // the list's last chunk is full, or it has none
                if (fresh == pool_end) return;  // not reached: the pool holds the worst case
                (c == 0 ? head[tile] : next[(c - 1) >> shift]) = fresh;
                c = fresh++ << shift;
            }
            // Every tile's list is a write stream of its own, more than the
            // processor's prefetcher follows: each asks 256 bytes ahead.
            nimbra::prefetch_for_write(slots + c + 128);
            slots[c] = static_cast<std::uint16_t>(slot);
            if constexpr (Carries == list_carries::weight) {
                nimbra::prefetch_for_write(weights + c + 64);
                weights[c] = weight[i * stride];
            } else if constexpr (Carries == list_carries::index) {
                nimbra::prefetch_for_write(who + c + 64);
                who[c] = static_cast<std::uint32_t>(i - span_.from);
            }
            cursor[tile] = c + 1;
            ++written;
        });
        counts_[static_cast<std::size_t>(part)] += written;
        return s;
    }

    // Adds the tile's lists, part by part, chunk by chunk: every chunk but a
    // list's last is full.
    void deposit_tile(std::int64_t tile) const noexcept {
        const std::int64_t first_pixel =
            ((tile / grid_.tiles_x) << grid_.rows) * t_.nx + ((tile % grid_.tiles_x) << grid_.cols);
        float *const image = t_.weight + first_pixel;
        float *const color = t_.color != nullptr ? t_.color + 3 * first_pixel : nullptr;
        const std::uint16_t *slot = slot_.get();
        const float *weights = weight_.get();
        const std::uint32_t *who = who_.get();
        const std::uint32_t *next = next_.get();
        const int shift = shift_;
        // the batch's weights (one for all when the stride is 0) and colours
        const std::int64_t stride = v_.weight_stride;
        const float *weight = v_.weight + span_.from * stride;
        const float *points = color != nullptr ? v_.color + 3 * span_.from : nullptr;
        for (std::int64_t part = 0; part < parts_; ++part) {
            const std::int64_t list = part * stride_ + tile;
            const std::uint32_t end = cursor_[list];
            if (end == 0) continue;  // an empty list
            const std::uint32_t last = (end - 1) >> shift;
            for (std::uint32_t chunk = head_[list];; chunk = next[chunk]) {
                const std::uint32_t first = chunk << shift;
                const std::uint32_t stop = chunk == last ? end : first + (1u << shift);
                if (chunk != last) {  // the next chunk lies elsewhere
                    nimbra::prefetch(slot + (next[chunk] << shift));
                    if (weights != nullptr) nimbra::prefetch(weights + (next[chunk] << shift));
                    if (who != nullptr) nimbra::prefetch(who + (next[chunk] << shift));
                }
                if (color != nullptr)
                    add_colors(image, color, slot, who, weight, stride, points, first, stop);
                else if (weights != nullptr)
                    add_weights(image, slot, weights, first, stop);
                else
                    add_one_weight(image, slot, weight[0], first, stop);
                if (chunk == last) break;
            }
        }
    }

    const localization_view &v_;
    const render_target &t_;
    tile_grid grid_;
    std::int64_t parts_;
    list_carries carries_;
    std::int64_t batch_;
    int shift_;
    std::int64_t chunks_;
    std::int64_t run_tiles_;
    batch_span span_;  // the current batch
    bool scatter_ = true;
    std::int64_t stride_;
    zeroed_buffer<std::uint32_t> head_, cursor_;
    std::vector<std::uint32_t> pool_;
    std::vector<std::int64_t> counts_;
    huge_buffer<std::uint32_t> next_;
    huge_buffer<std::uint16_t> slot_;
    huge_buffer<float> weight_;
    huge_buffer<std::uint32_t> who_;
};

}  // namespace nimbra::render
