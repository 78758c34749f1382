// Splits the pairs [0, P) into K contiguous chunks, one per accumulator slot,
// and runs a range kernel on each non-empty chunk on its own thread.
#pragma once

#include <cstdint>
#include <new>

#include "../common/worker_threads.hpp"
#include "../common/zeroed_buffer.hpp"

namespace nimbra::drift {

using nimbra::thread_count;
using zeroed_doubles = nimbra::zeroed_buffer<double>;

// Distance between the starts of two slots holding `width` doubles each:
// whole cache lines, so that two workers never write into one line.
inline std::int64_t slot_stride(std::int64_t width) {
    if (width > INT64_MAX - 7) throw std::bad_alloc();
    return (width + 7) / 8 * 8;
}

// K slots `stride` doubles apart; the product is formed in 64 bits and a count
// that does not fit is an allocation failure.
inline std::int64_t slot_elements(std::int32_t slots, std::int64_t stride) {
    if (stride != 0 && slots > INT64_MAX / stride) throw std::bad_alloc();
    return static_cast<std::int64_t>(slots) * stride;
}

// kernel(first, end, slot) must write only into its own slot.
template <class RangeKernel>
void run_pair_ranges(RangeKernel &kernel, std::int64_t n_pairs, std::int32_t slots) {
    const std::int32_t k = thread_count(slots, n_pairs);
    if (k == 1 || n_pairs <= 1) {
        kernel(std::int64_t{0}, n_pairs, std::int32_t{0});
        return;
    }
    const std::int64_t chunk = (n_pairs + k - 1) / k;
    // Chunk starts grow with the slot number, so empty chunks come last and
    // the workers are exactly slots 0 .. ceil(P / chunk) - 1.
    const std::int64_t workers = (n_pairs + chunk - 1) / chunk;
    auto range = [&](std::int64_t slot) {
        const std::int64_t first = slot * chunk;
        const std::int64_t end = first + chunk < n_pairs ? first + chunk : n_pairs;
        kernel(first, end, static_cast<std::int32_t>(slot));
    };
    run_workers(workers, range);
}

}  // namespace nimbra::drift
