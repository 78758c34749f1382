// exp over a block of doubles, four at a time where the processor allows,
// rounding bit for bit like the platform's scalar exp.
//
// The platform's exp (glibc 2.28 and later, its FMA variant on processors with
// AVX2 and FMA) reduces x = k ln2/128 + r, looks 2^(k/128) up in a table and
// evaluates a degree-5 polynomial in r. The same steps with the same fused
// operations in the same order give the same bits in vector registers. Whether
// they really do on this machine is checked once per process against the
// scalar exp; if anything differs, or the processor lacks AVX2 or FMA, every
// value comes from the scalar exp. Arguments the fast path does not cover
// (tiny, very large, infinite, NaN) always do.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NIMBRA_VECTOR_EXP 1
#endif

#include "../common/vector_check.hpp"
#include "exp_table.hpp"

namespace nimbra::drift {

inline void exp_block_scalar(const double *x, double *y, std::int64_t m) {
    for (std::int64_t k = 0; k < m; ++k) y[k] = std::exp(x[k]);
}

#ifdef NIMBRA_VECTOR_EXP

[[gnu::target("avx2,fma")]] inline void exp_block_avx2(const double *x, double *y, std::int64_t m) {
    namespace e = exp_data;
    const __m256d inv_ln2_n = _mm256_set1_pd(e::inv_ln2_n);
    const __m256d shift = _mm256_set1_pd(e::shift);
    const __m256d neg_hi = _mm256_set1_pd(e::neg_ln2_hi_n);
    const __m256d neg_lo = _mm256_set1_pd(e::neg_ln2_lo_n);
    const __m256d c2 = _mm256_set1_pd(e::c2), c3 = _mm256_set1_pd(e::c3);
    const __m256d c4 = _mm256_set1_pd(e::c4), c5 = _mm256_set1_pd(e::c5);
    const __m256i exp_mask = _mm256_set1_epi64x(0x7ff);
    const __m256i index_mask = _mm256_set1_epi64x(127);
    // |x| in [2^-54, 512): the range where the plain path is exact
    const __m256i below = _mm256_set1_epi64x(0x3c9);
    const __m256i above = _mm256_set1_epi64x(0x407);
    const long long *tab = reinterpret_cast<const long long *>(e::table);

    std::int64_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const __m256d vx = _mm256_loadu_pd(x + k);
        const __m256i abstop = _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(vx), 52), exp_mask);
        const __m256i special =
            _mm256_or_si256(_mm256_cmpgt_epi64(below, abstop), _mm256_cmpgt_epi64(abstop, above));

        __m256d kd = _mm256_fmadd_pd(vx, inv_ln2_n, shift);
        const __m256i ki = _mm256_castpd_si256(kd);
        kd = _mm256_sub_pd(kd, shift);
        __m256d r = _mm256_fmadd_pd(kd, neg_hi, vx);
        r = _mm256_fmadd_pd(kd, neg_lo, r);
        // Each lane's (tail, scale) pair is adjacent in the table: four
        // 16-byte loads and two unpacks beat two gathers.
        alignas(32) long long lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lane), _mm256_and_si256(ki, index_mask));
        const __m256i p01 = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[0]))),
            _mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[2])), 1);
        const __m256i p23 = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[1]))),
            _mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[3])), 1);
        const __m256d tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(p01, p23));
        const __m256i sbits = _mm256_add_epi64(_mm256_unpackhi_epi64(p01, p23), _mm256_slli_epi64(ki, 45));
        const __m256d c23 = _mm256_fmadd_pd(r, c3, c2);
        const __m256d tail_r = _mm256_add_pd(r, tail);
        const __m256d r2 = _mm256_mul_pd(r, r);
        const __m256d c45 = _mm256_fmadd_pd(r, c5, c4);
        __m256d tmp = _mm256_fmadd_pd(c23, r2, tail_r);
        tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), c45, tmp);
        const __m256d scale = _mm256_castsi256_pd(sbits);
        _mm256_storeu_pd(y + k, _mm256_fmadd_pd(scale, tmp, scale));

        if (!_mm256_testz_si256(special, special))
            for (int lane = 0; lane < 4; ++lane) {
                const double v = x[k + lane];
                const std::uint64_t top = (std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff;
                if (top < 0x3c9 || top > 0x407) y[k + lane] = std::exp(v);
            }
    }
    exp_block_scalar(x + k, y + k, m - k);
}

// Compares the vector path with the scalar exp over the whole range the
// kernels meet (every table entry, both ends, the special cases).
inline bool vector_exp_matches_platform() {
    constexpr int count = 1 << 14;
    static double x[count], fast[count];
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int k = 0; k < count; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(state >> 11) * 0x1p-53;
        switch (k & 3) {
            case 0: x[k] = -750.0 * u; break;                    // the whole underflow side
            case 1: x[k] = -4.0 * u; break;                      // where overlaps live
            case 2: x[k] = -std::ldexp(u, -(k % 60)); break;     // towards zero
            default: x[k] = 710.0 * u - 5.0; break;              // the positive side
        }
    }
    const double edges[] = {0.0, -0.0, -0x1p-54, -0x1p-55, -512.0, -511.999, -745.2, -746.0,
                            709.8, 710.0, -INFINITY, INFINITY, NAN, -1e-300};
    std::memcpy(x, edges, sizeof(edges));
    return nimbra::same_bits_as_scalar(x, fast, count, exp_block_avx2, [](double v) { return std::exp(v); });
}

inline bool vector_exp_usable() {
    static const bool usable = nimbra::has_avx2_fma() && vector_exp_matches_platform();
    return usable;
}

#endif  // NIMBRA_VECTOR_EXP

inline void exp_block(const double *x, double *y, std::int64_t m) {
#ifdef NIMBRA_VECTOR_EXP
    if (vector_exp_usable()) return exp_block_avx2(x, y, m);
#endif
    exp_block_scalar(x, y, m);
}

}  // namespace nimbra::drift
