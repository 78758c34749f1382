// Gaussian overlap of drift-corrected localization pairs and its gradient with
// respect to the drift of every segment. Plain pointers in, plain buffers out.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../vector/maths.hpp"
#include "pair_blocks.hpp"
#include "pair_executor.hpp"
#include "pair_rows.hpp"
#include "segment_rows.hpp"

namespace nimbra::drift {

// `when` ? yes : no, as bits: a branch on a data-dependent condition could
// be mispredicted (GCC makes one of the plain conditional).
inline double choose(bool when, double yes, double no) noexcept {
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(when);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(yes) & mask) |
                                 (std::bit_cast<std::uint64_t>(no) & ~mask));
}

// Kernel width s = sigma * sigma_factor, exponent factor 1 / (2s)^2 and
// amplitude 1 / s, shared by the cost and the per-segment statistics.
struct overlap_kernel {
    double s, a, b;
    overlap_kernel(double sigma, double sigma_factor)
        : s(sigma * sigma_factor), a(1.0 / ((s + s) * (s + s))), b(1.0 / s) {}
};

// A gradient row in a slot: segment t's x, y, z and z again (pair_rows.hpp).
inline constexpr std::int64_t row_width = pair_row_width;

// The pairs of one chunk, a block at a time, into one slot: the gradient in
// elements [0, row_width n_segments), row t holding segment t, and the
// chunk's cost sum in element row_width n_segments. Pairs farther apart than
// r2 are dropped when Cutoff is on; without it no pair is dropped, and the
// reading has no test to make.
template <class Records, bool Cutoff>
struct cost_block {
    using record = typename Records::record;
    const double *mu;
    double a, b;
    double r2;
    double *grad;
    slot_sums::row_list touched;
    double sum = 0.0;  // every chunk's sum starts at 0.0

    cost_block(const double *mu_, const overlap_kernel &kern, double r2_, double *slot, slot_sums::row_list touched_)
        : mu(mu_), a(kern.a), b(kern.b), r2(r2_), grad(slot), touched(touched_) {}
    // the kept pairs of the current block
    struct entries {
        alignas(32) double d[block_pairs][row_width];  // the separation, z twice
        double arg[block_pairs], e[block_pairs];
        std::int64_t row_i[block_pairs], row_j[block_pairs];  // where the segments' rows start
    } block;

    // What a block's reading writes, and with what: the block and copies of
    // the constants (see run_blocks).
    struct block_writer {
        static constexpr bool drops = Cutoff;
        entries *out;
        const double *mu;
        double a;
        double r2;

        template <bool Bounded, bool Branchless>
        NIMBRA_ALWAYS_INLINE bool keep(const record &ri, const record &rj, int m) const noexcept;
    };
    block_writer writer() noexcept { return {&block, mu, a, r2}; }

    void finish(int m) noexcept {
        nimbra::vector::exp_block(block.arg, block.e, m);
        sum = pair_row_updates.use().cost({block.e, block.d, block.row_i, block.row_j, grad, a, b, m}, sum);
        touched.note(block.row_i, block.row_j, m);
    }
};

template <class Records, bool Cutoff>
template <bool Bounded, bool Branchless>
NIMBRA_ALWAYS_INLINE inline bool cost_block<Records, Cutoff>::block_writer::keep(const record &ri, const record &rj,
                                                                                 int m) const noexcept {
    // Each position is corrected by its own drift first; the statistics
    // kernel subtracts in another order, and the last bit differs.
    double dc[3];
    if constexpr (Records::drift_corrected) {
        for (int c = 0; c < 3; ++c) dc[c] = ri.pos[c] - rj.pos[c];
    } else {
        const double *mi = mu + 3 * std::int64_t{ri.segment};
        const double *mj = mu + 3 * std::int64_t{rj.segment};
        for (int c = 0; c < 3; ++c)
            dc[c] = (static_cast<double>(ri.pos[c]) - mi[c]) - (static_cast<double>(rj.pos[c]) - mj[c]);
    }
    const double q = squared_length<Bounded>(dc[0], dc[1], dc[2]);
    const bool cut = Cutoff && std::isgreater(q, r2);  // a NaN q is kept
    if constexpr (!Branchless)
        if (cut) return false;
    // stored as two pairs: left to itself, GCC builds both halves from the
    // float32 records' lanes with shuffles (D1 in float32 15 % slower)
    store2(out->d[m], double2{dc[0], dc[1]});
    store2(out->d[m] + 2, double2{dc[2], dc[2]});
    out->row_i[m] = row_width * ri.segment;
    out->row_j[m] = row_width * rj.segment;
    // Without the branch a pair past the cutoff is written too, for the
    // next to overwrite; its product with a is not formed: -1 * a raises
    // no flag for any a, where -q * a could overflow.
    out->arg[m] = Branchless ? choose(cut, -1.0, -q) * a : (-q) * a;
    return !cut;
}

// The cost; the gradient goes to gradient_out, (n_segments, 3) row-major.
template <class Coord, class Index>
double pair_cost(const pair_data<Coord, Index> &in, double sigma, double sigma_factor, double cutoff_sigmas,
                 std::int32_t n_threads, const interrupt_poll &poll, double *gradient_out, status &outcome) {
    const overlap_kernel kern(sigma, sigma_factor);
    const bool cutoff_on = cutoff_sigmas > 0.0;  // false for NaN: exact kernel
    const double r2 = cutoff_on ? (kern.s * cutoff_sigmas) * (kern.s * cutoff_sigmas) : 0.0;

    slotted_pass<Coord, Index> pass(in, n_threads, row_width, 1, poll, outcome);
    if (outcome != status::ok) return 0.0;
    const pair_chunks &chunks = pass.chunks;
    const slotted_pairs<Coord, Index> &slotted = pass.slotted;
    slot_sums &sums = *pass.sums;
    const pair_data<Coord, Index> &rows_in = slotted.view();
    const std::int64_t width = row_width * rows_in.n_segments;

    auto run = [&]<bool Cutoff>() {
        return with_pair_records(rows_in, positions::drift_corrected, slotted.threads, poll, [&](const auto &records) {
            using block_type = cost_block<std::remove_cvref_t<decltype(records)>, Cutoff>;
            auto range = [&](std::int64_t first, std::int64_t end, double *slot, slot_sums::row_list touched,
                             stop_token &token) noexcept {
                block_type block(rows_in.mu, kern, r2, slot, touched);
                const status s = for_pair_blocks(records, first, end, block, token);
                slot[width] = block.sum;
                return s;
            };
            return run_pair_ranges(chunks, in.n_pairs, range, sums, slotted.threads, poll);
        });
    };
    outcome = cutoff_on ? run.template operator()<true>() : run.template operator()<false>();
    if (outcome != status::ok) return 0.0;

    // the rows closed up, three values each; a segment without a row has none
    const double *total = sums.total();
    outcome = write_out(
        3 * in.n_segments, gradient_out,
        [&](std::int64_t k) {
            const std::int64_t r = slotted.row(k / 3);
            return r < 0 ? 0.0 : total[row_width * r + k % 3];
        },
        poll);
    return total[width];
}

}  // namespace nimbra::drift
