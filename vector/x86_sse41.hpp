// The x86-64 pixel finder for four points at a time, with SSE4.1 (part of
// x86-64-v2, which every build targets, so it needs no run-time check).
#pragma once

#include <smmintrin.h>

#include <cstdint>

namespace nimbra::vector {

// Pixels of four points on a grid: ix = floor((x - x0) * inv), iy likewise,
// each step rounded to single precision as the scalar code does, and which
// of them lie in columns [0, nx) and rows [row0, row1). The bounds must be
// exact in single precision (at most 2^24).
//
// The bounds are compared on the bits: for floats from +0 up, the bits as
// signed integers order as the values do, and negative values, NaN and
// infinities fall outside, so no float compare can raise the invalid flag on
// a NaN. Adding +0 first turns a floor of -0 (column 0) into +0.
class pixel_finder4 {
public:
    static constexpr std::int32_t largest_bound = 1 << 24;

    pixel_finder4(float x0, float y0, float inv_pixelsize, std::int32_t nx, std::int32_t row0, std::int32_t row1)
        : x0_(_mm_set1_ps(x0)),
          y0_(_mm_set1_ps(y0)),
          inv_(_mm_set1_ps(inv_pixelsize)),
          lo_(_mm_sub_epi32(bits(row0), _mm_set1_epi32(1))),
          hi_(bits(row1)),
          width_(bits(nx)) {}

    // Returns the mask of points inside (bit k for point k) and their pixels
    // in ix and iy (0 for points outside).
    int operator()(const float *x, const float *y, std::int32_t *ix, std::int32_t *iy) const {
        __m128 fx, fy;
        const __m128 in = find(x, y, fx, fy);
        const int mask = _mm_movemask_ps(in);
        if (mask != 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ix), _mm_cvttps_epi32(_mm_and_ps(fx, in)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(iy), _mm_cvttps_epi32(_mm_and_ps(fy, in)));
        }
        return mask;
    }

    // For image tiles of 2^cols columns and 2^rows rows, tiles_x of them in a
    // row, in an image nx wide: the tile of each point (-1 for a point
    // outside) and the point's pixel's place from the tile's first pixel,
    // row * nx + column.
    void tiles(const float *x, const float *y, int cols, int rows, std::int32_t tiles_x, std::int32_t nx,
               std::int32_t *tile, std::int32_t *slot) const {
        __m128 fx, fy;
        const __m128i in = _mm_castps_si128(find(x, y, fx, fy));
        const __m128i ix = _mm_cvttps_epi32(_mm_and_ps(fx, _mm_castsi128_ps(in)));
        const __m128i iy = _mm_cvttps_epi32(_mm_and_ps(fy, _mm_castsi128_ps(in)));
        const __m128i by_cols = _mm_cvtsi32_si128(cols), by_rows = _mm_cvtsi32_si128(rows);
        const __m128i t = _mm_add_epi32(_mm_mullo_epi32(_mm_sra_epi32(iy, by_rows), _mm_set1_epi32(tiles_x)),
                                        _mm_sra_epi32(ix, by_cols));
        const __m128i col_mask = _mm_set1_epi32((1 << cols) - 1), row_mask = _mm_set1_epi32((1 << rows) - 1);
        const __m128i place = _mm_add_epi32(_mm_mullo_epi32(_mm_and_si128(iy, row_mask), _mm_set1_epi32(nx)),
                                            _mm_and_si128(ix, col_mask));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(tile), inside_or_minus_one(t, in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(slot), place);
    }

private:
    // floor((p - origin) * inv) + 0, four at a time
    __m128 floor_on_grid(const float *p, __m128 origin) const {
        return _mm_add_ps(_mm_floor_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(p), origin), inv_)), _mm_setzero_ps());
    }
    // the lanes of floors fy in rows [row0, row1)
    __m128i in_rows(__m128 fy) const {
        const __m128i by = _mm_castps_si128(fy);
        return _mm_and_si128(_mm_cmpgt_epi32(by, lo_), _mm_cmpgt_epi32(hi_, by));
    }
    // t in the lanes inside, -1 in the others
    static __m128i inside_or_minus_one(__m128i t, __m128i in) {
        return _mm_or_si128(_mm_and_si128(t, in), _mm_andnot_si128(in, _mm_set1_epi32(-1)));
    }
    // Floors of the grid coordinates and the lanes inside the bounds.
    __m128 find(const float *x, const float *y, __m128 &fx, __m128 &fy) const {
        fx = floor_on_grid(x, x0_);
        fy = floor_on_grid(y, y0_);
        const __m128i bx = _mm_castps_si128(fx);
        const __m128i in_x = _mm_and_si128(_mm_cmpgt_epi32(bx, _mm_set1_epi32(-1)), _mm_cmpgt_epi32(width_, bx));
        return _mm_castsi128_ps(_mm_and_si128(in_x, in_rows(fy)));
    }

    static __m128i bits(std::int32_t whole) { return _mm_castps_si128(_mm_set1_ps(static_cast<float>(whole))); }
    __m128 x0_, y0_, inv_;
    __m128i lo_, hi_, width_;
};

// An image of nx by ny pixels (each at most pixel_finder4::largest_bound)
// cut into tiles of 2^cols columns by 2^rows rows, tiles_x of them in a row.
struct tile_layout {
    float x0, y0, inv_pixelsize;
    std::int32_t nx, ny;
    int cols, rows;
    std::int32_t tiles_x;
};

// The tile of each of points [0, m) and its place in the tile (see
// pixel_finder4::tiles), a whole number of vectors at a time: returns how
// many points it did.
using tiles_block_fn = int (*)(const tile_layout &, const float *x, const float *y, int m, std::int32_t *tile,
                               std::int32_t *slot) noexcept;

inline int tiles_block_sse41(const tile_layout &g, const float *x, const float *y, int m, std::int32_t *tile,
                             std::int32_t *slot) noexcept {
    const pixel_finder4 find4(g.x0, g.y0, g.inv_pixelsize, g.nx, 0, g.ny);
    int k = 0;
    for (; k + 4 <= m; k += 4) find4.tiles(x + k, y + k, g.cols, g.rows, g.tiles_x, g.nx, tile + k, slot + k);
    return k;
}

}  // namespace nimbra::vector
