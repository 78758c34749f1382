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

// K slots of `width` doubles each; the product is formed in 64 bits and a
// count that does not fit size_t is an allocation failure.
inline std::int64_t slot_elements(std::int32_t slots, std::int64_t width) {
    if (width != 0 && slots > INT64_MAX / width) throw std::bad_alloc();
    return static_cast<std::int64_t>(slots) * width;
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
