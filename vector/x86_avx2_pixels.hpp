// The x86-64 tile finder for eight points at a time, with AVX2: the four-point
// finder's arithmetic (x86_sse41.hpp), lane for lane, on twice the lanes.
// Subtraction, product, floor and compares are exact IEEE operations, so the
// tiles are those of the scalar code on any processor that has AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "x86_sse41.hpp"

namespace nimbra::vector {

namespace pixels8 {

#define NIMBRA_AVX2_ONLY [[gnu::target("avx2"), gnu::always_inline]] inline

// The bits of a whole number as a float: compared as signed integers, floats
// from +0 up order as their values do (see pixel_finder4).
NIMBRA_AVX2_ONLY __m256i bits(std::int32_t whole) {
    return _mm256_castps_si256(_mm256_set1_ps(static_cast<float>(whole)));
}

// floor((p - origin) * inv) + 0, eight at a time
NIMBRA_AVX2_ONLY __m256 floor_on_grid(const float *p, __m256 origin, __m256 inv) {
    const __m256 g = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(p), origin), inv);
    return _mm256_add_ps(_mm256_floor_ps(g), _mm256_setzero_ps());
}

// the lanes of floors f in [0, bound), bound given as bits(bound)
NIMBRA_AVX2_ONLY __m256i in_range(__m256 f, __m256i bound) {
    const __m256i b = _mm256_castps_si256(f);
    return _mm256_and_si256(_mm256_cmpgt_epi32(b, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(bound, b));
}

// the floors of the lanes inside as integers, 0 in the others
NIMBRA_AVX2_ONLY __m256i whole(__m256 f, __m256i in) {
    return _mm256_cvttps_epi32(_mm256_and_ps(f, _mm256_castsi256_ps(in)));
}

// t in the lanes inside, -1 in the others
NIMBRA_AVX2_ONLY __m256i inside_or_minus_one(__m256i t, __m256i in) {
    return _mm256_or_si256(_mm256_and_si256(t, in), _mm256_andnot_si256(in, _mm256_set1_epi32(-1)));
}

#undef NIMBRA_AVX2_ONLY

}  // namespace pixels8

[[gnu::target("avx2")]] inline int tiles_block_avx2(const tile_layout &g, const float *x, const float *y, int m,
                                                    std::int32_t *tile, std::int32_t *slot) noexcept {
    using namespace pixels8;
    const __m256 x0 = _mm256_set1_ps(g.x0), y0 = _mm256_set1_ps(g.y0), inv = _mm256_set1_ps(g.inv_pixelsize);
    const __m256i width = bits(g.nx), height = bits(g.ny);
    const __m128i by_cols = _mm_cvtsi32_si128(g.cols), by_rows = _mm_cvtsi32_si128(g.rows);
    const __m256i tiles_x = _mm256_set1_epi32(g.tiles_x), nx = _mm256_set1_epi32(g.nx);
    const __m256i col_mask = _mm256_set1_epi32((1 << g.cols) - 1), row_mask = _mm256_set1_epi32((1 << g.rows) - 1);
    int k = 0;
    for (; k + 8 <= m; k += 8) {
        const __m256 fx = floor_on_grid(x + k, x0, inv), fy = floor_on_grid(y + k, y0, inv);
        const __m256i in = _mm256_and_si256(in_range(fx, width), in_range(fy, height));
        const __m256i ix = whole(fx, in), iy = whole(fy, in);
        const __m256i t =
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sra_epi32(iy, by_rows), tiles_x), _mm256_sra_epi32(ix, by_cols));
        const __m256i place =
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(iy, row_mask), nx), _mm256_and_si256(ix, col_mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(tile + k), inside_or_minus_one(t, in));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(slot + k), place);
    }
    return k;
}

}  // namespace nimbra::vector
