// Per-segment quality figures of a drift estimate: the overlap of the
// cross-segment pairs touching each segment with and without the drift
// correction, and how many such pairs there are.
#pragma once

#include <cstdint>
#include <utility>

#include "../vector/maths.hpp"
#include "pair_blocks.hpp"
#include "pair_cost.hpp"
#include "pair_executor.hpp"
#include "pair_rows.hpp"
#include "segment_rows.hpp"

namespace nimbra::drift {

// The figures, each (n_segments,). A slot holds segment t's at
// figure_row * t, in this order, and the count again after them
// (pair_rows.hpp).
enum segment_figure : std::int64_t { observed_figure, null_figure, count_figure, figure_row = pair_row_width };

// Where the figures go, each (n_segments,).
struct segment_outputs {
    double *observed, *null, *counts;
};

// The pairs of one chunk, a block at a time, into one slot.
template <class Records>
struct overlap_block {
    using record = typename Records::record;
    const double *mu;
    double a, b;
    double *rows;  // the slot
    slot_sums::row_list touched;

    overlap_block(const double *mu_, const overlap_kernel &kern, double *slot, slot_sums::row_list touched_)
        : mu(mu_), a(kern.a), b(kern.b), rows(slot), touched(touched_) {}
    // arguments of both exponentials of the kept pairs, observed then null
    struct entries {
        double arg[2 * block_pairs], e[2 * block_pairs];
        std::int64_t row_i[block_pairs], row_j[block_pairs];  // where the segments' rows start
    } block;

    // What a block's reading writes, and with what (see run_blocks).
    struct block_writer {
        static constexpr bool drops = true;
        entries *out;
        const double *mu;
        double a;

        template <bool Bounded, bool>
        NIMBRA_ALWAYS_INLINE bool keep(const record &ri, const record &rj, int m) const noexcept;
    };
    block_writer writer() noexcept { return {&block, mu, a}; }

    void finish(int m) noexcept {
        double *const arg = block.arg, *const e = block.e;
        nimbra::vector::exp_block(arg, e, m);
        nimbra::vector::exp_block(arg + block_pairs, e + block_pairs, m);
        pair_row_updates.use().overlap({e, e + block_pairs, block.row_i, block.row_j, rows, b, m});
        touched.note(block.row_i, block.row_j, m);
    }
};

// Always with a branch: a pair within one segment is dropped before any
// arithmetic, which could raise a flag that its figures never would.
template <class Records>
template <bool Bounded, bool>
NIMBRA_ALWAYS_INLINE inline bool overlap_block<Records>::block_writer::keep(const record &ri, const record &rj,
                                                                            int m) const noexcept {
    if (ri.segment == rj.segment) return false;
    const double *mi = mu + 3 * std::int64_t{ri.segment};
    const double *mj = mu + 3 * std::int64_t{rj.segment};
    // Raw separation minus drift difference, in this order: the cost
    // kernel groups the same four terms differently.
    double d[3], ec[3];
    for (int c = 0; c < 3; ++c) {
        d[c] = static_cast<double>(ri.pos[c]) - static_cast<double>(rj.pos[c]);
        ec[c] = d[c] - (mi[c] - mj[c]);
    }
    // (the null half as an array of its own: indexed as arg[block_pairs + m],
    // the sum was formed and widened again for each pair)
    double *const observed = out->arg, *const null = out->arg + block_pairs;
    observed[m] = -squared_length<Bounded>(ec[0], ec[1], ec[2]) * a;
    null[m] = -squared_length<Bounded>(d[0], d[1], d[2]) * a;
    out->row_i[m] = figure_row * ri.segment;
    out->row_j[m] = figure_row * rj.segment;
    return true;
}

template <class Coord, class Index>
void segment_overlap(const pair_data<Coord, Index> &in, double sigma, double sigma_factor, std::int32_t n_threads,
                     const interrupt_poll &poll, const segment_outputs &out, status &outcome) {
    const overlap_kernel kern(sigma, sigma_factor);
    slotted_pass<Coord, Index> pass(in, n_threads, figure_row, 0, poll, outcome);
    if (outcome != status::ok) return;
    const pair_chunks &chunks = pass.chunks;
    const slotted_pairs<Coord, Index> &slotted = pass.slotted;
    slot_sums &sums = *pass.sums;
    const pair_data<Coord, Index> &rows_in = slotted.view();

    outcome = with_pair_records(rows_in, positions::as_given, slotted.threads, poll, [&](const auto &records) {
        using block_type = overlap_block<std::remove_cvref_t<decltype(records)>>;
        auto range = [&](std::int64_t first, std::int64_t end, double *slot, slot_sums::row_list touched,
                         stop_token &token) noexcept {
            block_type block(rows_in.mu, kern, slot, touched);
            return for_pair_blocks(records, first, end, block, token);
        };
        return run_pair_ranges(chunks, in.n_pairs, range, sums, slotted.threads, poll);
    });

    // a segment without a row has no pair
    const double *total = sums.total();
    for (const auto &[figure, to] : {std::pair{observed_figure, out.observed}, std::pair{null_figure, out.null},
                                     std::pair{count_figure, out.counts}}) {
        if (outcome != status::ok) return;
        outcome = write_out(
            in.n_segments, to,
            [&, f = figure](std::int64_t t) {
                const std::int64_t r = slotted.row(t);
                return r < 0 ? 0.0 : total[figure_row * r + f];
            },
            poll);
    }
}

}  // namespace nimbra::drift
