// A Gaussian window's rows added into the image sixteen pixels at a time
// with AVX-512 (F): each pixel gets the same single-precision product of its
// row's weight and its column's kernel value, and the same addition, as in
// the scalar loop. Lanes past the window are masked out of the loads, the
// arithmetic and the stores, so they touch no pixel and raise no flag.
#pragma once

#include <immintrin.h>

#include <cstdint>

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined value, which its flow analysis reports once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace nimbra::vector {

namespace rows16 {

// out[j] += wr * k[j] for j < m <= 16, k in lanes 0 .. m - 1. The sixteen
// lanes are placed within the cache lines that the m pixels occupy: from the
// first pixel's line, or ending at the last pixel. A masked-out lane still
// brings its line in, and lanes starting at the first pixel reached a line
// of their own for most windows (R2 236-249 against 211-218 ms with the
// lanes so placed).
[[gnu::target("avx512f"), gnu::always_inline]] inline void add_run(float *out, __m512 k, std::int64_t m,
                                                                   __m512 wr) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t line = at & ~std::uintptr_t{63};
    const std::uintptr_t stop = at + 4 * static_cast<std::uintptr_t>(m);
    const std::uintptr_t base = line + 64 >= stop ? line : stop - 64;
    const auto lanes = static_cast<__mmask16>(((1u << m) - 1u) << ((at - base) / 4));
    float *const b = out - (at - base) / 4;
    const __m512 p = _mm512_maskz_mul_ps(lanes, wr, _mm512_maskz_expand_ps(lanes, k));
    _mm512_mask_storeu_ps(b, lanes, _mm512_maskz_add_ps(lanes, _mm512_maskz_loadu_ps(lanes, b), p));
}

// Kernel values j .. j + m - 1 (m <= 16) from the erf of their edges, as the
// scalar pixel masses form them: (erf[j + 1] - erf[j]) / 2.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 kernel_run(const float *erf, std::int64_t m) noexcept {
    const auto lanes = static_cast<__mmask16>((1u << m) - 1u);
    const __m512 d =
        _mm512_maskz_sub_ps(lanes, _mm512_maskz_loadu_ps(lanes, erf + 1), _mm512_maskz_loadu_ps(lanes, erf));
    return _mm512_maskz_mul_ps(lanes, d, _mm512_set1_ps(0.5f));
}

// The weight of row r of a window, as the scalar code forms it: the row's
// kernel value (y_erf[r + 1] - y_erf[r]) / 2 times the window's weight.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 row_weight(const float *y_erf, std::int64_t r,
                                                                        float weight) noexcept {
    return _mm512_set1_ps(y_erf != nullptr ? weight * ((y_erf[r + 1] - y_erf[r]) * 0.5f) : weight);
}

}  // namespace rows16

// Row r of a window (`rows` rows, `stride` floats apart from `image`) gains
// wr * k[j] for j < width: k[j] = (x_erf[j + 1] - x_erf[j]) / 2 from the erf
// of the window's x edges, wr from those of its y edges (row_weight). Formed
// from the erf rather than read from kernels just stored: a vector load over
// several scalar stores waits for them to leave the store buffer, behind the
// image's (R2 213-220 against 201-209 ms).
[[gnu::target("avx512f")]] inline void window_rows_avx512(float *image, std::int64_t stride, std::int64_t rows,
                                                          const float *x_erf, std::int64_t width, const float *y_erf,
                                                          float weight) noexcept {
    if (width <= 16) {  // most windows: their kernel in one register
        const __m512 k = rows16::kernel_run(x_erf, width);
        for (std::int64_t r = 0; r < rows; ++r)
            rows16::add_run(image + r * stride, k, width, rows16::row_weight(y_erf, r, weight));
        return;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const __m512 wr = rows16::row_weight(y_erf, r, weight);
        float *const row = image + r * stride;
        for (std::int64_t j = 0; j < width; j += 16) {
            const std::int64_t m = width - j < 16 ? width - j : 16;
            rows16::add_run(row + j, rows16::kernel_run(x_erf + j, m), m, wr);
        }
    }
}

}  // namespace nimbra::vector

#pragma GCC diagnostic pop
