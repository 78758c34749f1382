// The drift kernels' row updates: a block's kept pairs, in order, added into
// the rows of their two segments, two lanes at a time in portable code or
// four with AVX2, chosen at import (pair_row_updates). Each row is four
// doubles, so that a row takes whole vector loads and stores; the fourth
// lane repeats the third's operations, so it raises no flag the third does
// not. Exact IEEE products and sums, lane for lane: the instructions are all
// a candidate needs.
#pragma once

#include <cstdint>

#include "../common/platform.hpp"
#include "../vector/table.hpp"

#if defined(NIMBRA_VECTOR_X86)
#include <immintrin.h>
#endif

namespace nimbra::drift {

using nimbra::vector::double2;
using nimbra::vector::load2;
using nimbra::vector::store2;

inline constexpr std::int64_t pair_row_width = 4;

// The cost's rows: segment t's gradient x, y, z (and z again) at 4t. For each
// pair k < m, t = e[k] b is added to the sum. t = b exp(-a |d|^2) has
// dt/dd_c = -2 a t d_c = g d_c, and d (d[k][0], d[k][1], d[k][2], and d[k][3]
// = d[k][2] again) grows with the drift of segment tj and shrinks with that
// of ti: row tj (at rows + row_j[k] = rows + 4 tj) gains g d, and then row ti
// (at rows + row_i[k]) loses it (one segment's row may be both).
struct cost_rows_args {
    const double *e;
    const double (*d)[pair_row_width];  // 32-byte aligned
    const std::int64_t *row_i;
    const std::int64_t *row_j;
    double *rows;
    double a, b;
    int m;
};

// The statistics' rows: segment t's observed and null overlap and its pair
// count (twice) at 4t. For each pair k < m, the row at rows + row_i[k] and
// then the row at rows + row_j[k] gain (e_observed[k] b, e_null[k] b, 1, 1).
struct overlap_rows_args {
    const double *e_observed;
    const double *e_null;
    const std::int64_t *row_i;
    const std::int64_t *row_j;
    double *rows;
    double b;
    int m;
};

// Pair k of a cost block: its kernel value added to the sum, its gradient
// factor g, and its two rows.
struct cost_pair {
    double g;
    double *gi, *gj;
};

NIMBRA_ALWAYS_INLINE inline cost_pair cost_step(const cost_rows_args &w, int k, double &sum) noexcept {
    const double t = w.e[k] * w.b;
    sum = sum + t;
    return {-((t + t) * w.a), w.rows + w.row_i[k], w.rows + w.row_j[k]};
}

// Two lanes at a time: two updates a row where three scalar ones took three
// loads and three stores, about half the time. Returns sum plus the block's
// kernel values, in order.
inline double cost_rows_portable(const cost_rows_args &args, double sum) noexcept {
    // A copy: the rows' stores could alias the caller's arguments, which
    // would then be read again on every pair (15 % slower).
    const cost_rows_args w = args;
    for (int k = 0; k < w.m; ++k) {
        const cost_pair p = cost_step(w, k, sum);
        const double2 gxy = double2{p.g, p.g} * load2(w.d[k]);
        const double2 gzz = double2{p.g, p.g} * load2(w.d[k] + 2);
        store2(p.gj, gxy + load2(p.gj));
        store2(p.gj + 2, gzz + load2(p.gj + 2));
        store2(p.gi, load2(p.gi) - gxy);
        store2(p.gi + 2, load2(p.gi + 2) - gzz);
    }
    return sum;
}

inline void overlap_rows_portable(const overlap_rows_args &args) noexcept {
    const overlap_rows_args w = args;  // a copy, as in cost_rows_portable
    const double2 b2{w.b, w.b}, ones{1.0, 1.0};
    for (int k = 0; k < w.m; ++k) {
        const double2 ou = double2{w.e_observed[k], w.e_null[k]} * b2;
        double *ri = w.rows + w.row_i[k];
        double *rj = w.rows + w.row_j[k];
        store2(ri, load2(ri) + ou);
        store2(rj, load2(rj) + ou);
        store2(ri + 2, load2(ri + 2) + ones);
        store2(rj + 2, load2(rj + 2) + ones);
    }
}

#if defined(NIMBRA_VECTOR_X86)
namespace avx2 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX2)

// One load and one store a row; the same operations, lane for lane, as the
// portable updates, and the same scalar steps between them.
inline double cost_rows(const cost_rows_args &args, double sum) noexcept {
    const cost_rows_args w = args;  // a copy, as in cost_rows_portable
    for (int k = 0; k < w.m; ++k) {
        const cost_pair p = cost_step(w, k, sum);
        const __m256d gd = _mm256_mul_pd(_mm256_set1_pd(p.g), _mm256_load_pd(w.d[k]));
        _mm256_storeu_pd(p.gj, _mm256_add_pd(gd, _mm256_loadu_pd(p.gj)));
        _mm256_storeu_pd(p.gi, _mm256_sub_pd(_mm256_loadu_pd(p.gi), gd));
    }
    return sum;
}

inline void overlap_rows(const overlap_rows_args &args) noexcept {
    const overlap_rows_args w = args;  // a copy, as in cost_rows_portable
    const __m128d b2 = _mm_set1_pd(w.b);
    const __m128d ones = _mm_set1_pd(1.0);
    for (int k = 0; k < w.m; ++k) {
        const __m128d ou = _mm_mul_pd(_mm_setr_pd(w.e_observed[k], w.e_null[k]), b2);
        const __m256d add = _mm256_insertf128_pd(_mm256_castpd128_pd256(ou), ones, 1);
        double *ri = w.rows + w.row_i[k];
        double *rj = w.rows + w.row_j[k];
        _mm256_storeu_pd(ri, _mm256_add_pd(_mm256_loadu_pd(ri), add));
        _mm256_storeu_pd(rj, _mm256_add_pd(_mm256_loadu_pd(rj), add));
    }
}

NIMBRA_TARGET_END
}  // namespace avx2
#endif

struct pair_rows_impl {
    double (*cost)(const cost_rows_args &, double) noexcept;
    void (*overlap)(const overlap_rows_args &) noexcept;
};

inline constinit nimbra::vector::block_table pair_row_updates{
    "pair_rows", std::array{
#if defined(NIMBRA_VECTOR_X86)
                     nimbra::vector::candidate_entry<pair_rows_impl>{nimbra::vector::candidate::avx2,
                                                                     {avx2::cost_rows, avx2::overlap_rows}},
#endif
                     nimbra::vector::candidate_entry<pair_rows_impl>{nimbra::vector::candidate::scalar,
                                                                     {cost_rows_portable, overlap_rows_portable}},
                 }};

}  // namespace nimbra::drift
