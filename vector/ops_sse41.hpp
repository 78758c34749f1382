// The operations of four-lane SSE4.1 vectors, for the texts written over
// them (the point finders). SSE4.1 is part of x86-64-v2, which every x86-64
// build targets.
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
    using i32 = __m128i;
    using mask32 = __m128i;  // all bits set in the lanes taken

    NIMBRA_ALWAYS_INLINE static f32 set(float v) { return _mm_set1_ps(v); }
    NIMBRA_ALWAYS_INLINE static f32 zero() { return _mm_setzero_ps(); }
    NIMBRA_ALWAYS_INLINE static f32 load(const float *p) { return _mm_loadu_ps(p); }
    NIMBRA_ALWAYS_INLINE static f32 add(f32 a, f32 b) { return _mm_add_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 sub(f32 a, f32 b) { return _mm_sub_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 mul(f32 a, f32 b) { return _mm_mul_ps(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 floor(f32 a) { return _mm_floor_ps(a); }
    NIMBRA_ALWAYS_INLINE static i32 as_i32(f32 a) { return _mm_castps_si128(a); }

    NIMBRA_ALWAYS_INLINE static i32 set_i(std::int32_t v) { return _mm_set1_epi32(v); }
    NIMBRA_ALWAYS_INLINE static i32 add_i(i32 a, i32 b) { return _mm_add_epi32(a, b); }
    NIMBRA_ALWAYS_INLINE static i32 and_i(i32 a, i32 b) { return _mm_and_si128(a, b); }
    NIMBRA_ALWAYS_INLINE static i32 mul_lo(i32 a, i32 b) { return _mm_mullo_epi32(a, b); }
    NIMBRA_ALWAYS_INLINE static i32 shift_right(i32 a, int n) { return _mm_sra_epi32(a, _mm_cvtsi32_si128(n)); }
    NIMBRA_ALWAYS_INLINE static void store_i(std::int32_t *p, i32 v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }
    NIMBRA_ALWAYS_INLINE static mask32 gt(i32 a, i32 b) { return _mm_cmpgt_epi32(a, b); }
    // b in the lanes taken, a elsewhere
    NIMBRA_ALWAYS_INLINE static i32 select_i(mask32 m, i32 a, i32 b) { return _mm_blendv_epi8(a, b, m); }
    // f as a whole number in the lanes taken (a floor there), 0 elsewhere
    NIMBRA_ALWAYS_INLINE static i32 whole_in(mask32 m, f32 f) {
        return _mm_cvttps_epi32(_mm_and_ps(f, _mm_castsi128_ps(m)));
    }

    NIMBRA_ALWAYS_INLINE static mask32 both(mask32 a, mask32 b) { return _mm_and_si128(a, b); }
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask32 m) {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(m)));
    }
};

NIMBRA_TARGET_END
}  // namespace nimbra::vector::sse41
#endif
