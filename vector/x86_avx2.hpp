// The x86-64 block functions for processors with AVX2 and FMA: exp four
// doubles and erff eight floats at a time, each repeating the platform's
// scalar algorithm (glibc's, FMA variant) operation for operation, so that
// the bits are the same. dispatch.hpp uses them only after comparing them
// with the scalar routines on this machine.
//
// Floating-point flags: vector lanes would evaluate every branch of the
// scalar algorithm, so each branch is computed on its own lanes only, the
// others holding a harmless value of that branch's range. No lane raises a
// flag (and so no enabled trap) that the scalar routine would not.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "erf_constants.hpp"
#include "exp_table.hpp"
#include "scalar.hpp"

namespace nimbra::vector {

#define NIMBRA_AVX2 [[gnu::target("avx2,fma"), gnu::always_inline]] inline

// ---------------------------------------------------------------------------
// exp (double): x = k ln2/128 + r; 2^(k/128) from a 128-entry table times a
// degree-5 polynomial in r (ARM optimized-routines' exp, as in glibc 2.28+).

namespace exp_bits {
inline constexpr long long exponent_mask = 0x7ff;  // the 11 exponent bits, after >> 52
inline constexpr long long table_mask = 127;       // k mod 128, the table index
inline constexpr int scale_shift = 52 - 7;         // k / 128 into the exponent field
// Top bits of |x| between which the table path is exact: 2^-54 <= |x| < 512.
inline constexpr long long fast_top_min = 0x3c9;
inline constexpr long long fast_top_max = 0x407;
}  // namespace exp_bits

[[gnu::target("avx2,fma")]] inline void exp_block_avx2(const double *x, double *y, std::int64_t m) noexcept {
    namespace e = exp_data;
    const __m256d inv_ln2_n = _mm256_set1_pd(e::inv_ln2_n);
    const __m256d shift = _mm256_set1_pd(e::shift);
    const __m256d neg_hi = _mm256_set1_pd(e::neg_ln2_hi_n);
    const __m256d neg_lo = _mm256_set1_pd(e::neg_ln2_lo_n);
    const __m256d c2 = _mm256_set1_pd(e::c2), c3 = _mm256_set1_pd(e::c3);
    const __m256d c4 = _mm256_set1_pd(e::c4), c5 = _mm256_set1_pd(e::c5);
    const __m256i exponent_mask = _mm256_set1_epi64x(exp_bits::exponent_mask);
    const __m256i table_mask = _mm256_set1_epi64x(exp_bits::table_mask);
    const __m256i below = _mm256_set1_epi64x(exp_bits::fast_top_min);
    const __m256i above = _mm256_set1_epi64x(exp_bits::fast_top_max);
    const __m256d harmless = _mm256_set1_pd(-1.0);
    const auto *tab = reinterpret_cast<const long long *>(e::table);

    std::int64_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const __m256d vx_given = _mm256_loadu_pd(x + k);
        const __m256i abstop = _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(vx_given), 52), exponent_mask);
        const __m256i special = _mm256_or_si256(_mm256_cmpgt_epi64(below, abstop), _mm256_cmpgt_epi64(abstop, above));
        const bool any_special = !_mm256_testz_si256(special, special);
        // Lanes outside the table path are recomputed by the scalar exp
        // below, from a harmless value meanwhile. Where there are none (a
        // branch well predicted), the chain of waits starts at x itself,
        // which bounds a block in cache.
        const __m256d vx = any_special ? _mm256_blendv_pd(vx_given, harmless, _mm256_castsi256_pd(special)) : vx_given;

        __m256d kd = _mm256_fmadd_pd(vx, inv_ln2_n, shift);
        const __m256i ki = _mm256_castpd_si256(kd);
        kd = _mm256_sub_pd(kd, shift);
        __m256d r = _mm256_fmadd_pd(kd, neg_hi, vx);
        r = _mm256_fmadd_pd(kd, neg_lo, r);
        // Each lane's (tail, scale) pair is adjacent in the table: four
        // 16-byte loads and two unpacks beat two gathers.
        alignas(32) long long lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lane), _mm256_and_si256(ki, table_mask));
        const __m256i p01 = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[0]))),
            _mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[2])), 1);
        const __m256i p23 = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[1]))),
            _mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane[3])), 1);
        const __m256d tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(p01, p23));
        const __m256i sbits =
            _mm256_add_epi64(_mm256_unpackhi_epi64(p01, p23), _mm256_slli_epi64(ki, exp_bits::scale_shift));
        const __m256d c23 = _mm256_fmadd_pd(r, c3, c2);
        const __m256d tail_r = _mm256_add_pd(r, tail);
        const __m256d r2 = _mm256_mul_pd(r, r);
        const __m256d c45 = _mm256_fmadd_pd(r, c5, c4);
        __m256d tmp = _mm256_fmadd_pd(c23, r2, tail_r);
        tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), c45, tmp);
        const __m256d scale = _mm256_castsi256_pd(sbits);
        _mm256_storeu_pd(y + k, _mm256_fmadd_pd(scale, tmp, scale));

        if (any_special)
            for (int l = 0; l < 4; ++l) {
                const double v = x[k + l];
                const auto top = static_cast<long long>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff);
                if (top < exp_bits::fast_top_min || top > exp_bits::fast_top_max) y[k + l] = std::exp(v);
            }
    }
    exp_block_scalar(x + k, y + k, m - k);
}

// ---------------------------------------------------------------------------
// erff (float): glibc's s_erff.c, Sun's rational approximations in five
// ranges of |x|, in single precision without fused operations. From 1.25 on
// it calls expf twice; expf is glibc's table-driven double algorithm
// (ARM optimized-routines' expf, 2^(k/32) from a 32-entry table).

// Tables and coefficients: erf_constants.hpp (made by
// tools/gen_erf_constants.py). The limits and masks of the algorithm:
namespace erf_data {
inline float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline constexpr int expf_scale_shift = 52 - 5;  // k / 32 into the exponent field
inline constexpr long long expf_table_mask = 31;

// Range limits, as bits of |x|.
inline constexpr std::int32_t tinier_limit = 0x04000000;  // 2^-119: scaled by 16 so nothing underflows
inline constexpr std::int32_t tiny_limit = 0x31800000;    // 2^-28: erf(x) = x + efx x
inline constexpr std::int32_t small_limit = 0x3f580000;   // 0.84375
inline constexpr std::int32_t middle_limit = 0x3fa00000;  // 1.25
inline constexpr std::int32_t near_limit = 0x4036db6e;    // 1/0.35: which of the two tail fits
inline constexpr std::int32_t tail_limit = 0x40c00000;    // 6: beyond it erf(x) = 1 - tiny
inline constexpr std::int32_t finite_limit = 0x7f800000;  // infinity
// erfc(x) = exp(-z^2 - 0.5625) exp((z - x)(z + x) + R/S) / x, z = x with its
// low 12 bits cleared, so that z^2 is exact and x^2 loses nothing.
inline constexpr std::uint32_t split_mask = 0xfffff000u;
inline constexpr float erfc_offset = 0.5625f;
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
    const __m256i t =
        _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long *>(e::expf_table),
                                                _mm256_and_si256(ki, _mm256_set1_epi64x(e::expf_table_mask)), 8),
                         _mm256_slli_epi64(ki, e::expf_scale_shift));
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

NIMBRA_AVX2 __m256 bits_of(std::uint32_t bits) { return _mm256_set1_ps(erf_data::f(bits)); }
NIMBRA_AVX2 __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
NIMBRA_AVX2 __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
NIMBRA_AVX2 __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
// p0 + s (p1 + s (p2 + ...)), innermost first, every product rounded
template <std::size_t N>
NIMBRA_AVX2 __m256 poly(__m256 s, const std::uint32_t (&k)[N]) {
    __m256 acc = bits_of(k[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) acc = add(bits_of(k[i]), mul(s, acc));
    return acc;
}
// Two polynomials at once, ka on `lanes_a` and kb elsewhere, by picking each
// lane's coefficients: every lane sees the same operations as with its own
// polynomial. kb may have one coefficient fewer; its missing top one is 0,
// and 0 s + k is exactly k.
template <std::size_t N, std::size_t M>
NIMBRA_AVX2 __m256 coefficient(const std::uint32_t (&ka)[N], const std::uint32_t (&kb)[M], std::size_t i,
                               __m256 lanes_a) {
    return _mm256_blendv_ps(i < M ? bits_of(kb[i]) : _mm256_setzero_ps(), bits_of(ka[i]), lanes_a);
}
template <std::size_t N, std::size_t M>
NIMBRA_AVX2 __m256 poly2(__m256 s, const std::uint32_t (&ka)[N], const std::uint32_t (&kb)[M], __m256 lanes_a) {
    static_assert(M == N || M + 1 == N, "kb is ka's length or one shorter");
    __m256 acc = coefficient(ka, kb, N - 1, lanes_a);
    for (std::size_t i = N - 1; i-- > 0;) acc = add(coefficient(ka, kb, i, lanes_a), mul(s, acc));
    return acc;
}
// lanes whose |x| bits lie below `limit`
NIMBRA_AVX2 __m256 below(__m256i ix, std::int32_t limit) {
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(limit), ix));
}
// v on `lanes`, `fill` elsewhere
NIMBRA_AVX2 __m256 only(__m256 v, __m256 lanes, float fill) { return _mm256_blendv_ps(_mm256_set1_ps(fill), v, lanes); }
NIMBRA_AVX2 __m256 and_not(__m256 lanes, __m256 without) { return _mm256_andnot_ps(without, lanes); }
NIMBRA_AVX2 bool any(__m256 lanes) { return _mm256_movemask_ps(lanes) != 0; }

// Each range of |x| is computed only when some lane lies in it, and then on
// its own lanes only (the others hold a harmless value of the range), so no
// lane raises a flag that the scalar erff would not. The ranges nest, and
// a lane takes the value of the innermost range that holds it.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 erf8(__m256 x) {
    namespace e = erf_data;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i ix = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
    const __m256 negative = _mm256_castsi256_ps(_mm256_srai_epi32(bits, 31));
    const __m256 ax = _mm256_castsi256_ps(ix);
    const __m256 in_tinier = below(ix, e::tinier_limit), in_tiny = below(ix, e::tiny_limit);
    const __m256 in_small = below(ix, e::small_limit), in_middle = below(ix, e::middle_limit);
    const __m256 in_tail = below(ix, e::tail_limit), finite = below(ix, e::finite_limit);

    // 6 <= |x| < infinity: constants only
    __m256 out = _mm256_blendv_ps(sub(one, bits_of(e::tiny)), sub(bits_of(e::tiny), one), negative);
    // infinities and NaN: +-1 + 1/x
    const __m256 not_finite = _mm256_xor_ps(finite, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    if (any(not_finite)) {
        const __m256 x_special = only(x, not_finite, INFINITY);
        const __m256 special =
            add(_mm256_blendv_ps(one, _mm256_set1_ps(-1.0f), negative), _mm256_div_ps(one, x_special));
        out = _mm256_blendv_ps(out, special, not_finite);
    }
    // 1.25 <= |x| < 6
    const __m256 tail_lanes = and_not(in_tail, in_middle);
    if (any(tail_lanes)) {
        const __m256 ax_tail = only(ax, tail_lanes, 2.0f);
        const __m256 s2 = _mm256_div_ps(one, mul(ax_tail, ax_tail));
        const __m256 near = below(_mm256_castps_si256(ax_tail), e::near_limit);
        const __m256 R = poly2(s2, e::ra, e::rb, near);
        const __m256 S = poly2(s2, e::sa, e::sb, near);
        const __m256 zt = _mm256_castsi256_ps(
            _mm256_and_si256(_mm256_castps_si256(ax_tail), _mm256_set1_epi32(static_cast<int>(e::split_mask))));
        const __m256 e1 = expf8(sub(mul(sub(_mm256_setzero_ps(), zt), zt), _mm256_set1_ps(e::erfc_offset)));
        const __m256 e2 = expf8(add(mul(sub(zt, ax_tail), add(zt, ax_tail)), _mm256_div_ps(R, S)));
        const __m256 rx = _mm256_div_ps(mul(e1, e2), ax_tail);
        out = _mm256_blendv_ps(out, _mm256_blendv_ps(sub(one, rx), sub(rx, one), negative), in_tail);
    }
    // 0.84375 <= |x| < 1.25
    const __m256 middle_lanes = and_not(in_middle, in_small);
    if (any(middle_lanes)) {
        const __m256 ax_middle = only(ax, middle_lanes, 1.0f);
        const __m256 s1 = sub(ax_middle, one);
        const __m256 pq = _mm256_div_ps(poly(s1, e::pa), poly(s1, e::qa));
        const __m256 erx = bits_of(e::erx);
        const __m256 middle = _mm256_blendv_ps(add(erx, pq), sub(sub(_mm256_setzero_ps(), erx), pq), negative);
        out = _mm256_blendv_ps(out, middle, in_middle);
    }
    // |x| < 0.84375
    const __m256 small_lanes = and_not(in_small, in_tiny);
    if (any(small_lanes)) {
        const __m256 x_small = only(x, small_lanes, 0.5f);
        const __m256 z = mul(x_small, x_small);
        const __m256 small = add(x_small, mul(x_small, _mm256_div_ps(poly(z, e::pp), poly(z, e::qq))));
        out = _mm256_blendv_ps(out, small, in_small);
    }
    // |x| < 2^-28 and 2^-119: erf(x) = x + efx x, the second one scaled up
    if (any(in_tiny)) {
        const __m256 x_tiny = only(x, and_not(in_tiny, in_tinier), 0x1p-100f);
        out = _mm256_blendv_ps(out, add(x_tiny, mul(bits_of(e::efx), x_tiny)), in_tiny);
        if (any(in_tinier)) {
            const __m256 x_tinier = only(x, in_tinier, 0.0f);
            const __m256 tinier =
                mul(_mm256_set1_ps(0.0625f),
                    add(mul(_mm256_set1_ps(16.0f), x_tinier), mul(_mm256_set1_ps(16.0f * e::f(e::efx)), x_tinier)));
            out = _mm256_blendv_ps(out, tinier, in_tinier);
        }
    }
    return out;
}

// Only x[0 .. m) is read and only y[0 .. m) written: a last partial vector
// is loaded through a lane mask (its other lanes hold zeros) and copied out
// of a register-sized buffer (a masked store is slow on some processors).
[[gnu::target("avx2,fma")]] inline void erf_block_in_order(const float *x, float *y, std::int64_t m) noexcept {
    std::int64_t k = 0;
    for (; k + 8 <= m; k += 8) _mm256_storeu_ps(y + k, erf8(_mm256_loadu_ps(x + k)));
    if (k < m) {
        const __m256i lanes =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(m - k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        alignas(32) float out[8];
        _mm256_store_ps(out, erf8(_mm256_maskload_ps(x + k, lanes)));
        for (int l = 0; l < static_cast<int>(m - k); ++l) y[k + l] = out[l];
    }
}

// For each mask of eight lanes, the set lanes in order, then zeros: the
// permutation that packs a vector's chosen lanes to its front.
struct lane_packing {
    alignas(32) std::int32_t lanes[256][8];
};
inline constexpr lane_packing make_lane_packing() {
    lane_packing p{};
    for (int mask = 0; mask < 256; ++mask) {
        int at = 0;
        for (int lane = 0; lane < 8; ++lane)
            if ((mask >> lane) & 1) p.lanes[mask][at++] = lane;
    }
    return p;
}
inline constexpr lane_packing packing = make_lane_packing();

// Values in the kernels' windows spread over three ranges of erff's
// algorithm, and a vector with lanes in all three pays for all three. So
// the values of a stretch are first sorted by range (|x| below 0.84375,
// below 1.25, the rest), each range is taken in whole vectors (the last one
// filled with a harmless value of the range), and the results go back to
// their places. Each value still gets exactly the scalar operations.
[[gnu::target("avx2,fma")]] inline void erf_block_avx2(const float *x, float *y, std::int64_t m) noexcept {
    constexpr int stretch = 256;
    if (m < 24) return erf_block_in_order(x, y, m);  // too few to gain from sorting
    alignas(32) float value[3][stretch + 8];
    alignas(32) std::int32_t place[3][stretch + 8];
    const float fill[3] = {0.5f, 1.0f, 2.0f};
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::int64_t base = 0; base < m; base += stretch) {
        const int c = static_cast<int>(m - base < stretch ? m - base : stretch);
        int count[3] = {0, 0, 0};
        for (int k = 0; k < c; k += 8) {
            const int valid = c - k < 8 ? c - k : 8;
            const __m256i in = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lane);
            const __m256 v = _mm256_maskload_ps(x + base + k, in);
            const __m256i ix = _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7fffffff));
            const int all = _mm256_movemask_ps(_mm256_castsi256_ps(in));
            const int small = _mm256_movemask_ps(below(ix, erf_data::small_limit)) & all;
            const int middle = _mm256_movemask_ps(below(ix, erf_data::middle_limit)) & all & ~small;
            const int masks[3] = {small, middle, all & ~small & ~middle};
            const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(k), lane);
            for (int r = 0; r < 3; ++r) {
                const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(packing.lanes[masks[r]]));
                _mm256_storeu_ps(value[r] + count[r], _mm256_permutevar8x32_ps(v, order));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(place[r] + count[r]),
                                    _mm256_permutevar8x32_epi32(at, order));
                count[r] += std::popcount(static_cast<unsigned>(masks[r]));
            }
        }
        for (int r = 0; r < 3; ++r) {
            for (int j = count[r]; j % 8 != 0; ++j) value[r][j] = fill[r];
            for (int j = 0; j < count[r]; j += 8) {
                alignas(32) float out[8];
                _mm256_store_ps(out, erf8(_mm256_load_ps(value[r] + j)));
                const int n = count[r] - j < 8 ? count[r] - j : 8;
                for (int l = 0; l < n; ++l) y[base + place[r][j + l]] = out[l];
            }
        }
    }
}

#undef NIMBRA_AVX2

}  // namespace nimbra::vector
