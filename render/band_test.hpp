// Which of a group of localizations reach a band of rows of the Gaussian
// pass: in portable code all of them, for the pass to test one by one, or
// with AVX-512 (F, DQ) sixteen at a time, or NEON four at a time, by
// place_window's test of the band,
// lane for lane, the same operations in the same precision, chosen at import
// (band_tests). Every AVX-512 operation is masked to the lanes whose scalar
// counterpart forms it (a width only where the position is near the image,
// the product with roiks only where the width passes 0.01, a conversion only
// where it fits), so no lane raises a flag that the scalar code would not.
#pragma once

#include <cstdint>

#include "../common/platform.hpp"
#include "../vector/ops_avx512.hpp"
#include "../vector/ops_neon.hpp"
#include "../vector/table.hpp"

namespace nimbra::render {

// Localizations as the band's pass reads them, and the band's rows
// [row0, row1). The test gives bit k for localization start + k when its own
// pixel row or its window's rows reach the band, by the pass's own
// arithmetic: (y - y0) * inv_pixelsize floored to a row, its window's
// half-height from inv_pixelsize * sigma_y, roiks and max_halfwidth.
struct band_test_args {
    const float *x, *y, *sigma_y;  // sigma_y of localization i at i * sigma_stride
    std::int64_t sigma_stride;     // 0 or 1
    float x0, y0, inv_pixelsize, roiks;
    std::int32_t max_halfwidth, row0, row1;
};

// m localizations from start, 1 <= m <= 16.
using band_test_fn = std::uint32_t (*)(const band_test_args &, std::int64_t start, int m) noexcept;

// Every one of them: place_window tests each.
inline std::uint32_t band_test_all(const band_test_args &, std::int64_t, int m) noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{1} << m) - 1);
}

}  // namespace nimbra::render

#if defined(NIMBRA_VECTOR_X86)
NIMBRA_VECTOR_WARNINGS_OFF
namespace nimbra::render::avx512 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX512)
namespace masked = nimbra::vector::avx512::masked;

namespace band16 {

// floor((p - origin) * inv) in the lanes, as to_grid and std::floor
NIMBRA_ALWAYS_INLINE inline __m512 floor_on_grid(__mmask16 taken, const float *p, float origin, float inv) {
    const __m512 d = masked::sub(taken, _mm512_maskz_loadu_ps(taken, p), _mm512_set1_ps(origin));
    return _mm512_maskz_roundscale_ps(taken, masked::mul(taken, d, _mm512_set1_ps(inv)),
                                      _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// The window half-heights of half_width, 0 outside `near`
NIMBRA_ALWAYS_INLINE inline __m512i half_height(__mmask16 near, __m512 s, float roiks, std::int32_t max_halfwidth) {
    const __mmask16 wide = _mm512_mask_cmp_ps_mask(near, s, _mm512_set1_ps(0.01f), _CMP_GT_OQ);
    const __m512 t = masked::add(wide, masked::mul(wide, s, _mm512_set1_ps(roiks)), _mm512_set1_ps(1.0f));
    const __mmask16 fits = _mm512_mask_cmp_ps_mask(wide, t, _mm512_set1_ps(-0x1p31f), _CMP_GE_OQ) &
                           _mm512_mask_cmp_ps_mask(wide, t, _mm512_set1_ps(0x1p31f), _CMP_LT_OQ);
    __m512i h = _mm512_maskz_cvttps_epi32(fits, t);
    h = _mm512_mask_mov_epi32(h, static_cast<__mmask16>(wide & ~fits), _mm512_set1_epi32(-1));
    h = _mm512_min_epi32(_mm512_set1_epi32(max_halfwidth), _mm512_max_epi32(_mm512_setzero_si512(), h));
    return _mm512_maskz_mov_epi32(wide, h);
}

// row + reach >= row0 and row - reach < row1, in double, eight lanes from
// the 8-float and 8-int halves given
NIMBRA_ALWAYS_INLINE inline __mmask8 reaches(__m256 row, __m256i reach, double row0, double row1) {
    const __m512d r = _mm512_cvtps_pd(row), h = _mm512_cvtepi32_pd(reach);
    return _mm512_cmp_pd_mask(_mm512_add_pd(r, h), _mm512_set1_pd(row0), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(_mm512_sub_pd(r, h), _mm512_set1_pd(row1), _CMP_LT_OQ);
}

}  // namespace band16

// The lanes of localizations [start, start + m) that place_window keeps for
// the band: near the image (finite, within 2^62 pixels, quiet compares) and
// with their own row or a window row in [row0, row1). The sums of a row and
// a reach are exact in double below 2^53, and beyond it too far from the
// band for a rounding to change a compare.
inline std::uint32_t band_test_avx512(const band_test_args &a, std::int64_t start, int m) noexcept {
    const __mmask16 taken = nimbra::vector::avx512::ops::first(m).v;
    const __m512 flx = band16::floor_on_grid(taken, a.x + start, a.x0, a.inv_pixelsize);
    const __m512 fly = band16::floor_on_grid(taken, a.y + start, a.y0, a.inv_pixelsize);
    const __m512 far = _mm512_set1_ps(0x1p62f);
    const __mmask16 near = _mm512_mask_cmp_ps_mask(taken, _mm512_abs_ps(flx), far, _CMP_LE_OQ) &
                           _mm512_mask_cmp_ps_mask(taken, _mm512_abs_ps(fly), far, _CMP_LE_OQ);
    const __m512 sigma = a.sigma_stride != 0 ? _mm512_maskz_loadu_ps(near, a.sigma_y + start)
                                             : _mm512_maskz_mov_ps(near, _mm512_set1_ps(a.sigma_y[0]));
    const __m512 s = masked::mul(near, _mm512_set1_ps(a.inv_pixelsize), sigma);
    // a negative cap gives a negative half-height, which reaches as 0
    const __m512i reach =
        _mm512_max_epi32(band16::half_height(near, s, a.roiks, a.max_halfwidth), _mm512_setzero_si512());
    const __m512 row = _mm512_maskz_mov_ps(near, fly);
    const __mmask8 low = band16::reaches(_mm512_castps512_ps256(row), _mm512_castsi512_si256(reach), a.row0, a.row1);
    const __mmask8 high =
        band16::reaches(_mm512_extractf32x8_ps(row, 1), _mm512_extracti32x8_epi32(reach, 1), a.row0, a.row1);
    return near & (static_cast<std::uint32_t>(low) | static_cast<std::uint32_t>(high) << 8);
}

NIMBRA_TARGET_END
}  // namespace nimbra::render::avx512
NIMBRA_VECTOR_WARNINGS_ON
#endif

#if defined(NIMBRA_VECTOR_ARM64)
namespace nimbra::render::neon {

namespace band4 {

// Whether |v| <= 2^62, on the bits: NaN and infinities lie above, and no
// float compare meets a NaN (NEON's ordered compares raise invalid on any).
NIMBRA_ALWAYS_INLINE inline uint32x4_t near_zero(float32x4_t v) {
    return vcleq_u32(vandq_u32(vreinterpretq_u32_f32(v), vdupq_n_u32(0x7fffffffu)), vdupq_n_u32(0x5e800000u));
}

// v in the lanes taken, 0 elsewhere
NIMBRA_ALWAYS_INLINE inline float32x4_t only(uint32x4_t m, float32x4_t v) {
    return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(v), m));
}

// v in the lanes taken, 1 elsewhere: a factor whose product with any value
// (an infinite pixel scale, an infinite roiks) raises nothing, where 0 times
// infinity would raise invalid.
NIMBRA_ALWAYS_INLINE inline float32x4_t ones_outside(uint32x4_t m, float32x4_t v) {
    return vbslq_f32(m, v, vdupq_n_f32(1.0f));
}

// The window half-heights of half_width for widths s, 0 outside `near`:
// each operation meets in the lanes where the scalar code does not form it
// only values that raise nothing (a NaN width fails the first test, by a
// quiet compare).
NIMBRA_ALWAYS_INLINE inline int32x4_t half_height(uint32x4_t near, float32x4_t s, float roiks,
                                                  std::int32_t max_halfwidth) {
    const uint32x4_t ordered = vandq_u32(near, vceqq_f32(s, s));
    const uint32x4_t wide = vandq_u32(ordered, vcgtq_f32(only(ordered, s), vdupq_n_f32(0.01f)));
    const float32x4_t t =
        only(wide, vaddq_f32(vmulq_f32(ones_outside(wide, s), vdupq_n_f32(roiks)), vdupq_n_f32(1.0f)));
    const uint32x4_t t_ordered = vceqq_f32(t, t);
    const float32x4_t tt = only(t_ordered, t);
    const uint32x4_t fits = vandq_u32(vandq_u32(wide, t_ordered), vandq_u32(vcgeq_f32(tt, vdupq_n_f32(-0x1p31f)),
                                                                            vcltq_f32(tt, vdupq_n_f32(0x1p31f))));
    int32x4_t h = vcvtq_s32_f32(only(fits, tt));
    h = vbslq_s32(vbicq_u32(wide, fits), vdupq_n_s32(-1), h);
    h = vminq_s32(vdupq_n_s32(max_halfwidth), vmaxq_s32(vdupq_n_s32(0), h));
    return vreinterpretq_s32_u32(vandq_u32(vreinterpretq_u32_s32(h), wide));
}

// row + reach >= row0 and row - reach < row1, in double, two lanes at a time
NIMBRA_ALWAYS_INLINE inline uint64x2_t reaches(float64x2_t r, float64x2_t h, double row0, double row1) {
    return vandq_u64(vcgeq_f64(vaddq_f64(r, h), vdupq_n_f64(row0)), vcltq_f64(vsubq_f64(r, h), vdupq_n_f64(row1)));
}

// Localizations [start, start + n), 1 <= n <= 4, by place_window's test of
// the band, as band_test_avx512 sixteen at a time: the lanes past n are
// copies of the first, which the result leaves out.
NIMBRA_ALWAYS_INLINE inline std::uint32_t four(const band_test_args &a, std::int64_t start, int n) {
    alignas(16) float x[4], y[4], sy[4];
    for (int l = 0; l < 4; ++l) {
        const std::int64_t i = start + (l < n ? l : 0);
        x[l] = a.x[i];
        y[l] = a.y[i];
        sy[l] = a.sigma_y[i * a.sigma_stride];
    }
    const float32x4_t inv = vdupq_n_f32(a.inv_pixelsize);
    const float32x4_t flx = vrndmq_f32(vmulq_f32(vsubq_f32(vld1q_f32(x), vdupq_n_f32(a.x0)), inv));
    const float32x4_t fly = vrndmq_f32(vmulq_f32(vsubq_f32(vld1q_f32(y), vdupq_n_f32(a.y0)), inv));
    const uint32x4_t near = vandq_u32(near_zero(flx), near_zero(fly));
    const float32x4_t s = only(near, vmulq_f32(inv, ones_outside(near, vld1q_f32(sy))));
    // a negative cap gives a negative half-height, which reaches as 0
    const int32x4_t reach = vmaxq_s32(half_height(near, s, a.roiks, a.max_halfwidth), vdupq_n_s32(0));
    const float32x4_t row = only(near, fly);
    const int64x2_t reach_low = vmovl_s32(vget_low_s32(reach)), reach_high = vmovl_high_s32(reach);
    const uint64x2_t low = reaches(vcvt_f64_f32(vget_low_f32(row)), vcvtq_f64_s64(reach_low), a.row0, a.row1);
    const uint64x2_t high = reaches(vcvt_high_f64_f32(row), vcvtq_f64_s64(reach_high), a.row0, a.row1);
    const uint32x4_t kept = vandq_u32(near, vcombine_u32(vmovn_u64(low), vmovn_u64(high)));
    return nimbra::vector::neon::ops::bits(kept) & ((1u << n) - 1u);
}

}  // namespace band4

// The lanes of localizations [start, start + m) that place_window keeps for
// the band (band_test_avx512 says how), four at a time.
inline std::uint32_t band_test_neon(const band_test_args &a, std::int64_t start, int m) noexcept {
    std::uint32_t kept = 0;
    for (int k = 0; k < m; k += 4) kept |= band4::four(a, start + k, m - k < 4 ? m - k : 4) << k;
    return kept;
}

}  // namespace nimbra::render::neon
#endif

namespace nimbra::render {

inline constinit nimbra::vector::block_table band_tests{
    "band_test",
    std::array{
#if defined(NIMBRA_VECTOR_X86)
        nimbra::vector::candidate_entry<band_test_fn>{nimbra::vector::candidate::avx512, avx512::band_test_avx512},
#endif
#if defined(NIMBRA_VECTOR_ARM64)
        nimbra::vector::candidate_entry<band_test_fn>{nimbra::vector::candidate::neon, neon::band_test_neon},
#endif
        nimbra::vector::candidate_entry<band_test_fn>{nimbra::vector::candidate::scalar, band_test_all},
    }};

}  // namespace nimbra::render
