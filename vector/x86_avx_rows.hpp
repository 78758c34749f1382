// The drift kernels' row updates (pair_rows.hpp) four lanes at a time with
// AVX: one load and one store a row. The same operations, lane for lane, as
// the portable updates; the scalar steps between them are the same too.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "pair_rows.hpp"

namespace nimbra::vector {

[[gnu::target("avx")]] inline double cost_rows_avx(const cost_rows_args &w, double sum) noexcept {
    // locals, as in cost_rows_portable
    const double *const e = w.e;
    const double (*const dxy)[2] = w.dxy;
    const double *const dz = w.dz;
    const std::int64_t *const ti = w.ti, *const tj = w.tj;
    double *const rows = w.rows;
    const double a = w.a, b = w.b;
    const int m = w.m;
    for (int k = 0; k < m; ++k) {
        const double t = e[k] * b;
        sum = sum + t;
        const double g = -((t + t) * a);
        double *gi = rows + pair_row_width * ti[k];
        double *gj = rows + pair_row_width * tj[k];
        const __m256d d = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(dxy[k])), _mm_set1_pd(dz[k]), 1);
        const __m256d gd = _mm256_mul_pd(_mm256_set1_pd(g), d);
        _mm256_storeu_pd(gj, _mm256_add_pd(gd, _mm256_loadu_pd(gj)));
        _mm256_storeu_pd(gi, _mm256_sub_pd(_mm256_loadu_pd(gi), gd));
    }
    return sum;
}

[[gnu::target("avx")]] inline void overlap_rows_avx(const overlap_rows_args &w) noexcept {
    const double *const observed = w.e_observed, *const null = w.e_null;
    const std::int64_t *const ti = w.ti, *const tj = w.tj;
    double *const rows = w.rows;
    const int m = w.m;
    const __m128d b2 = _mm_set1_pd(w.b);
    const __m128d ones = _mm_set1_pd(1.0);
    for (int k = 0; k < m; ++k) {
        const __m128d ou = _mm_mul_pd(_mm_setr_pd(observed[k], null[k]), b2);
        const __m256d add = _mm256_insertf128_pd(_mm256_castpd128_pd256(ou), ones, 1);
        double *ri = rows + pair_row_width * ti[k];
        double *rj = rows + pair_row_width * tj[k];
        _mm256_storeu_pd(ri, _mm256_add_pd(_mm256_loadu_pd(ri), add));
        _mm256_storeu_pd(rj, _mm256_add_pd(_mm256_loadu_pd(rj), add));
    }
}

}  // namespace nimbra::vector
