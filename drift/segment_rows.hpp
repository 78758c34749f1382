// The segments a call's localizations lie in, numbered 0 .. U - 1 for the
// call: the threads' slots then hold a row for each of those U segments
// rather than for every one of mu's, which a call with many more segments
// than localizations would multiply by its threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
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
    // numbering the segments its localizations lie in makes them at most
    // half as many. A call that reads its localizations straight from the
    // caller's arrays (few pairs among many localizations) numbers those of
    // its pairs' localizations: it does not read them all.
    static bool wanted(const pair_data<Coord, Index> &in, std::int32_t threads, std::int64_t row) {
        const double slots = static_cast<double>(threads) * static_cast<double>(in.n_segments) *
                             static_cast<double>(row) * static_cast<double>(sizeof(double));
        return 2 * most_used(in) < in.n_segments && slots > static_cast<double>(scratch_budget(in)) / 4.0;
    }

    // Numbers the segments, marked on up to `threads` workers; `made` says
    // whether that finished (else the call stops).
    segment_rows(const pair_data<Coord, Index> &in, std::int32_t threads, const interrupt_poll &poll, status &made)
        : used_(static_cast<std::size_t>((in.n_segments + 63) / 64), 0), before_(used_.size(), 0), view_(in) {
        struct work {
            const pair_data<Coord, Index> &in;
            std::uint64_t *used;
            std::int64_t marked, parts;
            bool by_pairs;

            void mark(std::int64_t k) noexcept {
                const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(in.times + k)));
                if (t >= static_cast<std::uint64_t>(in.n_segments)) return;
                // a look first: most localizations find their segment's bit
                // set already, and a read-modify-write would take the line
                // from the other threads each time
                std::atomic_ref<std::uint64_t> word(used[t >> 6]);
                const std::uint64_t bit = std::uint64_t{1} << (t & 63);
                if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
            }
            status run(std::int64_t part, std::int32_t, stop_token &token) noexcept {
                const std::int64_t end = nimbra::part_begin(marked, part + 1, parts);
                const auto n = static_cast<std::uint64_t>(in.n);
                for (std::int64_t k = nimbra::part_begin(marked, part, parts); k < end; ++k) {
                    if ((k & 0xffff) == 0 && token.requested()) return status::interrupted;
                    if (!by_pairs) {
                        mark(k);
                        continue;
                    }
                    // an index out of range is the pair loop's to report
                    for (const Index *idx : {in.idx_i, in.idx_j}) {
                        const auto i =
                            static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(idx + k)));
                        if (i < n) mark(static_cast<std::int64_t>(i));
                    }
                }
                return status::ok;
            }
        };
        const bool by_pairs = direct(in);
        const std::int64_t marked = by_pairs ? in.n_pairs : in.n;
        const std::int64_t parts = std::clamp<std::int64_t>(marked / records_per_part, 1, std::max(threads, 1));
        work w{in, used_.data(), marked, parts, by_pairs};
        made = nimbra::run_chunks<false>(parts, w, poll);
        if (made != status::ok) return;
        std::int64_t rows = 0;
        for (std::size_t w_at = 0; w_at < used_.size(); ++w_at) {
            before_[w_at] = rows;
            rows += std::popcount(used_[w_at]);
        }
        numbering_ = {used_.data(), before_.data(), in.n_segments};
        mu_.resize(static_cast<std::size_t>(3 * rows));
        for (std::size_t w_at = 0; w_at < used_.size(); ++w_at)
            for (std::uint64_t bits = used_[w_at]; bits != 0; bits &= bits - 1) {
                const auto t = static_cast<std::int64_t>(64 * w_at) + std::countr_zero(bits);
                const std::int64_t r = numbering_.row(t);
                for (int c = 0; c < 3; ++c) mu_[static_cast<std::size_t>(3 * r + c)] = in.mu[3 * t + c];
            }
        view_.mu = mu_.data();
        view_.n_segments = rows;
        view_.numbering = &numbering_;
    }
    segment_rows(const segment_rows &) = delete;
    segment_rows &operator=(const segment_rows &) = delete;

    // The call's inputs with the segments numbered: its n_segments and mu
    // are the numbered segments'.
    const pair_data<Coord, Index> &view() const { return view_; }

    // The row of segment t, -1 when it has none.
    std::int64_t row(std::int64_t t) const { return numbering_.row(t); }

    // What the numbering holds.
    std::int64_t bytes() const {
        return static_cast<std::int64_t>(used_.size() * sizeof(std::uint64_t) + before_.size() * sizeof(std::int64_t) +
                                         mu_.size() * sizeof(double));
    }

private:
    static bool direct(const pair_data<Coord, Index> &in) {
        return in.n_pairs < in.n / localizations_per_pair_for_direct;
    }
    // At most this many segments are numbered.
    static std::int64_t most_used(const pair_data<Coord, Index> &in) {
        return direct(in) ? std::min(in.n, 2 * in.n_pairs) : in.n;
    }

    std::vector<std::uint64_t> used_;
    std::vector<std::int64_t> before_;
    std::vector<double> mu_;
    segment_numbering numbering_{};
    pair_data<Coord, Index> view_;
};

// What a pair kernel's slots are laid out by: the call's segments, or the
// numbered ones where those are far fewer (segment_rows), and the threads
// whose slots stay within what the call's budget leaves beside the total of
// the slots and the numbering.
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
        const std::int64_t total = (view().n_segments * row + extra) * std::int64_t{sizeof(double)};
        const std::int64_t left = scratch_budget(in) - total - (numbered ? numbered->bytes() : 0);
        threads = slot_sums::threads_within(threads, left, view().n_segments, row, extra, chunks.length);
    }
    const pair_data<Coord, Index> &view() const { return numbered ? numbered->view() : in; }
    std::int64_t row(std::int64_t t) const { return numbered ? numbered->row(t) : t; }
};

// What both pair kernels set up before their pass, in this order: the cut
// of the pairs into chunks, the rows their slots are laid out by and the
// threads' slots, which exist only when the numbering succeeded (`made`).
template <class Coord, class Index>
struct slotted_pass {
    pair_chunks chunks;
    slotted_pairs<Coord, Index> slotted;
    std::optional<slot_sums> sums;

    slotted_pass(const pair_data<Coord, Index> &in, std::int32_t n_threads, std::int64_t row, std::int64_t extra,
                 const interrupt_poll &poll, status &made)
        : chunks(split_pairs(n_threads, in.n_pairs)), slotted(in, chunks, row, extra, poll, made) {
        if (made == status::ok) sums.emplace(slotted.threads, slotted.view().n_segments, row, extra, chunks.length);
    }
};

}  // namespace nimbra::drift
