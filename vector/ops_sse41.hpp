// The operations of four-lane SSE4.1 vectors, for the texts written over
// them (the point finders), with the lane types and names every set has
// (HACKING.md, "The operations of an instruction set"). SSE4.1 is part of
// x86-64-v2, which every x86-64 build targets.
#pragma once

#include "../common/instruction_sets.hpp"

#if defined(NIMBRA_VECTOR_X86)
#include <smmintrin.h>

#include <cstdint>

namespace nimbra::vector::sse41 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_SSE41)

struct ops {
    static constexpr int f32_lanes = 4;
    using f32 = __m128;
    struct i32 {
        __m128i v;
    };
    // all bits set in the lanes taken
    struct mask32 {
        __m128i v;
    };

    NIMBRA_ALWAYS_INLINE static f32 set_f(float v) { return _mm_set1_ps(v); }
    NIMBRA_ALWAYS_INLINE static f32 zero_f() { return _mm_setzero_ps(); }
    NIMBRA_ALWAYS_INLINE static f32 load(const float *p) { return _mm_loadu_ps(p); }
    NIMBRA_ALWAYS_INLINE static f32 add(f32 a, f32 b) { return _mm_add_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 sub(f32 a, f32 b) { return _mm_sub_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 mul(f32 a, f32 b) { return _mm_mul_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 floor(f32 a) { return _mm_floor_ps(a); }
    NIMBRA_ALWAYS_INLINE static i32 as_i32(f32 a) { return {_mm_castps_si128(a)}; }

    NIMBRA_ALWAYS_INLINE static i32 set_i(std::int32_t v) { return {_mm_set1_epi32(v)}; }
    NIMBRA_ALWAYS_INLINE static i32 add(i32 a, i32 b) { return {_mm_add_epi32(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 bit_and(i32 a, i32 b) { return {_mm_and_si128(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 mul_lo(i32 a, i32 b) { return {_mm_mullo_epi32(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static i32 shift_right_arith(i32 a, int n) {
        return {_mm_sra_epi32(a.v, _mm_cvtsi32_si128(n))};
    }
    NIMBRA_ALWAYS_INLINE static void store(std::int32_t *p, i32 v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v.v);
    }
    NIMBRA_ALWAYS_INLINE static mask32 gt(i32 a, i32 b) { return {_mm_cmpgt_epi32(a.v, b.v)}; }
    // b in the lanes taken, a elsewhere
    NIMBRA_ALWAYS_INLINE static i32 select(mask32 m, i32 a, i32 b) { return {_mm_blendv_epi8(a.v, b.v, m.v)}; }
    // f as a whole number in the lanes taken (a floor there), 0 elsewhere
    NIMBRA_ALWAYS_INLINE static i32 whole_in(mask32 m, f32 f) {
        return {_mm_cvttps_epi32(_mm_and_ps(f, _mm_castsi128_ps(m.v)))};
    }

    NIMBRA_ALWAYS_INLINE static mask32 both(mask32 a, mask32 b) { return {_mm_and_si128(a.v, b.v)}; }
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask32 m) {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(m.v)));
    }
};

NIMBRA_TARGET_END
}  // namespace nimbra::vector::sse41
#endif
