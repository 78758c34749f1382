// Gaussian overlap of drift-corrected localization pairs and its gradient with
// respect to the drift of every segment. Plain pointers in, plain buffers out.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pair_executor.hpp"

namespace nimbra::drift {

// Read-only view of one call's inputs. Every pointer is a dense C-order block.
template <class Coord, class Index>
struct pair_data {
    const Coord *coords;   // (n, 3)
    const Index *times;    // (n,)
    const Index *idx_i;    // (n_pairs,)
    const Index *idx_j;    // (n_pairs,)
    const double *mu;      // (n_segments, 3)
    std::int64_t n;
    std::int64_t n_segments;
    std::int64_t n_pairs;
};

[[noreturn, gnu::cold, gnu::noinline]] inline void reject_pair_index() {
    throw std::invalid_argument("idx_i and idx_j must lie in [0, n)");
}

[[noreturn, gnu::cold, gnu::noinline]] inline void reject_segment() {
    throw std::invalid_argument("times must lie in [0, n_segments) for every paired localization");
}

// One localization as the pair loops read it: its position, corrected by the
// drift of its segment or not, and its segment, in one aligned 32-byte record.
// A pair then costs two cache lines instead of up to six scattered reads of
// coords and times, which is what bounds these loops.
struct alignas(32) located {
    double pos[3];
    std::int64_t segment;  // -1 when the segment lies outside [0, n_segments)
};

// Builds the records; with `corrected`, pos = coords - mu[segment], formed
// exactly as the kernels would form it. Segments outside the range are marked,
// not read, and reported only if a pair reaches them.
template <class Coord, class Index>
std::unique_ptr<located[]> locate(const pair_data<Coord, Index> &in, bool corrected) {
    std::unique_ptr<located[]> rows(new located[static_cast<std::size_t>(in.n)]);
    const std::uint64_t n_segments = static_cast<std::uint64_t>(in.n_segments);
    for (std::int64_t k = 0; k < in.n; ++k) {
        const std::int64_t t = in.times[k];
        const bool valid = static_cast<std::uint64_t>(t) < n_segments;
        located &row = rows[k];
        row.segment = valid ? t : -1;
        for (int c = 0; c < 3; ++c) {
            const double v = static_cast<double>(in.coords[3 * k + c]);
            row.pos[c] = corrected && valid ? v - in.mu[3 * t + c] : v;
        }
    }
    return rows;
}

// The two records of one pair, both indices and both segments checked before
// anything is read through them, so a bad pair can neither read outside the
// inputs nor write outside its slot. Unsigned compares catch negative values.
struct pair_rows {
    const located *i, *j;
};

template <class Index>
inline pair_rows read_pair(const located *rows, const Index *idx_i, const Index *idx_j, std::int64_t p,
                           std::int64_t n, std::int64_t n_segments) {
    const std::uint64_t i = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx_i[p]));
    const std::uint64_t j = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx_j[p]));
    if (i >= static_cast<std::uint64_t>(n) || j >= static_cast<std::uint64_t>(n)) reject_pair_index();
    const located *ri = rows + i;
    const located *rj = rows + j;
    if (static_cast<std::uint64_t>(ri->segment) >= static_cast<std::uint64_t>(n_segments) ||
        static_cast<std::uint64_t>(rj->segment) >= static_cast<std::uint64_t>(n_segments))
        reject_segment();
    return {ri, rj};
}

// How many pairs ahead the records are requested: several random reads in
// flight at once instead of one after the other.
inline constexpr std::int64_t prefetch_distance = 16;

// Always inlined: GCC finds a function that only prefetches free of side
// effects and drops the calls to it.
template <class Index>
[[gnu::always_inline]] inline void prefetch_pair(const located *rows, const Index *idx_i, const Index *idx_j,
                                                 std::int64_t p, std::int64_t n) {
    const std::uint64_t i = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx_i[p]));
    const std::uint64_t j = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx_j[p]));
    // a bad index is reported when its pair is reached, never touched here
    if (i < static_cast<std::uint64_t>(n)) __builtin_prefetch(rows + i);
    if (j < static_cast<std::uint64_t>(n)) __builtin_prefetch(rows + j);
}

// Runs body(pair rows) for the pairs [first, end) in order, prefetching ahead.
template <class Coord, class Index, class Body>
inline void for_pairs(const pair_data<Coord, Index> &in, const located *rows, std::int64_t first,
                      std::int64_t end, Body &&body) {
    std::int64_t p = first;
    for (; p + prefetch_distance < end; ++p) {
        prefetch_pair(rows, in.idx_i, in.idx_j, p + prefetch_distance, in.n);
        body(read_pair(rows, in.idx_i, in.idx_j, p, in.n, in.n_segments));
    }
    for (; p < end; ++p) body(read_pair(rows, in.idx_i, in.idx_j, p, in.n, in.n_segments));
}

// Kernel width s = sigma * sigma_factor, exponent factor 1 / (2s)^2 and
// amplitude 1 / s, shared by the cost and the per-segment statistics.
struct overlap_kernel {
    double s, a, b;
    overlap_kernel(double sigma, double sigma_factor)
        : s(sigma * sigma_factor), a(1.0 / ((s + s) * (s + s))), b(1.0 / s) {}
};

struct cost_result {
    double cost = 0.0;
    std::vector<double> gradient;  // (n_segments, 3), row-major
};

template <class Coord, class Index>
cost_result pair_cost(const pair_data<Coord, Index> &in, double sigma, double sigma_factor,
                      double cutoff_sigmas, std::int32_t n_threads) {
    const overlap_kernel kern(sigma, sigma_factor);
    const double a = kern.a;
    const double b = kern.b;
    const bool cutoff_on = cutoff_sigmas > 0.0;  // false for NaN: exact kernel
    const double r2 = cutoff_on ? (kern.s * cutoff_sigmas) * (kern.s * cutoff_sigmas) : 0.0;

    const std::int32_t slots = thread_count(n_threads, in.n_pairs);
    const std::int64_t stride = 3 * in.n_segments;
    zeroed_doubles grad_slots(slot_elements(slots, stride));
    zeroed_doubles cost_slots(slots);
    const std::unique_ptr<located[]> rows = locate(in, true);

    auto range = [&](std::int64_t first, std::int64_t end, std::int32_t slot) {
        double *grad = grad_slots.data() + slot * stride;
        double sum = 0.0;
        for_pairs(in, rows.get(), first, end, [&](const pair_rows r) {
            // Each position was corrected by its own drift first; the statistics
            // kernel subtracts in another order, and the last bit differs.
            double d[3];
            for (int c = 0; c < 3; ++c) d[c] = r.i->pos[c] - r.j->pos[c];
            const double q = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
            if (cutoff_on && q > r2) return;  // NaN q is kept
            const double t = std::exp((-q) * a) * b;
            sum = sum + t;
            const double g = -((t + t) * a);
            double *gi = grad + 3 * r.i->segment;
            double *gj = grad + 3 * r.j->segment;
            for (int c = 0; c < 3; ++c) {
                const double gd = g * d[c];
                gj[c] = gd + gj[c];
                gi[c] = gi[c] - gd;
            }
        });
        cost_slots[slot] = sum;
    };
    run_pair_ranges(range, in.n_pairs, slots);

    // Slot order fixes the summation order, so a given K always rounds alike.
    cost_result result;
    result.gradient.assign(static_cast<std::size_t>(stride), 0.0);
    double *total = result.gradient.data();
    for (std::int32_t k = 0; k < slots; ++k) {
        const double *slot = grad_slots.data() + k * stride;
        for (std::int64_t m = 0; m < stride; ++m) total[m] = slot[m] + total[m];
        result.cost = result.cost + cost_slots[k];
    }
    return result;
}

}  // namespace nimbra::drift
