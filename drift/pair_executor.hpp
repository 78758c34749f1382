// Splits the pairs [0, P) into K contiguous chunks and sums each chunk into
// an accumulator slot of its own; the slots are added up in chunk order.
// That order, fixed by K alone, is what makes a result's bits depend on the
// thread count and on nothing else.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "../common/cache_line.hpp"
#include "../common/worker_threads.hpp"
#include "../common/zeroed_buffer.hpp"

namespace nimbra::drift {

using nimbra::interrupt_poll;
using nimbra::status;
using nimbra::stop_flag;
using nimbra::stop_token;

// Slots start on a cache line of their own, so that two threads never write
// into one line.
inline constexpr auto doubles_per_line = static_cast<std::int64_t>(nimbra::cache_line / sizeof(double));

// How the pairs are cut: K chunks of `length` pairs (the last ones shorter
// or empty); only the first `count` hold pairs and run.
struct pair_chunks {
    std::int64_t length;
    std::int64_t count;
};

// The threads that run the chunks: each chunk's sum joins the total in turn,
// so chunks too short to pay for handing that turn from thread to thread
// all run on one thread (a huge n_threads makes a chunk of each pair).
inline constexpr std::int64_t shortest_shared_chunk = 4096;

inline std::int32_t pair_threads(const pair_chunks &chunks) {
    return chunks.length < shortest_shared_chunk ? 1 : nimbra::threads_to_run(chunks.count);
}

// The chunk rule fixes a result's bits: tests/drift_reference.py (chunks)
// and tests/faults/scenarios.py restate it and shortest_shared_chunk, and
// change with them.
inline pair_chunks split_pairs(std::int32_t n_threads, std::int64_t n_pairs) {
    const std::int32_t k = nimbra::asked_threads(n_threads, n_pairs);
    if (k == 1 || n_pairs <= 1) return {n_pairs, 1};
    const std::int64_t length = (n_pairs + k - 1) / k;
    // Chunk starts grow with the chunk number, so the empty chunks come last.
    return {length, (n_pairs + length - 1) / length};
}

// Per-thread accumulators of `width` doubles and their total: `rows` rows
// of `row` doubles (one per segment), then width - rows * row more. Each
// chunk sums into its thread's slot, which is then added to the total,
// element by element, in chunk order: total[m] = slot[m] + total[m]. An
// element that holds zero changes nothing there (the total starts at +0.0
// and so is never -0.0), so only what a chunk may have written is added:
// where a chunk's pairs touch few rows of a wide slot, the rows it lists
// (touched()), and the elements after the rows. Where a chunk's pairs can
// touch only a few of the slot's pages, the slots and the total are pages
// mapped for them (zeroed_buffer's sparse blocks), so pages that no chunk
// touches are never made resident, and neither the memory nor the time of a
// call grows with its threads times its segments.
class slot_sums {
public:
    slot_sums(std::int32_t threads, std::int64_t rows, std::int64_t row, std::int64_t extra, std::int64_t chunk_length)
        : rows_(rows),
          row_(row),
          width_(checked_width(rows, row, extra)),
          stride_(stride_of(width_)),
          // a chunk of `chunk_length` pairs touches at most two rows a pair;
          // listing them pays where that is well under the slot's rows
          listed_(chunk_length <= rows / 16 ? 2 * chunk_length : -1),  // -1: not listed
          sparse_(sparse(rows, row, chunk_length)),
          slots_(elements(threads, stride_), sparse_),
          total_(width_, sparse_),
          lists_(listed_ > 0 ? elements(threads, listed_) : 0),
          counts_(static_cast<std::size_t>(threads), 0) {}

    // The threads whose slots (and lists) stay within `budget` bytes, at
    // least one: a thread runs its chunks one after the other, so fewer
    // threads than chunks change no result. Sparse slots count the pages
    // their chunk can touch.
    static std::int32_t threads_within(std::int32_t threads, std::int64_t budget, std::int64_t rows, std::int64_t row,
                                       std::int64_t extra, std::int64_t chunk_length) {
        const double width = static_cast<double>(rows) * static_cast<double>(row) + static_cast<double>(extra);
        double bytes = (width + doubles_per_line) * sizeof(double);
        if (sparse(rows, row, chunk_length)) bytes = std::min(bytes, 2.0 * static_cast<double>(chunk_length) * 4096.0);
        if (chunk_length <= rows / 16) bytes += 2.0 * static_cast<double>(chunk_length) * sizeof(std::int64_t);
        const double fit = std::floor(static_cast<double>(budget) / bytes);
        return static_cast<std::int32_t>(std::clamp(fit, 1.0, static_cast<double>(threads)));
    }

    double *slot(std::int32_t thread) { return slots_.data() + thread * stride_; }

    // Where the thread's chunk notes the rows it touches (each row's first
    // element), or nullptr when the whole slot is added.
    struct row_list {
        std::int64_t *rows;
        std::int64_t *count;
        // The two rows of each of a block's m kept pairs, when listing.
        void note(const std::int64_t *row_i, const std::int64_t *row_j, int m) const noexcept {
            if (rows == nullptr) return;
            for (int k = 0; k < m; ++k) {
                rows[(*count)++] = row_i[k];
                rows[(*count)++] = row_j[k];
            }
        }
    };
    row_list touched(std::int32_t thread) {
        if (listed_ < 0) return {nullptr, nullptr};
        return {lists_.data() + thread * listed_, &counts_[static_cast<std::size_t>(thread)]};
    }

    // Adds the thread's slot to the total and clears it for the thread's
    // next chunk. A whole slot is added in stretches between which the call
    // may be stopped (then its result is never used).
    void add_to_total(std::int32_t thread, stop_token &token) noexcept {
        double *s = slot(thread);
        double *total = total_.data();
        auto add = [&](std::int64_t from, std::int64_t to) {
            for (std::int64_t m = from; m < to; ++m) {
                total[m] = s[m] + total[m];
                s[m] = 0.0;
            }
        };
        if (listed_ >= 0) {
            std::int64_t &count = counts_[static_cast<std::size_t>(thread)];
            const std::int64_t *listed = lists_.data() + thread * listed_;
            for (std::int64_t k = 0; k < count; ++k) add(listed[k], listed[k] + row_);
            count = 0;
            add(rows_ * row_, width_);
            return;
        }
        constexpr std::int64_t stretch = std::int64_t{1} << 16;
        for (std::int64_t from = 0; from < width_; from += stretch) {
            if (from != 0 && token.requested()) return;
            add(from, std::min(width_, from + stretch));
        }
    }

    const double *total() const { return total_.data(); }

private:
    static std::int64_t checked_width(std::int64_t rows, std::int64_t row, std::int64_t extra) {
        if (rows < 0 || rows > (INT64_MAX - extra - doubles_per_line) / row) throw std::bad_alloc();
        return rows * row + extra;
    }
    // Whether a chunk's pairs, two rows each, would touch under a sixteenth
    // of the slot's 4 KiB pages.
    static bool sparse(std::int64_t rows, std::int64_t row, std::int64_t chunk_length) {
        const std::int64_t pages = rows * row * static_cast<std::int64_t>(sizeof(double)) / 4096;
        return chunk_length <= pages / 32;
    }
    static std::int64_t stride_of(std::int64_t width) {
        return (width + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
    }
    // The product is formed in 64 bits; a count that does not fit cannot be had.
    static std::int64_t elements(std::int32_t threads, std::int64_t stride) {
        if (stride != 0 && threads > INT64_MAX / stride) throw std::bad_alloc();
        return std::int64_t{threads} * stride;
    }

    std::int64_t rows_, row_, width_, stride_, listed_;
    bool sparse_;
    nimbra::zeroed_buffer<double> slots_;
    nimbra::zeroed_buffer<double> total_;
    nimbra::zeroed_buffer<std::int64_t> lists_;
    std::vector<std::int64_t> counts_;
};

// Writes out[k] = value(k) for k < count on the calling thread, in
// stretches between which the call may be stopped: the results of a call
// with millions of segments take a while to write.
template <class Value>
status write_out(std::int64_t count, double *out, Value value, const interrupt_poll &poll) {
    stop_flag flag;
    stop_token token(flag, &poll);
    constexpr std::int64_t stretch = std::int64_t{1} << 14;
    for (std::int64_t from = 0; from < count; from += stretch) {
        if (from != 0 && token.requested()) return status::interrupted;
        const std::int64_t to = std::min(count, from + stretch);
        for (std::int64_t k = from; k < to; ++k) out[k] = value(k);
    }
    return status::ok;
}

// Runs range(first, end, slot, touched, token) -> status over every chunk,
// on the calling thread for a single chunk, else on worker threads, and sums
// the slots into `sums` in chunk order. range must write only into its slot,
// note in `touched` (when it is given) every row it writes, and must neither
// throw nor allocate.
template <class Range>
status run_pair_ranges(const pair_chunks &chunks, std::int64_t n_pairs, Range &range, slot_sums &sums,
                       std::int32_t threads, const interrupt_poll &poll) {
    struct work {
        const pair_chunks &chunks;
        std::int64_t n_pairs;
        Range &range;
        slot_sums &sums;

        status run(std::int64_t chunk, std::int32_t thread, stop_token &token) noexcept {
            const std::int64_t first = chunk * chunks.length;
            const std::int64_t end = first + chunks.length < n_pairs ? first + chunks.length : n_pairs;
            return range(first, end, sums.slot(thread), sums.touched(thread), token);
        }
        void finish(std::int64_t, std::int32_t thread, stop_token &token) noexcept { sums.add_to_total(thread, token); }
    } w{chunks, n_pairs, range, sums};
    return nimbra::run_chunks<true>(chunks.count, w, poll, threads);
}

}  // namespace nimbra::drift
