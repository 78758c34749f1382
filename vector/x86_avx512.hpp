// erff sixteen floats at a time for processors with AVX-512 (F and DQ): the
// algorithm of erf8 in x86_avx2.hpp, operation for operation, with lane
// masks for its blends and expf on eight doubles at a time; and exp on
// eight doubles (exp_block_avx512). dispatch.hpp uses each only after
// comparing it with the scalar routine on this machine.
//
// As in erf8, every range of |x| is computed on its own lanes only, the
// others holding a harmless value of the range, so no lane raises a flag
// that the scalar erff would not.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "../common/platform.hpp"
#include "erf_constants.hpp"
#include "x86_avx2.hpp"

NIMBRA_VECTOR_WARNINGS_OFF

namespace nimbra::vector {

#define NIMBRA_AVX512 [[gnu::target("avx512f,avx512dq,avx2,fma"), gnu::always_inline]] inline

namespace erf16_ops {

// expf of eight floats widened to double (expf4's steps on eight lanes).
NIMBRA_AVX512 __m256 expf8d(__m512d xd) {
    namespace e = erf_data;
    const __m512d inv = _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(e::inv_ln2_n)));
    const __m512d shift = _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(e::shift)));
    __m512d kd = _mm512_fmadd_pd(inv, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
    // the 32-entry table from registers: two permutes over sixteen entries
    // each, picked by the index's fifth bit (a gather loads each lane alone)
    const auto *table = reinterpret_cast<const long long *>(e::expf_table);
    const __m512i low = _mm512_permutex2var_epi64(_mm512_load_si512(table), ki, _mm512_load_si512(table + 8));
    const __m512i high = _mm512_permutex2var_epi64(_mm512_load_si512(table + 16), ki, _mm512_load_si512(table + 24));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i t =
        _mm512_add_epi64(_mm512_mask_blend_epi64(upper, low, high), _mm512_slli_epi64(ki, e::expf_scale_shift));
    const __m512d c0 = _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(e::c0)));
    const __m512d c1 = _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(e::c1)));
    const __m512d c2 = _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(e::c2)));
    const __m512d z = _mm512_fmadd_pd(r, c0, c1);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d y = _mm512_fmadd_pd(r, c2, _mm512_set1_pd(1.0));
    const __m512d result = _mm512_mul_pd(_mm512_fmadd_pd(z, r2, y), _mm512_castsi512_pd(t));
    return _mm512_cvtpd_ps(result);
}

NIMBRA_AVX512 __m512 expf16(__m512 x) {
    const __m256 lo = expf8d(_mm512_cvtps_pd(_mm512_castps512_ps256(x)));
    const __m256 hi = expf8d(_mm512_cvtps_pd(_mm512_extractf32x8_ps(x, 1)));
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

NIMBRA_AVX512 __m512 bits_of(std::uint32_t bits) { return _mm512_set1_ps(erf_data::f(bits)); }
NIMBRA_AVX512 __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
NIMBRA_AVX512 __m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
NIMBRA_AVX512 __m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
NIMBRA_AVX512 __m512 div(__m512 a, __m512 b) { return _mm512_div_ps(a, b); }
// b on `lanes`, a elsewhere
NIMBRA_AVX512 __m512 pick(__mmask16 lanes, __m512 a, __m512 b) { return _mm512_mask_blend_ps(lanes, a, b); }
// v on `lanes`, `fill` elsewhere
NIMBRA_AVX512 __m512 only(__m512 v, __mmask16 lanes, float fill) { return pick(lanes, _mm512_set1_ps(fill), v); }
// lanes whose |x| bits lie below `limit`
NIMBRA_AVX512 __mmask16 below(__m512i ix, std::int32_t limit) {
    return _mm512_cmplt_epi32_mask(ix, _mm512_set1_epi32(limit));
}

template <std::size_t N>
NIMBRA_AVX512 __m512 poly(__m512 s, const std::uint32_t (&k)[N]) {
    __m512 acc = bits_of(k[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) acc = add(bits_of(k[i]), mul(s, acc));
    return acc;
}
// ka on `lanes_a` and kb elsewhere (see poly2 in x86_avx2.hpp)
template <std::size_t N, std::size_t M>
NIMBRA_AVX512 __m512 coefficient(const std::uint32_t (&ka)[N], const std::uint32_t (&kb)[M], std::size_t i,
                                 __mmask16 lanes_a) {
    return pick(lanes_a, i < M ? bits_of(kb[i]) : _mm512_setzero_ps(), bits_of(ka[i]));
}
template <std::size_t N, std::size_t M>
NIMBRA_AVX512 __m512 poly2(__m512 s, const std::uint32_t (&ka)[N], const std::uint32_t (&kb)[M], __mmask16 lanes_a) {
    static_assert(M == N || M + 1 == N, "kb is ka's length or one shorter");
    __m512 acc = coefficient(ka, kb, N - 1, lanes_a);
    for (std::size_t i = N - 1; i-- > 0;) acc = add(coefficient(ka, kb, i, lanes_a), mul(s, acc));
    return acc;
}

NIMBRA_AVX512 __m512 erf16(__m512 x) {
    namespace e = erf_data;
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i bits = _mm512_castps_si512(x);
    const __m512i ix = _mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff));
    const __mmask16 negative = _mm512_movepi32_mask(bits);
    const __m512 ax = _mm512_castsi512_ps(ix);
    const __mmask16 in_tinier = below(ix, e::tinier_limit), in_tiny = below(ix, e::tiny_limit);
    const __mmask16 in_small = below(ix, e::small_limit), in_middle = below(ix, e::middle_limit);
    const __mmask16 in_tail = below(ix, e::tail_limit), finite = below(ix, e::finite_limit);

    // 6 <= |x| < infinity: constants only
    __m512 out = pick(negative, sub(one, bits_of(e::tiny)), sub(bits_of(e::tiny), one));
    // infinities and NaN: +-1 + 1/x
    const __mmask16 not_finite = static_cast<__mmask16>(~finite);
    if (not_finite != 0) {
        const __m512 x_special = only(x, not_finite, INFINITY);
        const __m512 special = add(pick(negative, one, _mm512_set1_ps(-1.0f)), div(one, x_special));
        out = pick(not_finite, out, special);
    }
    // 1.25 <= |x| < 6
    const __mmask16 tail_lanes = static_cast<__mmask16>(in_tail & ~in_middle);
    if (tail_lanes != 0) {
        const __m512 ax_tail = only(ax, tail_lanes, 2.0f);
        const __m512 s2 = div(one, mul(ax_tail, ax_tail));
        const __mmask16 near = below(_mm512_castps_si512(ax_tail), e::near_limit);
        const __m512 R = poly2(s2, e::ra, e::rb, near);
        const __m512 S = poly2(s2, e::sa, e::sb, near);
        const __m512 zt = _mm512_castsi512_ps(
            _mm512_and_si512(_mm512_castps_si512(ax_tail), _mm512_set1_epi32(static_cast<int>(e::split_mask))));
        const __m512 e1 = expf16(sub(mul(sub(_mm512_setzero_ps(), zt), zt), _mm512_set1_ps(e::erfc_offset)));
        const __m512 e2 = expf16(add(mul(sub(zt, ax_tail), add(zt, ax_tail)), div(R, S)));
        const __m512 rx = div(mul(e1, e2), ax_tail);
        out = pick(in_tail, out, pick(negative, sub(one, rx), sub(rx, one)));
    }
    // 0.84375 <= |x| < 1.25
    const __mmask16 middle_lanes = static_cast<__mmask16>(in_middle & ~in_small);
    if (middle_lanes != 0) {
        const __m512 ax_middle = only(ax, middle_lanes, 1.0f);
        const __m512 s1 = sub(ax_middle, one);
        const __m512 pq = div(poly(s1, e::pa), poly(s1, e::qa));
        const __m512 erx = bits_of(e::erx);
        const __m512 middle = pick(negative, add(erx, pq), sub(sub(_mm512_setzero_ps(), erx), pq));
        out = pick(in_middle, out, middle);
    }
    // |x| < 0.84375
    const __mmask16 small_lanes = static_cast<__mmask16>(in_small & ~in_tiny);
    if (small_lanes != 0) {
        const __m512 x_small = only(x, small_lanes, 0.5f);
        const __m512 z = mul(x_small, x_small);
        const __m512 small = add(x_small, mul(x_small, div(poly(z, e::pp), poly(z, e::qq))));
        out = pick(in_small, out, small);
    }
    // |x| < 2^-28 and 2^-119: erf(x) = x + efx x, the second one scaled up
    if (in_tiny != 0) {
        const __m512 x_tiny = only(x, static_cast<__mmask16>(in_tiny & ~in_tinier), 0x1p-100f);
        out = pick(in_tiny, out, add(x_tiny, mul(bits_of(e::efx), x_tiny)));
        if (in_tinier != 0) {
            const __m512 x_tinier = only(x, in_tinier, 0.0f);
            const __m512 tinier =
                mul(_mm512_set1_ps(0.0625f),
                    add(mul(_mm512_set1_ps(16.0f), x_tinier), mul(_mm512_set1_ps(16.0f * e::f(e::efx)), x_tinier)));
            out = pick(in_tinier, out, tinier);
        }
    }
    return out;
}

}  // namespace erf16_ops

// As erf_block_avx2: the values of a stretch sorted by range (|x| below
// 0.84375, below 1.25, the rest), each range taken in whole vectors, and the
// results put back in place; a short block goes in order. Each vector's
// values are compressed into their ranges and its results expanded back
// from them with the same masks, in the same order.
[[gnu::target("avx512f,avx512dq,avx2,fma")]] inline void erf_block_avx512(const float *x, float *y,
                                                                          std::int64_t m) noexcept {
    constexpr int stretch = 256;
    if (m < 48) {  // too few to gain from sorting
        for (std::int64_t k = 0; k < m; k += 16) {
            const auto lanes = static_cast<__mmask16>(m - k >= 16 ? 0xffff : (1u << (m - k)) - 1);
            _mm512_mask_storeu_ps(y + k, lanes, erf16_ops::erf16(_mm512_maskz_loadu_ps(lanes, x + k)));
        }
        return;
    }
    alignas(64) float value[3][stretch + 16];
    __mmask16 masks[stretch / 16][3];
    const float fill[3] = {0.5f, 1.0f, 2.0f};
    for (std::int64_t base = 0; base < m; base += stretch) {
        const int c = static_cast<int>(m - base < stretch ? m - base : stretch);
        int count[3] = {0, 0, 0};
        for (int k = 0; k < c; k += 16) {
            const auto all = static_cast<__mmask16>(c - k >= 16 ? 0xffff : (1u << (c - k)) - 1);
            const __m512 v = _mm512_maskz_loadu_ps(all, x + base + k);
            const __m512i ix = _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff));
            const auto small = static_cast<__mmask16>(erf16_ops::below(ix, erf_data::small_limit) & all);
            const auto middle = static_cast<__mmask16>(erf16_ops::below(ix, erf_data::middle_limit) & all & ~small);
            __mmask16 *const at = masks[k / 16];
            at[0] = small;
            at[1] = middle;
            at[2] = static_cast<__mmask16>(all & ~small & ~middle);
            for (int r = 0; r < 3; ++r) {
                _mm512_storeu_ps(value[r] + count[r], _mm512_maskz_compress_ps(at[r], v));
                count[r] += std::popcount(at[r]);
            }
        }
        for (int r = 0; r < 3; ++r) {
            for (int j = count[r]; j % 16 != 0; ++j) value[r][j] = fill[r];
            for (int j = 0; j < count[r]; j += 16)
                _mm512_store_ps(value[r] + j, erf16_ops::erf16(_mm512_load_ps(value[r] + j)));
        }
        int taken[3] = {0, 0, 0};
        for (int k = 0; k < c; k += 16) {
            const __mmask16 *const at = masks[k / 16];
            __m512 out = _mm512_setzero_ps();
            for (int r = 0; r < 3; ++r) {
                // reads only the values the mask takes: past them may lie
                // slots no range filled in this stretch
                out = _mm512_mask_expandloadu_ps(out, at[r], value[r] + taken[r]);
                taken[r] += std::popcount(at[r]);
            }
            const auto all = static_cast<__mmask16>(c - k >= 16 ? 0xffff : (1u << (c - k)) - 1);
            _mm512_mask_storeu_ps(y + base + k, all, out);
        }
    }
}

// exp_block_avx2's algorithm on eight lanes, operation for operation. The
// table is read as in four lanes, a 16-byte load a lane: gathers were
// slower than the loads they replace.
[[gnu::target("avx512f,avx512dq,avx2,fma")]] inline void exp_block_avx512(const double *x, double *y,
                                                                          std::int64_t m) noexcept {
    namespace e = exp_data;
    const __m512d inv_ln2_n = _mm512_set1_pd(e::inv_ln2_n);
    const __m512d shift = _mm512_set1_pd(e::shift);
    const __m512d neg_hi = _mm512_set1_pd(e::neg_ln2_hi_n);
    const __m512d neg_lo = _mm512_set1_pd(e::neg_ln2_lo_n);
    const __m512d c2 = _mm512_set1_pd(e::c2), c3 = _mm512_set1_pd(e::c3);
    const __m512d c4 = _mm512_set1_pd(e::c4), c5 = _mm512_set1_pd(e::c5);
    const __m512i exponent_mask = _mm512_set1_epi64(exp_bits::exponent_mask);
    const __m512i table_mask = _mm512_set1_epi64(exp_bits::table_mask);
    const __m512i below = _mm512_set1_epi64(exp_bits::fast_top_min);
    const __m512i above = _mm512_set1_epi64(exp_bits::fast_top_max);
    const __m512d harmless = _mm512_set1_pd(-1.0);
    const auto *tab = reinterpret_cast<const long long *>(e::table);
    auto entry = [tab](long long lane) { return _mm_load_si128(reinterpret_cast<const __m128i *>(tab + 2 * lane)); };

    std::int64_t k = 0;
    for (; k + 8 <= m; k += 8) {
        const __m512d vx_given = _mm512_loadu_pd(x + k);
        const __m512i abstop = _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(vx_given), 52), exponent_mask);
        const __mmask8 special = _mm512_cmpgt_epi64_mask(below, abstop) | _mm512_cmpgt_epi64_mask(abstop, above);
        // Lanes outside the table path are recomputed by the scalar exp
        // below, from a harmless value meanwhile. Where there are none (a
        // branch well predicted), the chain of waits starts at x itself.
        const __m512d vx = special != 0 ? _mm512_mask_blend_pd(special, vx_given, harmless) : vx_given;

        __m512d kd = _mm512_fmadd_pd(vx, inv_ln2_n, shift);
        const __m512i ki = _mm512_castpd_si512(kd);
        kd = _mm512_sub_pd(kd, shift);
        __m512d r = _mm512_fmadd_pd(kd, neg_hi, vx);
        r = _mm512_fmadd_pd(kd, neg_lo, r);
        alignas(64) long long lane[8];
        _mm512_store_si512(lane, _mm512_and_si512(ki, table_mask));
        // even lanes' entries in one vector, odd lanes' in the other
        __m512i even = _mm512_castsi128_si512(entry(lane[0]));
        even = _mm512_inserti64x2(even, entry(lane[2]), 1);
        even = _mm512_inserti64x2(even, entry(lane[4]), 2);
        even = _mm512_inserti64x2(even, entry(lane[6]), 3);
        __m512i odd = _mm512_castsi128_si512(entry(lane[1]));
        odd = _mm512_inserti64x2(odd, entry(lane[3]), 1);
        odd = _mm512_inserti64x2(odd, entry(lane[5]), 2);
        odd = _mm512_inserti64x2(odd, entry(lane[7]), 3);
        const __m512d tail = _mm512_castsi512_pd(_mm512_unpacklo_epi64(even, odd));
        const __m512i sbits =
            _mm512_add_epi64(_mm512_unpackhi_epi64(even, odd), _mm512_slli_epi64(ki, exp_bits::scale_shift));
        const __m512d c23 = _mm512_fmadd_pd(r, c3, c2);
        const __m512d tail_r = _mm512_add_pd(r, tail);
        const __m512d r2 = _mm512_mul_pd(r, r);
        const __m512d c45 = _mm512_fmadd_pd(r, c5, c4);
        __m512d tmp = _mm512_fmadd_pd(c23, r2, tail_r);
        tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), c45, tmp);
        const __m512d scale = _mm512_castsi512_pd(sbits);
        _mm512_storeu_pd(y + k, _mm512_fmadd_pd(scale, tmp, scale));

        if (special != 0)
            for (int l = 0; l < 8; ++l)
                if ((special >> l) & 1) y[k + l] = std::exp(x[k + l]);
    }
    exp_block_avx2(x + k, y + k, m - k);
}

#undef NIMBRA_AVX512

}  // namespace nimbra::vector

NIMBRA_VECTOR_WARNINGS_ON
