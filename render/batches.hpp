// Localizations taken in batches, in index order, each batch cut into
// contiguous parts: batches in order, and parts in order within a batch,
// keep every pixel's sum in index order, whatever the batch size.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../common/worker_threads.hpp"

namespace nimbra::render {

struct batch_span {
    std::int64_t from = 0, to = 0;  // the batch: localizations [from, to)
    std::int64_t parts = 1;

    std::int64_t size() const { return to - from; }
    // Where part p of the batch begins; part `parts` is the batch's end.
    std::int64_t part_begin(std::int64_t p) const { return from + nimbra::part_begin(to - from, p, parts); }
    // The batch of at most `most` that begins at `start`, of n in all.
    void take(std::int64_t start, std::int64_t most, std::int64_t n) {
        from = start;
        to = std::min(n, start + most);
    }
};

}  // namespace nimbra::render
