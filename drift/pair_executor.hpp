// Splits the pairs [0, P) into K contiguous chunks and sums each chunk into
// an accumulator slot of its own; the slots are added up in chunk order.
// That order, fixed by K alone, is what makes a result's bits depend on the
// thread count and on nothing else.
#pragma once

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

inline pair_chunks split_pairs(std::int32_t n_threads, std::int64_t n_pairs) {
    const std::int32_t k = nimbra::thread_count(n_threads, n_pairs);
    if (k == 1 || n_pairs <= 1) return {n_pairs, 1};
    const std::int64_t length = (n_pairs + k - 1) / k;
    // Chunk starts grow with the chunk number, so the empty chunks come last.
    return {length, (n_pairs + length - 1) / length};
}

// Per-thread accumulators of `width` doubles and their total. Each chunk sums
// into its thread's slot, which is then added to the total, element by
// element, in chunk order: total[m] = slot[m] + total[m]. Chunks that hold no
// pair would add +0.0, which changes nothing (the total is never -0.0), so
// they are left out.
class slot_sums {
public:
    slot_sums(std::int32_t threads, std::int64_t width)
        : width_(width),
          stride_(stride_of(width)),
          slots_(elements(threads, stride_)),
          total_(static_cast<std::size_t>(width), 0.0) {}

    double *slot(std::int32_t thread) { return slots_.data() + thread * stride_; }

    // Adds the thread's slot to the total and clears it for the thread's next chunk.
    void add_to_total(std::int32_t thread) noexcept {
        double *s = slot(thread);
        double *total = total_.data();
        for (std::int64_t m = 0; m < width_; ++m) {
            total[m] = s[m] + total[m];
            s[m] = 0.0;
        }
    }

    const std::vector<double> &total() const { return total_; }
    std::vector<double> take_total() { return std::move(total_); }

private:
    static std::int64_t stride_of(std::int64_t width) {
        if (width > INT64_MAX - doubles_per_line) throw std::bad_alloc();
        return (width + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
    }
    // The product is formed in 64 bits; a count that does not fit cannot be had.
    static std::int64_t elements(std::int32_t threads, std::int64_t stride) {
        if (stride != 0 && threads > INT64_MAX / stride) throw std::bad_alloc();
        return std::int64_t{threads} * stride;
    }

    std::int64_t width_, stride_;
    nimbra::zeroed_buffer<double> slots_;
    std::vector<double> total_;
};

// Runs range(first, end, slot, token) -> status over every chunk, on the
// calling thread for a single chunk, else on worker threads, and sums the
// slots into `sums` in chunk order. range must write only into its slot and
// must neither throw nor allocate.
template <class Range>
status run_pair_ranges(const pair_chunks &chunks, std::int64_t n_pairs, Range &range, slot_sums &sums,
                       const interrupt_poll &poll) {
    struct work {
        const pair_chunks &chunks;
        std::int64_t n_pairs;
        Range &range;
        slot_sums &sums;

        status run(std::int64_t chunk, std::int32_t thread, stop_token &token) noexcept {
            const std::int64_t first = chunk * chunks.length;
            const std::int64_t end = first + chunks.length < n_pairs ? first + chunks.length : n_pairs;
            return range(first, end, sums.slot(thread), token);
        }
        void finish(std::int64_t, std::int32_t thread) noexcept { sums.add_to_total(thread); }
    } w{chunks, n_pairs, range, sums};
    return nimbra::run_chunks<true>(chunks.count, w, poll);
}

}  // namespace nimbra::drift
