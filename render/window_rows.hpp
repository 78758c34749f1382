// A Gaussian window's rows added into the image (and the colour image) from
// the erf of its pixel edges, for the windows whose edges all took their
// group's erf: in portable code, sixteen pixels at a time with AVX-512 or
// four with NEON, chosen at import (window_row_adders). Each pixel gets the same
// single-precision products of its row's weight, its column's kernel value
// (and its colour), and the same additions, in every candidate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "../common/platform.hpp"
#include "../vector/ops_avx512.hpp"
#include "../vector/ops_neon.hpp"
#include "../vector/table.hpp"

namespace nimbra::render {

// Row r (rows `stride` pixels apart from `image`) gains wr * k[j] for j <
// width, k[j] = (x_erf[j + 1] - x_erf[j]) / 2, wr = weight * (y_erf[r + 1] -
// y_erf[r]) / 2 (weight when y_erf is null); with a colour image (color not
// null) each pixel's three colour entries gain that value times rgb[0 .. 2].
struct window_rows_args {
    float *image;
    float *color;
    const float *rgb;
    const float *x_erf;
    const float *y_erf;
    std::int64_t stride, rows, width;
    float weight;
};

// The portable rows: the kernel values of up to 64 columns formed once, then
// added into every row. Rows are visited column stretch by column stretch,
// which leaves each pixel's single addition unchanged.
template <bool Color>
inline void window_rows_portable(const window_rows_args &w) noexcept {
    constexpr std::int64_t stretch = 64;
    float k[stretch];
    for (std::int64_t j0 = 0; j0 < w.width; j0 += stretch) {
        const std::int64_t n = std::min(stretch, w.width - j0);
        for (std::int64_t j = 0; j < n; ++j) k[j] = (w.x_erf[j0 + j + 1] - w.x_erf[j0 + j]) * 0.5f;
        for (std::int64_t r = 0; r < w.rows; ++r) {
            const float wr = w.y_erf != nullptr ? w.weight * ((w.y_erf[r + 1] - w.y_erf[r]) * 0.5f) : w.weight;
            const std::int64_t at = r * w.stride + j0;
            for (std::int64_t j = 0; j < n; ++j) {
                const float v = wr * k[j];
                w.image[at + j] += v;
                if constexpr (Color) {
                    float *c = w.color + 3 * (at + j);
                    c[0] += v * w.rgb[0];
                    c[1] += v * w.rgb[1];
                    c[2] += v * w.rgb[2];
                }
            }
        }
    }
}

}  // namespace nimbra::render

#if defined(NIMBRA_VECTOR_X86)
NIMBRA_VECTOR_WARNINGS_OFF
namespace nimbra::render::avx512 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX512)
namespace masked = nimbra::vector::avx512::masked;

namespace rows16 {

// The lanes below m.
NIMBRA_ALWAYS_INLINE inline __mmask16 first(std::int64_t m) noexcept {
    return nimbra::vector::avx512::ops::first(static_cast<int>(m)).v;
}

// The sixteen lanes of a run of m <= 16 floats from `out`, placed within the
// cache lines that the run occupies: from the first float's line, or ending
// at the last one. A masked-out lane still brings its line in, and lanes
// starting at the first pixel reached a line of their own for most windows.
struct placed_run {
    float *base;
    __mmask16 taken;
};

NIMBRA_ALWAYS_INLINE inline placed_run place(float *out, std::int64_t m) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t line = at & ~std::uintptr_t{63};
    const std::uintptr_t stop = at + 4 * static_cast<std::uintptr_t>(m);
    const std::uintptr_t base = line + 64 >= stop ? line : stop - 64;
    return {out - (at - base) / 4, static_cast<__mmask16>(first(m) << ((at - base) / 4))};
}

// run.base[l] += p[l] in run's lanes, p already in place.
NIMBRA_ALWAYS_INLINE inline void add_placed(const placed_run &run, __m512 p) noexcept {
    _mm512_mask_storeu_ps(run.base, run.taken, masked::add(run.taken, _mm512_maskz_loadu_ps(run.taken, run.base), p));
}

// out[j] += v[j] for j < m, v in lanes 0 .. m - 1.
NIMBRA_ALWAYS_INLINE inline void add_run(float *out, __m512 v, std::int64_t m) noexcept {
    const placed_run run = place(out, m);
    add_placed(run, _mm512_maskz_expand_ps(run.taken, v));
}

// A window's colour, (c0, c1, c2) repeated across the three vectors that
// hold the colour of sixteen pixels.
struct rgb_runs {
    __m512 pattern[3];
};

NIMBRA_ALWAYS_INLINE inline rgb_runs rgb_pattern(const float *rgb) noexcept {
    const float c0 = rgb[0], c1 = rgb[1], c2 = rgb[2];
    return {{_mm512_setr_ps(c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2, c0),
             _mm512_setr_ps(c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1),
             _mm512_setr_ps(c2, c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2)}};
}

// color[3j + c] += v[j] * rgb[c] for j < m <= 16: each pixel's value spread
// over its three colour entries, multiplied and added as the scalar loop
// does, in runs of up to sixteen floats.
NIMBRA_ALWAYS_INLINE inline void add_color_runs(float *color, __m512 v, std::int64_t m, const rgb_runs &rgb) noexcept {
    const __m512i spread[3] = {_mm512_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
                               _mm512_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
                               _mm512_setr_epi32(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
    for (int q = 0; q < 3 && 16 * q < 3 * m; ++q) {
        const std::int64_t count = 3 * m - 16 * q < 16 ? 3 * m - 16 * q : 16;
        const __m512 values = masked::mul(first(count), _mm512_permutexvar_ps(spread[q], v), rgb.pattern[q]);
        add_run(color + 16 * q, values, count);
    }
}

// Kernel values j .. j + m - 1 (m <= 16) from the erf of their edges, as the
// scalar pixel masses form them: (erf[j + 1] - erf[j]) / 2.
NIMBRA_ALWAYS_INLINE inline __m512 kernel_run(const float *erf, std::int64_t m) noexcept {
    const __mmask16 taken = first(m);
    const __m512 d = masked::sub(taken, _mm512_maskz_loadu_ps(taken, erf + 1), _mm512_maskz_loadu_ps(taken, erf));
    return masked::mul(taken, d, _mm512_set1_ps(0.5f));
}

// The weight of row r of a window, as the scalar code forms it: the row's
// kernel value (y_erf[r + 1] - y_erf[r]) / 2 times the window's weight.
NIMBRA_ALWAYS_INLINE inline __m512 row_weight(const float *y_erf, std::int64_t r, float weight) noexcept {
    return _mm512_set1_ps(y_erf != nullptr ? weight * ((y_erf[r + 1] - y_erf[r]) * 0.5f) : weight);
}

// What a row adds beside the image: nothing, or its colour.
struct no_color {
    NIMBRA_ALWAYS_INLINE void operator()(std::int64_t, __m512, std::int64_t) const noexcept {}
};

struct with_color {
    float *color;
    rgb_runs pattern;
    // pixels at .. at + m - 1 (m <= 16) of values v
    NIMBRA_ALWAYS_INLINE void operator()(std::int64_t at, __m512 v, std::int64_t m) const noexcept {
        add_color_runs(color + 3 * at, v, m, pattern);
    }
};

// Pixels at .. at + m - 1 (m <= 16) of kernel k in a row of weight wr: the
// values wr * k formed once, for the image and for `extra`, which adds their
// colour, or nothing.
template <class Extra>
NIMBRA_ALWAYS_INLINE inline void add_row_run(float *image, std::int64_t at, __m512 k, __m512 wr, std::int64_t m,
                                             const Extra &extra) noexcept {
    const __m512 v = masked::mul(first(m), wr, k);
    add_run(image + at, v, m);
    extra(at, v, m);
}

// The rows of window_rows_avx512.
template <class Extra>
NIMBRA_ALWAYS_INLINE inline void window_rows(float *image, std::int64_t stride, std::int64_t rows, const float *x_erf,
                                             std::int64_t width, const float *y_erf, float weight,
                                             const Extra &extra) noexcept {
    if (width <= 16) {  // most windows: their kernel in one register
        const __m512 k = kernel_run(x_erf, width);
        if constexpr (std::is_same_v<Extra, no_color>) {
            // Rows a whole number of cache lines apart share their run's
            // place within its lines: the kernel is placed once, and each
            // row's products formed in place (the same products, lane for lane).
            if (stride % 16 == 0) {
                const placed_run run = place(image, width);
                const __m512 placed = _mm512_maskz_expand_ps(run.taken, k);
                for (std::int64_t r = 0; r < rows; ++r)
                    add_placed({run.base + r * stride, run.taken},
                               masked::mul(run.taken, row_weight(y_erf, r, weight), placed));
                return;
            }
        }
        for (std::int64_t r = 0; r < rows; ++r)
            add_row_run(image, r * stride, k, row_weight(y_erf, r, weight), width, extra);
        return;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const __m512 wr = row_weight(y_erf, r, weight);
        for (std::int64_t j = 0; j < width; j += 16) {
            const std::int64_t m = width - j < 16 ? width - j : 16;
            add_row_run(image, r * stride + j, kernel_run(x_erf + j, m), wr, m, extra);
        }
    }
}

}  // namespace rows16

// Row r of a window (w.rows rows, w.stride pixels apart from w.image) gains
// wr * k[j] for j < width: k[j] = (x_erf[j + 1] - x_erf[j]) / 2 from the erf
// of the window's x edges, wr from those of its y edges (row_weight); with a
// colour image, each pixel's three colour entries gain that value times the
// window's colour rgb. Formed from the erf rather than read from kernels
// just stored: a vector load over several scalar stores waits for them to
// leave the store buffer, behind the image's.
inline void window_rows_avx512(const window_rows_args &w) noexcept {
    rows16::window_rows(w.image, w.stride, w.rows, w.x_erf, w.width, w.y_erf, w.weight, rows16::no_color{});
}

// The same with the window's colour (window_rows_args).
inline void window_color_rows_avx512(const window_rows_args &w) noexcept {
    const rows16::with_color color{w.color, rows16::rgb_pattern(w.rgb)};
    rows16::window_rows(w.image, w.stride, w.rows, w.x_erf, w.width, w.y_erf, w.weight, color);
}

NIMBRA_TARGET_END
}  // namespace nimbra::render::avx512
NIMBRA_VECTOR_WARNINGS_ON
#endif

#if defined(NIMBRA_VECTOR_ARM64)
namespace nimbra::render::neon {

// The portable rows four pixels at a time: the same kernel values, the same
// products and additions, lane for lane; a stretch's last pixels, short of
// four, one by one. A pixel's colour entries are loaded and stored three
// vectors at a time, one of each entry (NEON's interleaved loads).
template <bool Color>
inline void window_rows_neon(const window_rows_args &w) noexcept {
    constexpr std::int64_t stretch = 64;
    alignas(16) float k[stretch];
    const float32x4_t half = vdupq_n_f32(0.5f);
    // the window's colour, read once: the image's stores could alias it for
    // all the compiler knows, so it would be read again for every pixel
    const float32x4_t r0 = vdupq_n_f32(Color ? w.rgb[0] : 0.0f), r1 = vdupq_n_f32(Color ? w.rgb[1] : 0.0f),
                      r2 = vdupq_n_f32(Color ? w.rgb[2] : 0.0f);
    for (std::int64_t j0 = 0; j0 < w.width; j0 += stretch) {
        const std::int64_t n = std::min(stretch, w.width - j0);
        const float *e = w.x_erf + j0;
        std::int64_t j = 0;
        for (; j + 4 <= n; j += 4) vst1q_f32(k + j, vmulq_f32(vsubq_f32(vld1q_f32(e + j + 1), vld1q_f32(e + j)), half));
        for (; j < n; ++j) k[j] = (e[j + 1] - e[j]) * 0.5f;
        for (std::int64_t r = 0; r < w.rows; ++r) {
            const float wr = w.y_erf != nullptr ? w.weight * ((w.y_erf[r + 1] - w.y_erf[r]) * 0.5f) : w.weight;
            const float32x4_t wv = vdupq_n_f32(wr);
            float *row = w.image + r * w.stride + j0;
            float *crow = Color ? w.color + 3 * (r * w.stride + j0) : nullptr;
            j = 0;
            for (; j + 4 <= n; j += 4) {
                const float32x4_t v = vmulq_f32(wv, vld1q_f32(k + j));
                vst1q_f32(row + j, vaddq_f32(vld1q_f32(row + j), v));
                if constexpr (Color) {
                    float32x4x3_t c = vld3q_f32(crow + 3 * j);
                    c.val[0] = vaddq_f32(c.val[0], vmulq_f32(v, r0));
                    c.val[1] = vaddq_f32(c.val[1], vmulq_f32(v, r1));
                    c.val[2] = vaddq_f32(c.val[2], vmulq_f32(v, r2));
                    vst3q_f32(crow + 3 * j, c);
                }
            }
            for (; j < n; ++j) {
                const float v = wr * k[j];
                row[j] += v;
                if constexpr (Color) {
                    float *c = crow + 3 * j;
                    c[0] += v * w.rgb[0];
                    c[1] += v * w.rgb[1];
                    c[2] += v * w.rgb[2];
                }
            }
        }
    }
}

}  // namespace nimbra::render::neon
#endif

namespace nimbra::render {

using window_rows_fn = void (*)(const window_rows_args &) noexcept;

// One function for images without colour and one for images with.
struct window_rows_impl {
    window_rows_fn plain, color;
};

inline constinit nimbra::vector::block_table window_row_adders{
    "window_rows",
    std::array{
#if defined(NIMBRA_VECTOR_X86)
        nimbra::vector::candidate_entry<window_rows_impl>{
            nimbra::vector::candidate::avx512, {avx512::window_rows_avx512, avx512::window_color_rows_avx512}},
#endif
#if defined(NIMBRA_VECTOR_ARM64)
        nimbra::vector::candidate_entry<window_rows_impl>{
            nimbra::vector::candidate::neon, {neon::window_rows_neon<false>, neon::window_rows_neon<true>}},
#endif
        nimbra::vector::candidate_entry<window_rows_impl>{nimbra::vector::candidate::scalar,
                                                          {window_rows_portable<false>, window_rows_portable<true>}},
    }};

}  // namespace nimbra::render
