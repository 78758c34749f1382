// The drift kernels' row updates (pair_rows.hpp) four lanes at a time with
// AVX2: one load and one store a row. The same operations, lane for lane, as
// the portable updates; the scalar steps between them are the same too.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "pair_rows.hpp"

namespace nimbra::vector {

[[gnu::target("avx2")]] inline double cost_rows_avx2(const cost_rows_args &args, double sum) noexcept {
    const cost_rows_args w = args;  // a copy, as in cost_rows_portable
    for (int k = 0; k < w.m; ++k) {
        const cost_pair p = cost_step(w, k, sum);
        const __m256d gd = _mm256_mul_pd(_mm256_set1_pd(p.g), _mm256_load_pd(w.d[k]));
        _mm256_storeu_pd(p.gj, _mm256_add_pd(gd, _mm256_loadu_pd(p.gj)));
        _mm256_storeu_pd(p.gi, _mm256_sub_pd(_mm256_loadu_pd(p.gi), gd));
    }
    return sum;
}

[[gnu::target("avx2")]] inline void overlap_rows_avx2(const overlap_rows_args &args) noexcept {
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

}  // namespace nimbra::vector
