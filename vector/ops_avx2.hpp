// The operations of AVX2 vectors (with FMA): eight floats or four doubles,
// for the texts written over them (exp, erff, the point finders), with the
// lane types and names every set has (HACKING.md, "The operations of an
// instruction set"). Masks are vectors with all bits set in the lanes taken.
#pragma once

#include "../common/instruction_sets.hpp"

#if defined(NIMBRA_VECTOR_X86)
#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace nimbra::vector::avx2 {

// For each mask of eight lanes, the set lanes in order, then zeros: the
// permutation that packs a vector's chosen lanes to its front; and its
// inverse, which takes each set lane from the packed front.
struct lane_tables {
    alignas(32) std::int32_t pack[256][8];
    alignas(32) std::int32_t unpack[256][8];
};
inline constexpr lane_tables make_lane_tables() {
    lane_tables p{};
    for (int mask = 0; mask < 256; ++mask) {
        int at = 0;
        for (int lane = 0; lane < 8; ++lane)
            if ((mask >> lane) & 1) {
                p.pack[mask][at] = lane;
                p.unpack[mask][lane] = at++;
            }
    }
    return p;
}
inline constexpr lane_tables lane_table = make_lane_tables();

NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX2)

struct ops {
    static constexpr int f32_lanes = 8;
    static constexpr int f64_lanes = 4;
    using f32 = __m256;
    struct i32 {
        __m256i v;
    };
    // all bits set in the lanes taken
    struct mask32 {
        __m256i v;
    };
    using f64 = __m256d;
    struct i64 {
        __m256i v;
    };
    struct mask64 {
        __m256i v;
    };

    // ---- floats
    NIMBRA_ALWAYS_INLINE static f32 set_f(float v) { return _mm256_set1_ps(v); }
    NIMBRA_ALWAYS_INLINE static f32 set_f_bits(std::uint32_t b) { return _mm256_set1_ps(std::bit_cast<float>(b)); }
    NIMBRA_ALWAYS_INLINE static f32 zero_f() { return _mm256_setzero_ps(); }
    NIMBRA_ALWAYS_INLINE static f32 load(const float *p) { return _mm256_loadu_ps(p); }
    NIMBRA_ALWAYS_INLINE static void store(float *p, f32 v) { _mm256_storeu_ps(p, v); }
    NIMBRA_ALWAYS_INLINE static mask32 first(int n) {
        return {_mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))};
    }
    // the first n values, zeros in the other lanes; nothing past them is read
    NIMBRA_ALWAYS_INLINE static f32 load_first(const float *p, int n) { return _mm256_maskload_ps(p, first(n).v); }
    // the first n lanes to p (through a buffer: a masked store is slow on
    // some processors)
    NIMBRA_ALWAYS_INLINE static void store_first(float *p, f32 v, int n) {
        alignas(32) float out[8];
        _mm256_store_ps(out, v);
        for (int l = 0; l < n; ++l) p[l] = out[l];
    }
    NIMBRA_ALWAYS_INLINE static f32 add(f32 a, f32 b) { return _mm256_add_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 sub(f32 a, f32 b) { return _mm256_sub_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 mul(f32 a, f32 b) { return _mm256_mul_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 div(f32 a, f32 b) { return _mm256_div_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 floor(f32 a) { return _mm256_floor_ps(a); }
    // b in the lanes taken, a elsewhere
    NIMBRA_ALWAYS_INLINE static f32 select(mask32 m, f32 a, f32 b) {
        return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m.v));
    }
    NIMBRA_ALWAYS_INLINE static i32 as_i32(f32 a) { return {_mm256_castps_si256(a)}; }
    NIMBRA_ALWAYS_INLINE static f32 as_f32(i32 a) { return _mm256_castsi256_ps(a.v); }

    // ---- 32-bit integers
    NIMBRA_ALWAYS_INLINE static i32 set_i(std::int32_t v) { return {_mm256_set1_epi32(v)}; }
    NIMBRA_ALWAYS_INLINE static i32 add(i32 a, i32 b) { return {_mm256_add_epi32(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 bit_and(i32 a, i32 b) { return {_mm256_and_si256(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 mul_lo(i32 a, i32 b) { return {_mm256_mullo_epi32(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 shift_right_arith(i32 a, int n) {
        return {_mm256_sra_epi32(a.v, _mm_cvtsi32_si128(n))};
    }
    NIMBRA_ALWAYS_INLINE static void store(std::int32_t *p, i32 v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v.v);
    }
    NIMBRA_ALWAYS_INLINE static mask32 gt(i32 a, i32 b) { return {_mm256_cmpgt_epi32(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static mask32 lt(i32 a, i32 b) { return {_mm256_cmpgt_epi32(b.v, a.v)}; }
    NIMBRA_ALWAYS_INLINE static mask32 sign(i32 a) { return {_mm256_srai_epi32(a.v, 31)}; }
    NIMBRA_ALWAYS_INLINE static i32 select(mask32 m, i32 a, i32 b) {
        return {_mm256_or_si256(_mm256_and_si256(b.v, m.v), _mm256_andnot_si256(m.v, a.v))};
    }
    NIMBRA_ALWAYS_INLINE static i32 whole_in(mask32 m, f32 f) {
        return {_mm256_cvttps_epi32(_mm256_and_ps(f, _mm256_castsi256_ps(m.v)))};
    }

    // ---- masks
    NIMBRA_ALWAYS_INLINE static mask32 both(mask32 a, mask32 b) { return {_mm256_and_si256(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static mask32 but_not(mask32 a, mask32 b) { return {_mm256_andnot_si256(b.v, a.v)}; }
    NIMBRA_ALWAYS_INLINE static mask32 invert(mask32 a) { return {_mm256_xor_si256(a.v, _mm256_set1_epi32(-1))}; }
    NIMBRA_ALWAYS_INLINE static bool any(mask32 m) { return !_mm256_testz_si256(m.v, m.v); }
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask32 m) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m.v)));
    }
    // The lanes taken stored packed from p (eight floats written).
    NIMBRA_ALWAYS_INLINE static void compress(mask32 m, f32 v, float *p) {
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(lane_table.pack[bits(m)]));
        _mm256_storeu_ps(p, _mm256_permutevar8x32_ps(v, order));
    }
    // into with the lanes taken read in order from p; reads only as many
    // values as lanes are taken.
    NIMBRA_ALWAYS_INLINE static f32 expand(mask32 m, const float *p, f32 into) {
        const unsigned b = bits(m);
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(lane_table.unpack[b]));
        const f32 packed = _mm256_maskload_ps(p, first(std::popcount(b)).v);
        return select(m, into, _mm256_permutevar8x32_ps(packed, order));
    }

    // ---- doubles and 64-bit integers
    NIMBRA_ALWAYS_INLINE static f64 set_d(double v) { return _mm256_set1_pd(v); }
    NIMBRA_ALWAYS_INLINE static f64 set_d_bits(std::uint64_t b) { return _mm256_set1_pd(std::bit_cast<double>(b)); }
    NIMBRA_ALWAYS_INLINE static f64 load(const double *p) { return _mm256_loadu_pd(p); }
    NIMBRA_ALWAYS_INLINE static void store(double *p, f64 v) { _mm256_storeu_pd(p, v); }
    NIMBRA_ALWAYS_INLINE static f64 add(f64 a, f64 b) { return _mm256_add_pd(a, b); }
    NIMBRA_ALWAYS_INLINE static f64 sub(f64 a, f64 b) { return _mm256_sub_pd(a, b); }
    NIMBRA_ALWAYS_INLINE static f64 mul(f64 a, f64 b) { return _mm256_mul_pd(a, b); }
    // a b + c and a b - c, rounded once, as the platform's FMA routines do
    NIMBRA_ALWAYS_INLINE static f64 fma(f64 a, f64 b, f64 c) { return _mm256_fmadd_pd(a, b, c); }
    NIMBRA_ALWAYS_INLINE static f64 fms(f64 a, f64 b, f64 c) { return _mm256_fmsub_pd(a, b, c); }
    NIMBRA_ALWAYS_INLINE static f64 select(mask64 m, f64 a, f64 b) {
        return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(m.v));
    }
    NIMBRA_ALWAYS_INLINE static i64 as_i64(f64 a) { return {_mm256_castpd_si256(a)}; }
    NIMBRA_ALWAYS_INLINE static f64 as_f64(i64 a) { return _mm256_castsi256_pd(a.v); }
    NIMBRA_ALWAYS_INLINE static i64 set_l(std::int64_t v) { return {_mm256_set1_epi64x(v)}; }
    NIMBRA_ALWAYS_INLINE static i64 add(i64 a, i64 b) { return {_mm256_add_epi64(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i64 bit_and(i64 a, i64 b) { return {_mm256_and_si256(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i64 shift_left(i64 a, int n) { return {_mm256_slli_epi64(a.v, n)}; }
    NIMBRA_ALWAYS_INLINE static i64 shift_right_logical(i64 a, int n) { return {_mm256_srli_epi64(a.v, n)}; }
    NIMBRA_ALWAYS_INLINE static mask64 gt(i64 a, i64 b) { return {_mm256_cmpgt_epi64(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static mask64 either(mask64 a, mask64 b) { return {_mm256_or_si256(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static bool any(mask64 m) { return !_mm256_testz_si256(m.v, m.v); }
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask64 m) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m.v)));
    }
    // floats' lower and upper halves widened, and two halves narrowed back
    NIMBRA_ALWAYS_INLINE static f64 widen_low(f32 a) { return _mm256_cvtps_pd(_mm256_castps256_ps128(a)); }
    NIMBRA_ALWAYS_INLINE static f64 widen_high(f32 a) { return _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)); }
    NIMBRA_ALWAYS_INLINE static f32 narrow(f64 low, f64 high) {
        return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    }
};

NIMBRA_TARGET_END
}  // namespace nimbra::vector::avx2
#endif
