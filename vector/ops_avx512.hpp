// The operations of AVX-512 vectors (F and DQ, with AVX2 and FMA): sixteen
// floats or eight doubles, for the texts written over them (exp, erff, the
// point finders), with the lane types and names every set has (HACKING.md,
// "The operations of an instruction set"); and the masked arithmetic of the
// kernels' own AVX-512 code. Masks are the mask registers.
#pragma once

#include "../common/instruction_sets.hpp"

#if defined(NIMBRA_VECTOR_X86)
#include <immintrin.h>

#include <bit>
#include <cstdint>

NIMBRA_VECTOR_WARNINGS_OFF

namespace nimbra::vector::avx512 {
// The always-inline functions below can be inlined only into callers compiled for a target holding
// these sets, so maths.hpp includes the texts inside a region of the same target.
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX512)

struct ops {
    // maths.hpp hands this on as the width of erf_block, to which callers may round their counts
    // up.
    static constexpr int f32_lanes = 16;
    static constexpr int f64_lanes = 8;
    using f32 = __m512;
    // Wrapped because i32 and i64 are both __m512i underneath: distinct types let overloads such
    // as add and select pick 32-bit or 64-bit lanes.
    struct i32 {
        __m512i v;
    };
    // One bit a lane, lane l at bit l, where the AVX2 set spends a whole vector lane.
    struct mask32 {
        __mmask16 v;
    };
    using f64 = __m512d;
    struct i64 {
        __m512i v;
    };
    struct mask64 {
        __mmask8 v;
    };

    // ---- floats
    NIMBRA_ALWAYS_INLINE static f32 set_f(float v) { return _mm512_set1_ps(v); }
    NIMBRA_ALWAYS_INLINE static f32 set_f_bits(std::uint32_t b) { return _mm512_set1_ps(std::bit_cast<float>(b)); }
    NIMBRA_ALWAYS_INLINE static f32 zero_f() { return _mm512_setzero_ps(); }
    NIMBRA_ALWAYS_INLINE static f32 load(const float *p) { return _mm512_loadu_ps(p); }
    NIMBRA_ALWAYS_INLINE static void store(float *p, f32 v) { _mm512_storeu_ps(p, v); }
    // Needs n from 0 to 16. n = 5 gives 32 - 1 = 0x1f, lanes 0 to 4; n = 16 gives 0xffff, which
    // works because the shift is done in 32 bits before the cast.
    NIMBRA_ALWAYS_INLINE static mask32 first(int n) { return {static_cast<__mmask16>((1u << n) - 1u)}; }
    // Masked-out lanes become zero and their memory is not accessed, so p may end right after n
    // values.
    NIMBRA_ALWAYS_INLINE static f32 load_first(const float *p, int n) { return _mm512_maskz_loadu_ps(first(n).v, p); }
    // Memory past the first n floats is left as it was.
    NIMBRA_ALWAYS_INLINE static void store_first(float *p, f32 v, int n) { _mm512_mask_storeu_ps(p, first(n).v, v); }
    NIMBRA_ALWAYS_INLINE static f32 add(f32 a, f32 b) { return _mm512_add_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 sub(f32 a, f32 b) { return _mm512_sub_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 mul(f32 a, f32 b) { return _mm512_mul_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 div(f32 a, f32 b) { return _mm512_div_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 floor(f32 a) { return _mm512_floor_ps(a); }
    // b goes where the bit is set, a elsewhere: the reverse of the order in m ? a : b.
    NIMBRA_ALWAYS_INLINE static f32 select(mask32 m, f32 a, f32 b) { return _mm512_mask_blend_ps(m.v, a, b); }
    // Reinterprets the bits without converting: 1.0f becomes 0x3f800000. whole_in is the one that
    // converts values.
    NIMBRA_ALWAYS_INLINE static i32 as_i32(f32 a) { return {_mm512_castps_si512(a)}; }
    NIMBRA_ALWAYS_INLINE static f32 as_f32(i32 a) { return _mm512_castsi512_ps(a.v); }

    // ---- 32-bit integers
    NIMBRA_ALWAYS_INLINE static i32 set_i(std::int32_t v) { return {_mm512_set1_epi32(v)}; }
    NIMBRA_ALWAYS_INLINE static i32 add(i32 a, i32 b) { return {_mm512_add_epi32(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 bit_and(i32 a, i32 b) { return {_mm512_and_si512(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 mul_lo(i32 a, i32 b) { return {_mm512_mullo_epi32(a.v, b.v)}; }
    // The count travels in a vector register, so n need not be a compile-time constant. Sign bits
    // are shifted in, so -5 shifted by 1 gives -3, rounding down.
    NIMBRA_ALWAYS_INLINE static i32 shift_right_arith(i32 a, int n) {
        return {_mm512_sra_epi32(a.v, _mm_cvtsi32_si128(n))};
    }
    NIMBRA_ALWAYS_INLINE static void store(std::int32_t *p, i32 v) { _mm512_storeu_si512(p, v.v); }
    NIMBRA_ALWAYS_INLINE static mask32 gt(i32 a, i32 b) { return {_mm512_cmpgt_epi32_mask(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static mask32 lt(i32 a, i32 b) { return {_mm512_cmplt_epi32_mask(a.v, b.v)}; }
    // Copies each lane's top bit, so the bits of a float -0.0 count as negative too.
    NIMBRA_ALWAYS_INLINE static mask32 sign(i32 a) { return {_mm512_movepi32_mask(a.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 select(mask32 m, i32 a, i32 b) { return {_mm512_mask_mov_epi32(a.v, m.v, b.v)}; }
    // lanes outside the mask are never converted
    NIMBRA_ALWAYS_INLINE static i32 whole_in(mask32 m, f32 f) { return {_mm512_maskz_cvttps_epi32(m.v, f)}; }

    // ---- masks
    NIMBRA_ALWAYS_INLINE static mask32 both(mask32 a, mask32 b) { return {static_cast<__mmask16>(a.v & b.v)}; }
    NIMBRA_ALWAYS_INLINE static mask32 but_not(mask32 a, mask32 b) { return {static_cast<__mmask16>(a.v & ~b.v)}; }
    // ~ works on the mask promoted to int, and the cast drops the extra high bits: 0x00ff becomes
    // 0xff00.
    NIMBRA_ALWAYS_INLINE static mask32 invert(mask32 a) { return {static_cast<__mmask16>(~a.v)}; }
    NIMBRA_ALWAYS_INLINE static bool any(mask32 m) { return m.v != 0; }
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask32 m) { return m.v; }
    // Writes sixteen floats however few lanes are taken, so p needs room for them all. Mask 0b1010
    // stores v's lanes 1 and 3, then fourteen zeros; the AVX2 set leaves copies of lane 0 there
    // instead, so callers can't rely on what follows the packed values.
    NIMBRA_ALWAYS_INLINE static void compress(mask32 m, f32 v, float *p) {
        _mm512_storeu_ps(p, _mm512_maskz_compress_ps(m.v, v));
    }
    // Reads one float per set bit: mask 0b1010 puts p[0] in lane 1 and p[1] in lane 3, and the
    // other lanes keep into.
    NIMBRA_ALWAYS_INLINE static f32 expand(mask32 m, const float *p, f32 into) {
        return _mm512_mask_expandloadu_ps(into, m.v, p);
    }

    // ---- doubles and 64-bit integers
    NIMBRA_ALWAYS_INLINE static f64 set_d(double v) { return _mm512_set1_pd(v); }
    NIMBRA_ALWAYS_INLINE static f64 set_d_bits(std::uint64_t b) { return _mm512_set1_pd(std::bit_cast<double>(b)); }
    NIMBRA_ALWAYS_INLINE static f64 load(const double *p) { return _mm512_loadu_pd(p); }
    NIMBRA_ALWAYS_INLINE static void store(double *p, f64 v) { _mm512_storeu_pd(p, v); }
    NIMBRA_ALWAYS_INLINE static f64 add(f64 a, f64 b) { return _mm512_add_pd(a, b); }
    NIMBRA_ALWAYS_INLINE static f64 sub(f64 a, f64 b) { return _mm512_sub_pd(a, b); }
    NIMBRA_ALWAYS_INLINE static f64 mul(f64 a, f64 b) { return _mm512_mul_pd(a, b); }
    // Rounded once. Splitting it into mul and add would round twice and could change the bits that
    // exp_text must share with the scalar exp.
    NIMBRA_ALWAYS_INLINE static f64 fma(f64 a, f64 b, f64 c) { return _mm512_fmadd_pd(a, b, c); }
    NIMBRA_ALWAYS_INLINE static f64 fms(f64 a, f64 b, f64 c) { return _mm512_fmsub_pd(a, b, c); }
    NIMBRA_ALWAYS_INLINE static f64 select(mask64 m, f64 a, f64 b) { return _mm512_mask_blend_pd(m.v, a, b); }
    NIMBRA_ALWAYS_INLINE static i64 as_i64(f64 a) { return {_mm512_castpd_si512(a)}; }
    NIMBRA_ALWAYS_INLINE static f64 as_f64(i64 a) { return _mm512_castsi512_pd(a.v); }
    NIMBRA_ALWAYS_INLINE static i64 set_l(std::int64_t v) { return {_mm512_set1_epi64(v)}; }
    NIMBRA_ALWAYS_INLINE static i64 add(i64 a, i64 b) { return {_mm512_add_epi64(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i64 bit_and(i64 a, i64 b) { return {_mm512_and_si512(a.v, b.v)}; }
    // exp_text shifts k by 45 with this, so that k = 128 adds exactly 1 to the exponent field at
    // bit 52.
    NIMBRA_ALWAYS_INLINE static i64 shift_left(i64 a, int n) {
        return {_mm512_slli_epi64(a.v, static_cast<unsigned>(n))};
    }
    // Zeros come in from the top: -1.0 shifted by 52 leaves 0xbff, sign bit included, which is why
    // exp_text then masks with 0x7ff.
    NIMBRA_ALWAYS_INLINE static i64 shift_right_logical(i64 a, int n) {
        return {_mm512_srli_epi64(a.v, static_cast<unsigned>(n))};
    }
    NIMBRA_ALWAYS_INLINE static mask64 gt(i64 a, i64 b) { return {_mm512_cmpgt_epi64_mask(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static mask64 either(mask64 a, mask64 b) { return {static_cast<__mmask8>(a.v | b.v)}; }
    NIMBRA_ALWAYS_INLINE static bool any(mask64 m) { return m.v != 0; }
    // special_lanes walks these bits from the lowest: 0b00100100 recomputes lanes 2 and 5.
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask64 m) { return m.v; }
    NIMBRA_ALWAYS_INLINE static f64 widen_low(f32 a) { return _mm512_cvtps_pd(_mm512_castps512_ps256(a)); }
    NIMBRA_ALWAYS_INLINE static f64 widen_high(f32 a) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 1)); }
    // Each double is rounded to float; low fills lanes 0 to 7 and high lanes 8 to 15. The cast
    // leaves the upper half undefined until the insert overwrites it.
    NIMBRA_ALWAYS_INLINE static f32 narrow(f64 low, f64 high) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(low)), _mm512_cvtpd_ps(high), 1);
    }
};

// Masked arithmetic that raises no floating-point flag in the lanes it
// masks out, with any compiler: where the compiler computes those lanes
// (NIMBRA_MASKED_LANES_COMPUTED), both operands are zero there first, and
// 0 + 0, 0 - 0 and 0 * 0 raise nothing.
namespace masked {
// Where the macro is off, v passes through unchanged, so the callers below still need their own
// maskz operation to zero the result.
NIMBRA_ALWAYS_INLINE inline __m512 only(__mmask16 m, __m512 v) {
#if NIMBRA_MASKED_LANES_COMPUTED
    return _mm512_maskz_mov_ps(m, v);
#else
    (void)m;
    return v;
#endif
}
// With lane 1 masked out and holding inf + -inf, the sum would raise invalid; zeroed first, it is
// 0 + 0.
NIMBRA_ALWAYS_INLINE inline __m512 add(__mmask16 m, __m512 a, __m512 b) {
    return _mm512_maskz_add_ps(m, only(m, a), only(m, b));
}
NIMBRA_ALWAYS_INLINE inline __m512 sub(__mmask16 m, __m512 a, __m512 b) {
    return _mm512_maskz_sub_ps(m, only(m, a), only(m, b));
}
// Zeroing keeps a masked-out 1e30f * 1e30f from raising overflow. The same trick would not carry
// over to division, as 0 / 0 raises invalid.
NIMBRA_ALWAYS_INLINE inline __m512 mul(__mmask16 m, __m512 a, __m512 b) {
    return _mm512_maskz_mul_ps(m, only(m, a), only(m, b));
}
}  // namespace masked

NIMBRA_TARGET_END
}  // namespace nimbra::vector::avx512

NIMBRA_VECTOR_WARNINGS_ON
#endif
