// erff over a block of floats, eight at a time where the processor allows,
// rounding bit for bit like the platform's scalar erff.
//
// The platform's erff (glibc) is the classic rational approximation in four
// ranges of |x|, evaluated in single precision without fused operations; from
// |x| = 1.25 on it multiplies two expf, which run the table-driven double
// algorithm (its FMA variant on processors with AVX2 and FMA). Every lane here
// computes every range with the same operations in the same order and keeps
// the one its |x| selects. Whether that really gives the same bits on this
// machine is checked once per process against the scalar erff; if anything
// differs, or the processor lacks AVX2 or FMA, every value comes from erff.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NIMBRA_VECTOR_ERF 1
#endif

#include "../common/vector_check.hpp"

namespace nimbra::render {

inline void erf_block_scalar(const float *x, float *y, std::int64_t m) {
    for (std::int64_t k = 0; k < m; ++k) y[k] = std::erf(x[k]);
}

#ifdef NIMBRA_VECTOR_ERF

namespace erf_data {
inline float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
// expf: 2^(i/32) as table[i] + (i << 47), reduction and polynomial constants
alignas(64) inline constexpr std::uint64_t expf_table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
inline constexpr std::uint64_t inv_ln2_n = 0x40471547652b82fe, shift = 0x4338000000000000;
inline constexpr std::uint64_t c0 = 0x3ebc6af84b912394, c1 = 0x3f2ebfce50fac4f3, c2 = 0x3f962e42ff0c52d6;
}  // namespace erf_data

// expf of four floats widened to double, rounded back to float at the end.
[[gnu::target("avx2,fma")]] inline __m128 expf4(__m256d xd) {
    namespace e = erf_data;
    const __m256d inv = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(e::inv_ln2_n)));
    const __m256d shift = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(e::shift)));
    __m256d kd = _mm256_fmadd_pd(inv, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
    const __m256i t = _mm256_add_epi64(
        _mm256_i64gather_epi64(reinterpret_cast<const long long *>(e::expf_table),
                               _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8),
        _mm256_slli_epi64(ki, 47));
    const __m256d c0 = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(e::c0)));
    const __m256d c1 = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(e::c1)));
    const __m256d c2 = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(e::c2)));
    const __m256d z = _mm256_fmadd_pd(r, c0, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d y = _mm256_fmadd_pd(r, c2, _mm256_set1_pd(1.0));
    const __m256d result = _mm256_mul_pd(_mm256_fmadd_pd(z, r2, y), _mm256_castsi256_pd(t));
    return _mm256_cvtpd_ps(result);
}

[[gnu::target("avx2,fma")]] inline __m256 expf8(__m256 x) {
    const __m128 lo = expf4(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
    const __m128 hi = expf4(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    return _mm256_set_m128(hi, lo);
}

#define NIMBRA_AVX [[gnu::target("avx2,fma"), gnu::always_inline]] inline
NIMBRA_AVX __m256 c(std::uint32_t bits) { return _mm256_set1_ps(erf_data::f(bits)); }
NIMBRA_AVX __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
NIMBRA_AVX __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
// p0 + s (p1 + s (p2 + ...)), innermost first, every product rounded
NIMBRA_AVX __m256 poly(__m256 s, const std::uint32_t *k, int n) {
    __m256 acc = c(k[n - 1]);
    for (int i = n - 2; i >= 0; --i) acc = add(c(k[i]), mul(s, acc));
    return acc;
}
// lanes whose |x| bits lie below `limit`
NIMBRA_AVX __m256 below(__m256i ix, std::int32_t limit) {
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(limit), ix));
}
#undef NIMBRA_AVX

[[gnu::target("avx2,fma")]] inline __m256 erf8(__m256 x) {
    using erf_data::f;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i ix = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
    const __m256 negative = _mm256_castsi256_ps(_mm256_srai_epi32(bits, 31));
    const __m256 ax = _mm256_castsi256_ps(ix);

    // |x| < 0.84375
    static constexpr std::uint32_t pp[] = {0x3e0375d4, 0xbea66beb, 0xbce9528f, 0xbbbd1489, 0xb7c756b1};
    static constexpr std::uint32_t qq[] = {0x3f800000, 0x3ecbbbce, 0x3d852a63, 0x3ba68116, 0x390aee49, 0xb684e21a};
    const __m256 z = mul(x, x);
    const __m256 small = add(x, mul(x, _mm256_div_ps(poly(z, pp, 5), poly(z, qq, 6))));
    const __m256 efx = c(0x3e0375d4);
    const __m256 tiny_x = add(x, mul(efx, x));
    const __m256 tinier_x = mul(_mm256_set1_ps(0.0625f), add(mul(_mm256_set1_ps(16.0f), x),
                                                             mul(_mm256_set1_ps(16.0f * f(0x3e0375d4)), x)));
    // 0.84375 <= |x| < 1.25
    static constexpr std::uint32_t pa[] = {0xbb1acdc6, 0x3ed46805, 0xbebe9208, 0x3ea2fe54,
                                           0xbde31cc2, 0x3d1151b3, 0xbb0df9c0};
    static constexpr std::uint32_t qa[] = {0x3f800000, 0x3dd9f331, 0x3f0a5785, 0x3d931ae7,
                                           0x3e013307, 0x3c5f6e13, 0x3c445aa3};
    const __m256 s1 = _mm256_sub_ps(ax, one);
    const __m256 pq = _mm256_div_ps(poly(s1, pa, 7), poly(s1, qa, 7));
    const __m256 erx = c(0x3f58560b);
    const __m256 middle = _mm256_blendv_ps(add(erx, pq), _mm256_sub_ps(_mm256_sub_ps(_mm256_setzero_ps(), erx), pq),
                                           negative);
    // 1.25 <= |x| < 6
    static constexpr std::uint32_t ra[] = {0xbc21a093, 0xbf31a0b7, 0xc128f022, 0xc2798057,
                                           0xc322658c, 0xc3389ae7, 0xc2a2932b, 0xc11d077e};
    static constexpr std::uint32_t sa[] = {0x3f800000, 0x419d35ce, 0x4309a863, 0x43d9486f, 0x442158c9,
                                           0x43d6810b, 0x42d9451f, 0x40d23f7c, 0xbd777f97};
    static constexpr std::uint32_t rb[] = {0xbc21a092, 0xbf4c9dd4, 0xc18e104b, 0xc320a2ea,
                                           0xc41f6441, 0xc480230b, 0xc3f1c275};
    static constexpr std::uint32_t sb[] = {0x3f800000, 0x41f2b459, 0x43a2e571, 0x44c01759,
                                           0x4547fdbb, 0x451f90ce, 0x43ed43a7, 0xc1b38712};
    const __m256 s2 = _mm256_div_ps(one, mul(ax, ax));
    const __m256 near = below(ix, 0x4036DB6E);
    const __m256 R = _mm256_blendv_ps(poly(s2, rb, 7), poly(s2, ra, 8), near);
    const __m256 S = _mm256_blendv_ps(poly(s2, sb, 8), poly(s2, sa, 9), near);
    const __m256 zt = _mm256_castsi256_ps(_mm256_and_si256(ix, _mm256_set1_epi32(static_cast<int>(0xfffff000u))));
    const __m256 e1 = expf8(_mm256_sub_ps(mul(_mm256_sub_ps(_mm256_setzero_ps(), zt), zt), _mm256_set1_ps(0.5625f)));
    const __m256 e2 = expf8(add(mul(_mm256_sub_ps(zt, ax), add(zt, ax)), _mm256_div_ps(R, S)));
    const __m256 rx = _mm256_div_ps(mul(e1, e2), ax);
    const __m256 tail = _mm256_blendv_ps(_mm256_sub_ps(one, rx), _mm256_sub_ps(rx, one), negative);
    // |x| >= 6, and infinities or NaN
    const __m256 unit = _mm256_blendv_ps(_mm256_sub_ps(one, c(0x0da24260)), _mm256_sub_ps(c(0x0da24260), one),
                                         negative);
    const __m256 special = add(_mm256_blendv_ps(one, _mm256_set1_ps(-1.0f), negative), _mm256_div_ps(one, x));

    __m256 out = special;
    out = _mm256_blendv_ps(out, unit, below(ix, 0x7f800000));
    out = _mm256_blendv_ps(out, tail, below(ix, 0x40c00000));
    out = _mm256_blendv_ps(out, middle, below(ix, 0x3fa00000));
    out = _mm256_blendv_ps(out, small, below(ix, 0x3f580000));
    out = _mm256_blendv_ps(out, tiny_x, below(ix, 0x31800000));
    return _mm256_blendv_ps(out, tinier_x, below(ix, 0x04000000));
}

[[gnu::target("avx2,fma")]] inline void erf_block_avx2(const float *x, float *y, std::int64_t m) {
    std::int64_t k = 0;
    for (; k + 8 <= m; k += 8) _mm256_storeu_ps(y + k, erf8(_mm256_loadu_ps(x + k)));
    erf_block_scalar(x + k, y + k, m - k);
}

// Compares the vector path with the scalar erff over every range, both signs,
// the boundaries between ranges and the special values.
inline bool vector_erf_matches_platform() {
    constexpr int count = 1 << 15;
    static float x[count], fast[count];
    std::uint32_t state = 0x9e3779b9u;
    for (int k = 0; k < count; ++k) {
        state = state * 1664525u + 1013904223u;
        const float u = static_cast<float>(state >> 8) * 0x1p-24f;
        const float sign = (k & 1) ? -1.0f : 1.0f;
        switch ((k >> 1) & 3) {
            case 0: x[k] = sign * 7.0f * u; break;
            case 1: x[k] = sign * (0.8f + 0.5f * u); break;
            case 2: x[k] = sign * std::ldexp(u, -(k % 140)); break;
            default: x[k] = std::bit_cast<float>(state); break;   // any bit pattern
        }
    }
    const float edges[] = {0.0f, -0.0f, 0.84375f, -0.84375f, 1.25f, -1.25f, 2.857142f, 2.8571432f,
                           6.0f, -6.0f, 0x1p-28f, 0x1p-125f, INFINITY, -INFINITY, NAN, 1e-45f};
    std::memcpy(x, edges, sizeof(edges));
    return nimbra::same_bits_as_scalar(x, fast, count, erf_block_avx2, [](float v) { return std::erf(v); });
}

inline bool vector_erf_usable() {
    static const bool usable = nimbra::has_avx2_fma() && vector_erf_matches_platform();
    return usable;
}

#endif  // NIMBRA_VECTOR_ERF

// y[k] = erff(x[k]) for k < m. Both arrays must have room for m rounded up
// to a multiple of 8: the last vector runs whole, its spare lanes unused.
inline void erf_block(float *x, float *y, std::int64_t m) {
#ifdef NIMBRA_VECTOR_ERF
    if (vector_erf_usable()) {
        const std::int64_t whole = (m + 7) / 8 * 8;
        for (std::int64_t k = m; k < whole; ++k) x[k] = 0.0f;
        return erf_block_avx2(x, y, whole);
    }
#endif
    erf_block_scalar(x, y, m);
}

}  // namespace nimbra::render
