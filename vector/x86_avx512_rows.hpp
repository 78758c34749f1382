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

// out[j] += wr * k[j] for j < m <= 16. The sixteen lanes are placed within
// the cache lines that the m pixels occupy: from the first pixel's line, or
// ending at the last pixel. A masked-out lane still brings its line in, and
// lanes starting at the first pixel reached a line of their own for most
// windows (R2 236-249 against 211-218 ms with the lanes so placed).
[[gnu::target("avx512f"), gnu::always_inline]] inline void add_run(float *out, const float *k, std::int64_t m,
                                                                   __m512 wr) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t line = at & ~std::uintptr_t{63};
    const std::uintptr_t stop = at + 4 * static_cast<std::uintptr_t>(m);
    const std::uintptr_t base = line + 64 >= stop ? line : stop - 64;
    const auto lanes = static_cast<__mmask16>(((1u << m) - 1u) << ((at - base) / 4));
    float *const b = out - (at - base) / 4;
    const __m512 kv = _mm512_maskz_expandloadu_ps(lanes, k);
    const __m512 p = _mm512_maskz_mul_ps(lanes, wr, kv);
    _mm512_mask_storeu_ps(b, lanes, _mm512_maskz_add_ps(lanes, _mm512_maskz_loadu_ps(lanes, b), p));
}

}  // namespace rows16

// Row r of a window (`rows` rows, `stride` floats apart from `image`) gains
// wr * kx[j] for j < width, wr = weight * ky[r], or weight when ky is null.
[[gnu::target("avx512f")]] inline void window_rows_avx512(float *image, std::int64_t stride, std::int64_t rows,
                                                          const float *kx, std::int64_t width, const float *ky,
                                                          float weight) noexcept {
    for (std::int64_t r = 0; r < rows; ++r) {
        const __m512 wr = _mm512_set1_ps(ky != nullptr ? weight * ky[r] : weight);
        float *const row = image + r * stride;
        for (std::int64_t j = 0; j < width; j += 16)
            rows16::add_run(row + j, kx + j, width - j < 16 ? width - j : 16, wr);
    }
}

}  // namespace nimbra::vector

#pragma GCC diagnostic pop
