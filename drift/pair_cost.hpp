// Gaussian overlap of drift-corrected localization pairs and its gradient with
// respect to the drift of every segment. Plain pointers in, plain buffers out.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <stdexcept>
#include <vector>

#include "../common/huge_buffer.hpp"
#include "pair_executor.hpp"
#include "vector_exp.hpp"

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

// One localization as the pair loops read it: its position and its segment
// in one aligned record (16 bytes for float32 positions, 32 for float64). A
// pair then costs two cache lines instead of up to six scattered reads of
// coords and times, which is what bounds these loops.
template <class Coord>
struct alignas(4 * sizeof(Coord)) located {
    using segment_type = std::conditional_t<sizeof(Coord) == 4, std::int32_t, std::int64_t>;
    Coord pos[3];
    segment_type segment;  // -1 when outside [0, n_segments)
};

// The records of one call and the pair arrays that index them. With
// Corrected, each position already has its segment's drift subtracted.
template <class Coord, class Index, bool Corrected>
struct pair_view {
    using record = located<Coord>;
    static constexpr bool corrected = Corrected;
    nimbra::huge_buffer<record> rows;
    const Index *idx_i;
    const Index *idx_j;
    std::int64_t n;
    std::int64_t n_segments;
    bool segments_valid;  // every localization's segment lies in [0, n_segments)
};

// Segments outside the range are marked, never read, and reported only if a
// pair reaches them. The caller makes sure every valid segment fits the
// record's segment type.
template <class Coord, bool Corrected, class Index, class From>
pair_view<Coord, Index, Corrected> locate(const pair_data<From, Index> &in) {
    static_assert(!Corrected || sizeof(Coord) == 8, "corrected positions are doubles");
    pair_view<Coord, Index, Corrected> v{nimbra::huge_buffer<located<Coord>>(static_cast<std::size_t>(in.n)),
                                         in.idx_i, in.idx_j, in.n, in.n_segments, true};
    const std::uint64_t n_segments = static_cast<std::uint64_t>(in.n_segments);
    bool valid = true;
    for (std::int64_t k = 0; k < in.n; ++k) {
        located<Coord> &row = v.rows[k];
        const std::int64_t t = in.times[k];
        const bool ok = static_cast<std::uint64_t>(t) < n_segments;
        valid &= ok;
        row.segment = ok ? static_cast<typename located<Coord>::segment_type>(t) : -1;
        for (int c = 0; c < 3; ++c) {
            const Coord raw = static_cast<Coord>(in.coords[3 * k + c]);
            // the same subtraction, in the same precision, as the pair loop would make
            if constexpr (Corrected) row.pos[c] = ok ? raw - in.mu[3 * t + c] : raw;
            else row.pos[c] = raw;
        }
    }
    v.segments_valid = valid;
    return v;
}

// Calls body(view) with the narrowest records that hold every segment:
// float32 coordinates widen to double records only when n_segments does not
// fit 32 bits. The values read, and so the results, are the same either way.
// `corrected` asks for drift-corrected positions where the records hold
// doubles anyway (float64 coordinates), which saves the pair loop the drift.
template <class Coord, class Index, class Body>
auto with_pair_view(const pair_data<Coord, Index> &in, bool corrected, Body &&body) {
    if constexpr (sizeof(Coord) == 4) {
        if (in.n_segments <= INT32_MAX) return body(locate<float, false>(in));
    } else {
        if (corrected) return body(locate<double, true>(in));
    }
    return body(locate<double, false>(in));
}

// Both indices, and both segments unless every segment is known to be in
// range, are checked before anything is read through them, so a bad pair can
// neither read outside the inputs nor write outside its slot. The larger of
// two values compared as unsigned catches either being negative or too large.
template <class Record>
struct pair_ref {
    const Record *i, *j;
};

// The pair's records, or the error that pair p makes: 1 for an index, 2 for a
// segment out of range. With check_indices false the caller has already
// made sure both indices of the pair are in range.
template <bool check_indices, bool check_segments, class View>
inline int read_pair(const View &v, std::int64_t p, pair_ref<typename View::record> &out) {
    const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.idx_i[p]));
    const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.idx_j[p]));
    if constexpr (check_indices)
        if (std::max(i, j) >= static_cast<std::uint64_t>(v.n)) return 1;
    out.i = v.rows.get() + i;
    out.j = v.rows.get() + j;
    if constexpr (check_segments) {
        const auto si = static_cast<std::uint64_t>(static_cast<std::int64_t>(out.i->segment));
        const auto sj = static_cast<std::uint64_t>(static_cast<std::int64_t>(out.j->segment));
        if (std::max(si, sj) >= static_cast<std::uint64_t>(v.n_segments)) return 2;
    }
    return 0;
}

// How many pairs ahead the records are requested: several random reads in
// flight at once instead of one after the other.
inline constexpr std::int64_t prefetch_distance = 32;

// Always inlined: GCC finds a function that only prefetches free of side
// effects and drops the calls to it.
template <class View>
[[gnu::always_inline]] inline void prefetch_pair(const View &v, std::int64_t p) {
    const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.idx_i[p]));
    const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.idx_j[p]));
    // a bad index is reported when its pair is reached, never touched here
    if (i < static_cast<std::uint64_t>(v.n)) __builtin_prefetch(v.rows.get() + i);
    if (j < static_cast<std::uint64_t>(v.n)) __builtin_prefetch(v.rows.get() + j);
}

// Pairs are handled in blocks: gather(pair, m) reads each pair of the block in
// order and returns whether it keeps it as entry m; finish(m) then runs the
// block's exponentials in one go and accumulates its entries in pair order.
inline constexpr int block_pairs = 64;

// Largest index of the pairs [start, stop), as unsigned, so that a negative
// index counts as too large. A plain loop over data just read, vectorised.
template <class Index>
inline std::uint64_t largest_index(const Index *idx_i, const Index *idx_j, std::int64_t start, std::int64_t stop) {
    std::uint64_t top = 0;
    for (std::int64_t p = start; p < stop; ++p) {
        const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx_i[p]));
        const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx_j[p]));
        top = std::max(top, std::max(i, j));
    }
    return top;
}

template <bool check_indices, bool check_segments, class View, class Gather>
inline int gather_block(const View &v, std::int64_t start, std::int64_t stop, std::int64_t end, Gather &gather,
                        int &m) {
    for (std::int64_t p = start; p < stop; ++p) {
        if (p + prefetch_distance < end) prefetch_pair(v, p + prefetch_distance);
        pair_ref<typename View::record> r;
        if (const int error = read_pair<check_indices, check_segments>(v, p, r)) return error;
        if (gather(r, m)) ++m;
    }
    return 0;
}

template <bool check_segments, class View, class Gather, class Finish>
inline int run_pair_blocks(const View &v, std::int64_t first, std::int64_t end,
                           Gather &gather, Finish &finish) {
    for (std::int64_t start = first; start < end; start += block_pairs) {
        const std::int64_t stop = std::min(end, start + block_pairs);
        int m = 0;
        // Indices are checked a block at a time; only a block that holds a bad
        // one goes pair by pair, so that the first bad pair is the one reported.
        const bool indices_ok = largest_index(v.idx_i, v.idx_j, start, stop) < static_cast<std::uint64_t>(v.n);
        const int error = indices_ok ? gather_block<false, check_segments>(v, start, stop, end, gather, m)
                                     : gather_block<true, check_segments>(v, start, stop, end, gather, m);
        if (error) return error;
        finish(m);
    }
    return 0;
}

template <class View, class Gather, class Finish>
inline void for_pair_blocks(const View &v, std::int64_t first, std::int64_t end,
                            Gather &&gather, Finish &&finish) {
    const int error = v.segments_valid ? run_pair_blocks<false>(v, first, end, gather, finish)
                                       : run_pair_blocks<true>(v, first, end, gather, finish);
    if (error == 1) reject_pair_index();
    if (error == 2) reject_segment();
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
    const double *mu = in.mu;

    const std::int32_t slots = thread_count(n_threads, in.n_pairs);
    const std::int64_t width = 3 * in.n_segments;
    const std::int64_t stride = slot_stride(width);
    zeroed_doubles grad_slots(slot_elements(slots, stride));
    zeroed_doubles cost_slots(slots);

    with_pair_view(in, true, [&](const auto &view) {
        auto range = [&](std::int64_t first, std::int64_t end, std::int32_t slot) {
            double *grad = grad_slots.data() + slot * stride;
            double sum = 0.0;
            double d[3][block_pairs], arg[block_pairs], e[block_pairs];
            std::int64_t ti[block_pairs], tj[block_pairs];
            auto gather = [&](const auto r, int m) {
                // Each position is corrected by its own drift first; the
                // statistics kernel subtracts in another order, and the last
                // bit differs.
                double dc[3];
                if constexpr (std::remove_cvref_t<decltype(view)>::corrected) {
                    for (int c = 0; c < 3; ++c) dc[c] = r.i->pos[c] - r.j->pos[c];
                } else {
                    const double *mi = mu + 3 * std::int64_t{r.i->segment};
                    const double *mj = mu + 3 * std::int64_t{r.j->segment};
                    for (int c = 0; c < 3; ++c)
                        dc[c] = (static_cast<double>(r.i->pos[c]) - mi[c]) - (static_cast<double>(r.j->pos[c]) - mj[c]);
                }
                const double q = (dc[0] * dc[0] + dc[1] * dc[1]) + dc[2] * dc[2];
                if (cutoff_on && q > r2) return false;  // NaN q is kept
                for (int c = 0; c < 3; ++c) d[c][m] = dc[c];
                ti[m] = r.i->segment;
                tj[m] = r.j->segment;
                arg[m] = (-q) * a;
                return true;
            };
            auto finish = [&](int m) {
                exp_block(arg, e, m);
                for (int k = 0; k < m; ++k) {
                    const double t = e[k] * b;
                    sum = sum + t;
                    const double g = -((t + t) * a);
                    double *gi = grad + 3 * ti[k];
                    double *gj = grad + 3 * tj[k];
                    for (int c = 0; c < 3; ++c) {
                        const double gd = g * d[c][k];
                        gj[c] = gd + gj[c];
                        gi[c] = gi[c] - gd;
                    }
                }
            };
            for_pair_blocks(view, first, end, gather, finish);
            cost_slots[slot] = sum;
        };
        run_pair_ranges(range, in.n_pairs, slots);
    });

    // Slot order fixes the summation order, so a given K always rounds alike.
    cost_result result;
    result.gradient.assign(static_cast<std::size_t>(width), 0.0);
    double *total = result.gradient.data();
    for (std::int32_t k = 0; k < slots; ++k) {
        const double *slot = grad_slots.data() + k * stride;
        for (std::int64_t m = 0; m < width; ++m) total[m] = slot[m] + total[m];
        result.cost = result.cost + cost_slots[k];
    }
    return result;
}

}  // namespace nimbra::drift
