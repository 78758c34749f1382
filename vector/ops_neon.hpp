// The operations of AArch64's Advanced SIMD (NEON) vectors: four floats or
// two doubles, for the texts written over them (the point finders, exp),
// with the lane types and names every set has (HACKING.md, "The operations
// of an instruction set"). NEON's own types are the lane types, each kind a
// type of its own (masks have all bits set in the lanes taken). NEON is part
// of every AArch64 processor: no target region is needed.
#pragma once

#include "../common/instruction_sets.hpp"

#if defined(NIMBRA_VECTOR_ARM64)
#include <arm_neon.h>

#include <cstdint>

namespace nimbra::vector::neon {

struct ops {
    static constexpr int f32_lanes = 4;
    static constexpr int f64_lanes = 2;
    using f32 = float32x4_t;
    using i32 = int32x4_t;
    using mask32 = uint32x4_t;
    using f64 = float64x2_t;
    using i64 = int64x2_t;
    using mask64 = uint64x2_t;

    // ---- floats
    NIMBRA_ALWAYS_INLINE static f32 set_f(float v) { return vdupq_n_f32(v); }
    NIMBRA_ALWAYS_INLINE static f32 zero_f() { return vdupq_n_f32(0.0f); }
    NIMBRA_ALWAYS_INLINE static f32 load(const float *p) { return vld1q_f32(p); }
    NIMBRA_ALWAYS_INLINE static f32 add(f32 a, f32 b) { return vaddq_f32(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 sub(f32 a, f32 b) { return vsubq_f32(a, b); }
    NIMBRA_ALWAYS_INLINE static f32 mul(f32 a, f32 b) { return vmulq_f32(a, b); }
    // toward minus infinity, as std::floor (FRINTM raises only invalid, on a
    // signalling NaN, as floor does)
    NIMBRA_ALWAYS_INLINE static f32 floor(f32 a) { return vrndmq_f32(a); }
    NIMBRA_ALWAYS_INLINE static i32 as_i32(f32 a) { return vreinterpretq_s32_f32(a); }

    // ---- 32-bit integers
    NIMBRA_ALWAYS_INLINE static i32 set_i(std::int32_t v) { return vdupq_n_s32(v); }
    NIMBRA_ALWAYS_INLINE static i32 add(i32 a, i32 b) { return vaddq_s32(a, b); }
    NIMBRA_ALWAYS_INLINE static i32 bit_and(i32 a, i32 b) { return vandq_s32(a, b); }
    NIMBRA_ALWAYS_INLINE static i32 mul_lo(i32 a, i32 b) { return vmulq_s32(a, b); }
    // arithmetic, by a count known only at run time: a shift left by -n
    NIMBRA_ALWAYS_INLINE static i32 shift_right_arith(i32 a, int n) { return vshlq_s32(a, vdupq_n_s32(-n)); }
    NIMBRA_ALWAYS_INLINE static void store(std::int32_t *p, i32 v) { vst1q_s32(p, v); }
    NIMBRA_ALWAYS_INLINE static mask32 gt(i32 a, i32 b) { return vcgtq_s32(a, b); }
    // b in the lanes taken, a elsewhere
    NIMBRA_ALWAYS_INLINE static i32 select(mask32 m, i32 a, i32 b) { return vbslq_s32(m, b, a); }
    // f as a whole number in the lanes taken (a floor there), 0 elsewhere:
    // the other lanes are +0 before the conversion, which then raises nothing
    NIMBRA_ALWAYS_INLINE static i32 whole_in(mask32 m, f32 f) {
        return vcvtq_s32_f32(vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(f), m)));
    }

    // ---- masks
    NIMBRA_ALWAYS_INLINE static mask32 both(mask32 a, mask32 b) { return vandq_u32(a, b); }
    // bit k for lane k taken
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask32 m) {
        const uint32x4_t weights = {1, 2, 4, 8};
        return vaddvq_u32(vandq_u32(m, weights));
    }

    // ---- doubles and 64-bit integers
    NIMBRA_ALWAYS_INLINE static f64 set_d(double v) { return vdupq_n_f64(v); }
    NIMBRA_ALWAYS_INLINE static f64 load(const double *p) { return vld1q_f64(p); }
    NIMBRA_ALWAYS_INLINE static void store(double *p, f64 v) { vst1q_f64(p, v); }
    NIMBRA_ALWAYS_INLINE static f64 add(f64 a, f64 b) { return vaddq_f64(a, b); }
    NIMBRA_ALWAYS_INLINE static f64 sub(f64 a, f64 b) { return vsubq_f64(a, b); }
    NIMBRA_ALWAYS_INLINE static f64 mul(f64 a, f64 b) { return vmulq_f64(a, b); }
    // a b + c, rounded once, as the platform's exp does
    NIMBRA_ALWAYS_INLINE static f64 fma(f64 a, f64 b, f64 c) { return vfmaq_f64(c, a, b); }
    NIMBRA_ALWAYS_INLINE static f64 select(mask64 m, f64 a, f64 b) { return vbslq_f64(m, b, a); }
    NIMBRA_ALWAYS_INLINE static i64 as_i64(f64 a) { return vreinterpretq_s64_f64(a); }
    NIMBRA_ALWAYS_INLINE static f64 as_f64(i64 a) { return vreinterpretq_f64_s64(a); }
    NIMBRA_ALWAYS_INLINE static i64 set_l(std::int64_t v) { return vdupq_n_s64(v); }
    NIMBRA_ALWAYS_INLINE static i64 add(i64 a, i64 b) { return vaddq_s64(a, b); }
    NIMBRA_ALWAYS_INLINE static i64 bit_and(i64 a, i64 b) { return vandq_s64(a, b); }
    NIMBRA_ALWAYS_INLINE static i64 shift_left(i64 a, int n) { return vshlq_s64(a, vdupq_n_s64(n)); }
    // logical
    NIMBRA_ALWAYS_INLINE static i64 shift_right_logical(i64 a, int n) {
        return vreinterpretq_s64_u64(vshlq_u64(vreinterpretq_u64_s64(a), vdupq_n_s64(-n)));
    }
    NIMBRA_ALWAYS_INLINE static mask64 gt(i64 a, i64 b) { return vcgtq_s64(a, b); }
    NIMBRA_ALWAYS_INLINE static mask64 either(mask64 a, mask64 b) { return vorrq_u64(a, b); }
    NIMBRA_ALWAYS_INLINE static bool any(mask64 m) { return (vgetq_lane_u64(m, 0) | vgetq_lane_u64(m, 1)) != 0; }
    NIMBRA_ALWAYS_INLINE static unsigned bits(mask64 m) {
        return static_cast<unsigned>((vgetq_lane_u64(m, 0) & 1) | (vgetq_lane_u64(m, 1) & 2));
    }
};

}  // namespace nimbra::vector::neon
#endif
