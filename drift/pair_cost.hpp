// Gaussian overlap of drift-corrected localization pairs and its gradient with
// respect to the drift of every segment. Plain pointers in, plain buffers out.
#pragma once

#include <cmath>
#include <cstdint>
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

// The two localizations of one pair and their segments, widened to 64 bits.
struct pair_rows {
    std::int64_t i, j, ti, tj;
};

[[noreturn, gnu::cold, gnu::noinline]] inline void reject_pair_index() {
    throw std::invalid_argument("idx_i and idx_j must lie in [0, n)");
}

[[noreturn, gnu::cold, gnu::noinline]] inline void reject_segment() {
    throw std::invalid_argument("times must lie in [0, n_segments) for every paired localization");
}

// Every value is range-checked before it is used as an index, so a bad pair
// can neither read outside the inputs nor write outside its slot. Comparing as
// unsigned rejects negative values in the same test.
template <class Coord, class Index>
inline pair_rows read_pair(const pair_data<Coord, Index> &in, std::int64_t p) {
    const std::int64_t i = in.idx_i[p];
    const std::int64_t j = in.idx_j[p];
    if (static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(in.n) ||
        static_cast<std::uint64_t>(j) >= static_cast<std::uint64_t>(in.n))
        reject_pair_index();
    const std::int64_t ti = in.times[i];
    const std::int64_t tj = in.times[j];
    if (static_cast<std::uint64_t>(ti) >= static_cast<std::uint64_t>(in.n_segments) ||
        static_cast<std::uint64_t>(tj) >= static_cast<std::uint64_t>(in.n_segments))
        reject_segment();
    return {i, j, ti, tj};
}

// How many pairs ahead the gathered rows are requested. The loops wait on
// random reads of coords and times far more than on arithmetic, and asking
// early lets several of those reads be in flight at once.
inline constexpr std::int64_t prefetch_distance = 16;

// Always inlined: GCC finds a function that only prefetches free of side
// effects and drops the calls to it.
template <class Coord, class Index>
[[gnu::always_inline]] inline void prefetch_row(const pair_data<Coord, Index> &in, std::uint64_t k) {
    if (k < static_cast<std::uint64_t>(in.n)) {  // a bad index is reported when its pair is reached
        __builtin_prefetch(in.coords + 3 * k);
        __builtin_prefetch(in.coords + 3 * k + 2);
        __builtin_prefetch(in.times + k);
    }
}

template <class Coord, class Index>
[[gnu::always_inline]] inline void prefetch_pair(const pair_data<Coord, Index> &in, std::int64_t p) {
    prefetch_row(in, static_cast<std::uint64_t>(in.idx_i[p]));
    prefetch_row(in, static_cast<std::uint64_t>(in.idx_j[p]));
}

// Runs body(p) for p in [first, end), prefetching ahead of it.
template <class Coord, class Index, class Body>
inline void for_pairs(const pair_data<Coord, Index> &in, std::int64_t first, std::int64_t end, Body &&body) {
    std::int64_t p = first;
    for (; p + prefetch_distance < end; ++p) {
        prefetch_pair(in, p + prefetch_distance);
        body(p);
    }
    for (; p < end; ++p) body(p);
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

    auto range = [&](std::int64_t first, std::int64_t end, std::int32_t slot) {
        double *grad = grad_slots.data() + slot * stride;
        double sum = 0.0;
        for_pairs(in, first, end, [&](std::int64_t p) {
            const pair_rows r = read_pair(in, p);
            const Coord *ci = in.coords + 3 * r.i;
            const Coord *cj = in.coords + 3 * r.j;
            const double *mi = in.mu + 3 * r.ti;
            const double *mj = in.mu + 3 * r.tj;
            // Each position is corrected by its own drift first; the statistics
            // kernel subtracts in another order, and the last bit differs.
            double d[3];
            for (int c = 0; c < 3; ++c)
                d[c] = (static_cast<double>(ci[c]) - mi[c]) - (static_cast<double>(cj[c]) - mj[c]);
            const double q = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
            if (cutoff_on && q > r2) return;  // NaN q is kept
            const double t = std::exp((-q) * a) * b;
            sum = sum + t;
            const double g = -((t + t) * a);
            double *gi = grad + 3 * r.ti;
            double *gj = grad + 3 * r.tj;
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
