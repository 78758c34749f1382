// The pixel arithmetic of points, and the two finders built on it: the pixel
// finder of the point bands (which points of a block lie in a band's rows,
// and their pixels) and the tile finder of the tiled points (each point's
// tile and its place in the tile). Each has a table of candidates: the
// scalar code here and the one text of point_finders_text.hpp compiled for
// each instruction set, chosen at import.
#pragma once

#include <cmath>
#include <cstdint>

#include "../common/platform.hpp"
#include "../vector/ops_avx2.hpp"
#include "../vector/ops_avx512.hpp"
#include "../vector/ops_neon.hpp"
#include "../vector/ops_sse41.hpp"
#include "../vector/table.hpp"

namespace nimbra::render {

// The first float beyond the 32-bit integer range.
inline constexpr float two_pow_31 = 2147483648.0f;

// The pixel index of a grid coordinate, -1 when its floor lies outside
// [0, 2^31): NaN and infinities fail these (quiet) compares, and the bounds
// keep the integer conversion in range.
inline std::int32_t grid_index(float g) {
    const float f = std::floor(g);
    const bool inside = std::isgreaterequal(f, 0.0f) && std::isless(f, two_pow_31);
    return inside ? static_cast<std::int32_t>(f) : -1;
}

// Pixel coordinates of a point: difference first, then the product with the
// reciprocal pixel size, all in single precision.
inline float grid_coordinate(float p, float origin, float inv_pixelsize) { return (p - origin) * inv_pixelsize; }

// The vector finders compare bounds as floats: they apply to images whose
// sides are exact in single precision.
inline constexpr std::int32_t largest_vector_bound = 1 << 24;

// A band of rows [row0, row1) of an image nx wide.
struct pixel_grid {
    float x0, y0, inv_pixelsize;
    std::int32_t nx, row0, row1;
};

// An image of nx by ny pixels cut into tiles of 2^cols columns by 2^rows
// rows, tiles_x of them in a row.
struct tile_layout {
    float x0, y0, inv_pixelsize;
    std::int32_t nx, ny;
    int cols, rows;
    std::int32_t tiles_x;
};

// Points [0, m), 1 <= m <= 64: bit k of the result is set when point k's
// pixel lies in the grid's columns and rows, and its pixel is then (ix[k],
// iy[k]); both are 0 for a point outside.
using pixels_fn = std::uint64_t (*)(const pixel_grid &, const float *x, const float *y, int m, std::int32_t *ix,
                                    std::int32_t *iy) noexcept;

// Points [0, m), 1 <= m <= 64: the tile of each (-1 for a point outside the
// image) and its pixel's place from the tile's first pixel, row * nx +
// column.
using tiles_fn = void (*)(const tile_layout &, const float *x, const float *y, int m, std::int32_t *tile,
                          std::int32_t *slot) noexcept;

// Whether 0 <= i < bound, for i >= -1 as grid_index gives it: one compare.
inline bool below_bound(std::int32_t i, std::int32_t bound) {
    return static_cast<std::uint32_t>(i) < static_cast<std::uint32_t>(bound);
}

inline std::uint64_t pixels_scalar(const pixel_grid &g, const float *x, const float *y, int m, std::int32_t *ix,
                                   std::int32_t *iy) noexcept {
    std::uint64_t inside = 0;
    for (int k = 0; k < m; ++k) {
        const std::int32_t px = grid_index(grid_coordinate(x[k], g.x0, g.inv_pixelsize));
        const std::int32_t py = grid_index(grid_coordinate(y[k], g.y0, g.inv_pixelsize));
        const bool in = below_bound(px, g.nx) && py >= g.row0 && py < g.row1;
        ix[k] = in ? px : 0;
        iy[k] = in ? py : 0;
        inside |= std::uint64_t{in} << k;
    }
    return inside;
}

// (A point outside gets a slot too, which nothing reads.)
inline void tiles_scalar(const tile_layout &g, const float *x, const float *y, int m, std::int32_t *tile,
                         std::int32_t *slot) noexcept {
    const std::int32_t col_mask = (1 << g.cols) - 1, row_mask = (1 << g.rows) - 1;
    for (int k = 0; k < m; ++k) {
        const std::int32_t px = grid_index(grid_coordinate(x[k], g.x0, g.inv_pixelsize));
        const std::int32_t py = grid_index(grid_coordinate(y[k], g.y0, g.inv_pixelsize));
        const bool in = below_bound(px, g.nx) && below_bound(py, g.ny);
        tile[k] = in ? (py >> g.rows) * g.tiles_x + (px >> g.cols) : -1;
        slot[k] = (py & row_mask) * g.nx + (px & col_mask);
    }
}

}  // namespace nimbra::render

#if defined(NIMBRA_VECTOR_X86)
namespace nimbra::render::sse41 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_SSE41)
using V = nimbra::vector::sse41::ops;
#include "point_finders_text.hpp"
NIMBRA_TARGET_END
}  // namespace nimbra::render::sse41

namespace nimbra::render::avx2 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX2)
using V = nimbra::vector::avx2::ops;
#include "point_finders_text.hpp"
NIMBRA_TARGET_END
}  // namespace nimbra::render::avx2

NIMBRA_VECTOR_WARNINGS_OFF
namespace nimbra::render::avx512 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX512)
using V = nimbra::vector::avx512::ops;
#include "point_finders_text.hpp"
NIMBRA_TARGET_END
}  // namespace nimbra::render::avx512
NIMBRA_VECTOR_WARNINGS_ON
#endif

#if defined(NIMBRA_VECTOR_ARM64)
namespace nimbra::render::neon {
using V = nimbra::vector::neon::ops;
#include "point_finders_text.hpp"
}  // namespace nimbra::render::neon
#endif

namespace nimbra::render {

using nimbra::vector::candidate;
using nimbra::vector::candidate_entry;

inline constinit nimbra::vector::block_table pixel_finders{
    "pixels", std::array{
#if defined(NIMBRA_VECTOR_X86)
                  candidate_entry<pixels_fn>{candidate::avx512, avx512::finder_text::pixels},
                  candidate_entry<pixels_fn>{candidate::avx2, avx2::finder_text::pixels},
                  candidate_entry<pixels_fn>{candidate::sse41, sse41::finder_text::pixels},
#endif
#if defined(NIMBRA_VECTOR_ARM64)
                  candidate_entry<pixels_fn>{candidate::neon, neon::finder_text::pixels},
#endif
                  candidate_entry<pixels_fn>{candidate::scalar, pixels_scalar},
              }};

inline constinit nimbra::vector::block_table tile_finders{
    "tiles", std::array{
#if defined(NIMBRA_VECTOR_X86)
                 candidate_entry<tiles_fn>{candidate::avx512, avx512::finder_text::tiles},
                 candidate_entry<tiles_fn>{candidate::avx2, avx2::finder_text::tiles},
                 candidate_entry<tiles_fn>{candidate::sse41, sse41::finder_text::tiles},
#endif
#if defined(NIMBRA_VECTOR_ARM64)
                 candidate_entry<tiles_fn>{candidate::neon, neon::finder_text::tiles},
#endif
                 candidate_entry<tiles_fn>{candidate::scalar, tiles_scalar},
             }};

}  // namespace nimbra::render
