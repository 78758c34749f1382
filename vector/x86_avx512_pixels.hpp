// The x86-64 tile finder for sixteen points at a time, with AVX-512 (F): the
// eight-point finder's arithmetic (x86_avx2_pixels.hpp), lane for lane, with
// the lanes inside the image held in a mask. Points outside are never
// converted to integers, as there. Subtraction, product, floor and compares
// are exact IEEE operations, so the tiles are those of the scalar code on
// any processor that has AVX-512.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "../common/platform.hpp"
#include "x86_avx2_pixels.hpp"

NIMBRA_VECTOR_WARNINGS_OFF

namespace nimbra::vector {

namespace pixels16 {

#define NIMBRA_AVX512_ONLY [[gnu::target("avx512f"), gnu::always_inline]] inline

// The bits of a whole number as a float: compared as signed integers, floats
// from +0 up order as their values do (see pixel_finder4).
NIMBRA_AVX512_ONLY __m512i bits(std::int32_t whole) {
    return _mm512_castps_si512(_mm512_set1_ps(static_cast<float>(whole)));
}

// floor((p - origin) * inv) + 0, sixteen at a time
NIMBRA_AVX512_ONLY __m512 floor_on_grid(const float *p, __m512 origin, __m512 inv) {
    const __m512 g = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(p), origin), inv);
    return _mm512_add_ps(_mm512_floor_ps(g), _mm512_setzero_ps());
}

// the lanes of floors f in [0, bound), bound given as bits(bound)
NIMBRA_AVX512_ONLY __mmask16 in_range(__m512 f, __m512i bound) {
    const __m512i b = _mm512_castps_si512(f);
    return _mm512_cmpgt_epi32_mask(b, _mm512_set1_epi32(-1)) & _mm512_cmpgt_epi32_mask(bound, b);
}

#undef NIMBRA_AVX512_ONLY

}  // namespace pixels16

[[gnu::target("avx512f")]] inline int tiles_block_avx512(const tile_layout &g, const float *x, const float *y, int m,
                                                         std::int32_t *tile, std::int32_t *slot) noexcept {
    using namespace pixels16;
    const __m512 x0 = _mm512_set1_ps(g.x0), y0 = _mm512_set1_ps(g.y0), inv = _mm512_set1_ps(g.inv_pixelsize);
    const __m512i width = bits(g.nx), height = bits(g.ny);
    const __m128i by_cols = _mm_cvtsi32_si128(g.cols), by_rows = _mm_cvtsi32_si128(g.rows);
    const __m512i tiles_x = _mm512_set1_epi32(g.tiles_x), nx = _mm512_set1_epi32(g.nx);
    const __m512i col_mask = _mm512_set1_epi32((1 << g.cols) - 1), row_mask = _mm512_set1_epi32((1 << g.rows) - 1);
    int k = 0;
    for (; k + 16 <= m; k += 16) {
        const __m512 fx = floor_on_grid(x + k, x0, inv), fy = floor_on_grid(y + k, y0, inv);
        const __mmask16 in = in_range(fx, width) & in_range(fy, height);
        // the floors of the lanes inside as integers, 0 in the others
        const __m512i ix = _mm512_maskz_cvttps_epi32(in, fx), iy = _mm512_maskz_cvttps_epi32(in, fy);
        const __m512i t =
            _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sra_epi32(iy, by_rows), tiles_x), _mm512_sra_epi32(ix, by_cols));
        const __m512i place =
            _mm512_add_epi32(_mm512_mullo_epi32(_mm512_and_si512(iy, row_mask), nx), _mm512_and_si512(ix, col_mask));
        _mm512_storeu_si512(tile + k, _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), in, t));
        _mm512_storeu_si512(slot + k, place);
    }
    // a last group of eight
    return k + tiles_block_avx2(g, x + k, y + k, m - k, tile + k, slot + k);
}

}  // namespace nimbra::vector

NIMBRA_VECTOR_WARNINGS_ON
