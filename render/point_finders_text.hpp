// The pixel and tile finders over V::f32_lanes points at a time: the scalar
// finders' arithmetic (point_finders.hpp), lane for lane. Subtraction,
// product, floor and compares are exact IEEE operations, so the results are
// the scalar code's on any processor with the instruction set. A last
// partial vector is filled with copies of its first point, so its other
// lanes raise no flag the scalar code would not.
//
// The bounds are compared on the bits: for floats from +0 up, the bits as
// signed integers order as the values do, and negative values, NaN and
// infinities fall outside, so no float compare can raise the invalid flag on
// a NaN. Adding +0 first turns a floor of -0 (column 0) into +0. The bounds
// must be exact in single precision (at most largest_vector_bound).
//
// Written once: included once per instruction set, inside its target
// region, where V names that set's operations. No include guard.

namespace finder_text {

using f32 = V::f32;
using i32 = V::i32;
using mask32 = V::mask32;
inline constexpr int w = V::f32_lanes;

// The bits of a whole number as a float.
NIMBRA_ALWAYS_INLINE inline i32 bits(std::int32_t whole) { return V::as_i32(V::set_f(static_cast<float>(whole))); }

// floor((p - origin) * inv) + 0
NIMBRA_ALWAYS_INLINE inline f32 floor_on_grid(f32 p, f32 origin, f32 inv) {
    return V::add(V::floor(V::mul(V::sub(p, origin), inv)), V::zero_f());
}

// the lanes of floors f in [lo + 1, hi), both given as bits
NIMBRA_ALWAYS_INLINE inline mask32 in_range(f32 f, i32 lo, i32 hi) {
    const i32 b = V::as_i32(f);
    return V::both(V::gt(b, lo), V::gt(hi, b));
}

// Points [0, m) in whole vectors: the last one, when partial, from copies
// of its values (its first point's, read once, in the lanes past m).
template <class Group>
NIMBRA_ALWAYS_INLINE inline void groups(const float *x, const float *y, int m, Group &group) {
    int k = 0;
    for (; k + w <= m; k += w) group(k, V::load(x + k), V::load(y + k), w);
    if (k < m) {
        alignas(64) float bx[w], by[w];
        for (int l = 0; l < w; ++l) {
            bx[l] = l < m - k ? x[k + l] : bx[0];
            by[l] = l < m - k ? y[k + l] : by[0];
        }
        group(k, V::load(bx), V::load(by), m - k);
    }
}

// The first n lanes of v to p, n <= w.
NIMBRA_ALWAYS_INLINE inline void store_lanes(std::int32_t *p, i32 v, int n) {
    if (n == w) return V::store(p, v);
    alignas(64) std::int32_t b[w];
    V::store(b, v);
    for (int l = 0; l < n; ++l) p[l] = b[l];
}

struct pixel_group {
    std::int32_t *ix, *iy;
    f32 x0, y0, inv;
    i32 minus_one, width, lo, hi;
    std::uint64_t inside = 0;

    NIMBRA_ALWAYS_INLINE void operator()(int k, f32 px, f32 py, int n) {
        const f32 fx = floor_on_grid(px, x0, inv), fy = floor_on_grid(py, y0, inv);
        const mask32 in = V::both(in_range(fx, minus_one, width), in_range(fy, lo, hi));
        store_lanes(ix + k, V::whole_in(in, fx), n);
        store_lanes(iy + k, V::whole_in(in, fy), n);
        inside |= (std::uint64_t{V::bits(in)} & ((std::uint64_t{1} << n) - 1)) << k;  // n <= 16
    }
};

inline std::uint64_t pixels(const pixel_grid &g, const float *x, const float *y, int m, std::int32_t *ix,
                            std::int32_t *iy) noexcept {
    pixel_group group{ix,
                      iy,
                      V::set_f(g.x0),
                      V::set_f(g.y0),
                      V::set_f(g.inv_pixelsize),
                      V::set_i(-1),
                      bits(g.nx),
                      V::add(bits(g.row0), V::set_i(-1)),
                      bits(g.row1)};
    groups(x, y, m, group);
    return group.inside;
}

struct tile_group {
    const tile_layout &g;
    std::int32_t *tile, *slot;
    f32 x0, y0, inv;
    i32 minus_one, width, height, tiles_x, nx, col_mask, row_mask;

    NIMBRA_ALWAYS_INLINE void operator()(int k, f32 px, f32 py, int n) const {
        const f32 fx = floor_on_grid(px, x0, inv), fy = floor_on_grid(py, y0, inv);
        const mask32 in = V::both(in_range(fx, minus_one, width), in_range(fy, minus_one, height));
        const i32 ix = V::whole_in(in, fx), iy = V::whole_in(in, fy);
        const i32 t = V::add(V::mul_lo(V::shift_right_arith(iy, g.rows), tiles_x), V::shift_right_arith(ix, g.cols));
        const i32 place = V::add(V::mul_lo(V::bit_and(iy, row_mask), nx), V::bit_and(ix, col_mask));
        store_lanes(tile + k, V::select(in, minus_one, t), n);
        store_lanes(slot + k, place, n);
    }
};

inline void tiles(const tile_layout &g, const float *x, const float *y, int m, std::int32_t *tile,
                  std::int32_t *slot) noexcept {
    const tile_group group{g,
                           tile,
                           slot,
                           V::set_f(g.x0),
                           V::set_f(g.y0),
                           V::set_f(g.inv_pixelsize),
                           V::set_i(-1),
                           bits(g.nx),
                           bits(g.ny),
                           V::set_i(g.tiles_x),
                           V::set_i(g.nx),
                           V::set_i((1 << g.cols) - 1),
                           V::set_i((1 << g.rows) - 1)};
    groups(x, y, m, group);
}

}  // namespace finder_text
