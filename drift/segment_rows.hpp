// The segments a call's localizations lie in, numbered 0 .. U - 1 for the
// call: the threads' slots then hold a row for each of those U segments
// rather than for every one of mu's, which a call with many more segments
// than localizations would multiply by its threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "../common/worker_threads.hpp"
#include "pair_blocks.hpp"
#include "pair_executor.hpp"

namespace nimbra::drift {

template <class Coord, class Index>
class segment_rows {
public:
    // Whether a call's slots, a row of `row` doubles a segment on each of
    // `threads` threads, would take more than a quarter of its budget, and
    // numbering its localizations' segments can make them fewer. A call
    // that reads its localizations straight from the caller's arrays (few
    // pairs among many localizations) is left as it is: the numbering reads
    // them all.
    static bool wanted(const pair_data<Coord, Index> &in, std::int32_t threads, std::int64_t row) {
        const bool direct = in.n_pairs < in.n / localizations_per_pair_for_direct;
        const double slots = static_cast<double>(threads) * static_cast<double>(in.n_segments) *
                             static_cast<double>(row) * static_cast<double>(sizeof(double));
        return !direct && 2 * in.n < in.n_segments && in.n <= INT32_MAX &&
               slots > static_cast<double>(scratch_budget(in)) / 4.0;
    }

    // Numbers the segments of every localization, on up to `threads`
    // workers; `made` says whether that finished (else the call stops).
    segment_rows(const pair_data<Coord, Index> &in, std::int32_t threads, const interrupt_poll &poll, status &made)
        : row_of_(static_cast<std::size_t>(in.n_segments), 0), view_(in) {
        struct work {
            const pair_data<Coord, Index> &in;
            std::int32_t *marks;
            std::int64_t parts;

            status run(std::int64_t part, std::int32_t, stop_token &token) noexcept {
                const std::int64_t end = nimbra::part_begin(in.n, part + 1, parts);
                const auto range = static_cast<std::uint64_t>(in.n_segments);
                for (std::int64_t k = nimbra::part_begin(in.n, part, parts); k < end; ++k) {
                    if ((k & 0xffff) == 0 && token.requested()) return status::interrupted;
                    const auto t =
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(in.times + k)));
                    // one value, whoever stores it
                    if (t < range) std::atomic_ref<std::int32_t>(marks[t]).store(1, std::memory_order_relaxed);
                }
                return status::ok;
            }
        };
        const std::int64_t parts = std::clamp<std::int64_t>(in.n / records_per_part, 1, std::max(threads, 1));
        work w{in, row_of_.data(), parts};
        made = nimbra::run_chunks<false>(parts, w, poll);
        if (made != status::ok) return;
        std::int64_t used = 0;
        for (std::int32_t &r : row_of_) r = r != 0 ? static_cast<std::int32_t>(used++) : -1;
        mu_.resize(static_cast<std::size_t>(3 * used));
        for (std::int64_t t = 0; t < in.n_segments; ++t)
            if (const std::int32_t r = row_of_[static_cast<std::size_t>(t)]; r >= 0)
                for (int c = 0; c < 3; ++c) mu_[static_cast<std::size_t>(3 * r + c)] = in.mu[3 * t + c];
        view_.mu = mu_.data();
        view_.n_segments = used;
        view_.row_of = row_of_.data();
        view_.times_range = in.n_segments;
    }

    // The call's inputs with the segments numbered: its n_segments and mu
    // are the used segments'; a localization's segment is row_of[time].
    const pair_data<Coord, Index> &view() const { return view_; }

    // The row of segment t, -1 when no localization lies in it.
    std::int64_t row(std::int64_t t) const { return row_of_[static_cast<std::size_t>(t)]; }

private:
    std::vector<std::int32_t> row_of_;
    std::vector<double> mu_;
    pair_data<Coord, Index> view_;
};

// What a pair kernel's slots are laid out by: the call's segments, or the
// numbered ones where those are far fewer (segment_rows), and the threads
// whose slots stay within the call's budget.
template <class Coord, class Index>
struct slotted_pairs {
    std::optional<segment_rows<Coord, Index>> numbered;
    const pair_data<Coord, Index> &in;
    std::int32_t threads;

    slotted_pairs(const pair_data<Coord, Index> &in_, const pair_chunks &chunks, std::int64_t row, std::int64_t extra,
                  const interrupt_poll &poll, status &made)
        : in(in_), threads(pair_threads(chunks)) {
        made = status::ok;
        if (segment_rows<Coord, Index>::wanted(in, threads, row)) numbered.emplace(in, threads, poll, made);
        threads = slot_sums::threads_within(threads, scratch_budget(in), view().n_segments, row, extra, chunks.length);
    }
    const pair_data<Coord, Index> &view() const { return numbered ? numbered->view() : in; }
    std::int64_t row(std::int64_t t) const { return numbered ? numbered->row(t) : t; }
};

}  // namespace nimbra::drift
