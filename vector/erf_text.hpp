// erff over floats, V::f32_lanes at a time: glibc's s_erff.c (Sun's
// rational approximations in five ranges of |x|, in single precision without
// fused operations) operation for operation, so that the bits are the same.
// From 1.25 on it calls expf twice; expf is glibc's table-driven double
// algorithm (ARM optimized-routines' expf, 2^(k/32) from a 32-entry table).
// Tables and coefficients: erf_constants.hpp (made by
// tools/gen_erf_constants.py).
//
// Floating-point flags: vector lanes would evaluate every range of the
// scalar algorithm, so each range is computed only when some lane lies in
// it, and then on its own lanes only, the others holding a harmless value of
// that range. No lane raises a flag (and so no enabled trap) that the scalar
// erff would not.
//
// Written once: included once per instruction set, inside its target
// region, where V names that set's operations (ops_*.hpp) and L its table
// lookups (lookups.hpp). No include guard.

namespace erf_text {

using f32 = V::f32;
using f64 = V::f64;
using mask32 = V::mask32;

// Range limits, as bits of |x|.
inline constexpr std::int32_t tinier_limit = 0x04000000;  // 2^-119: scaled by 16 so nothing underflows
inline constexpr std::int32_t tiny_limit = 0x31800000;    // 2^-28: erf(x) = x + efx x
inline constexpr std::int32_t small_limit = 0x3f580000;   // 0.84375
inline constexpr std::int32_t middle_limit = 0x3fa00000;  // 1.25
inline constexpr std::int32_t near_limit = 0x4036db6e;    // 1/0.35: which of the two tail fits
inline constexpr std::int32_t tail_limit = 0x40c00000;    // 6: beyond it erf(x) = 1 - tiny
inline constexpr std::int32_t finite_limit = 0x7f800000;  // infinity
// erfc(x) = exp(-z^2 - 0.5625) exp((z - x)(z + x) + R/S) / x, z = x with its
// low 12 bits cleared, so that z^2 is exact and x^2 loses nothing.
inline constexpr std::int32_t split_mask = static_cast<std::int32_t>(0xfffff000u);
inline constexpr float erfc_offset = 0.5625f;
inline constexpr int expf_scale_shift = 52 - 5;  // k / 32 into the exponent field

// expf of floats widened to double, rounded back to float by the caller.
NIMBRA_ALWAYS_INLINE inline f64 expf_wide(f64 xd) {
    namespace e = erf_data;
    const f64 inv = V::set_d_bits(e::inv_ln2_n), shift = V::set_d_bits(e::shift);
    f64 kd = V::fma(inv, xd, shift);
    const V::i64 ki = V::as_i64(kd);
    kd = V::sub(kd, shift);
    const f64 r = V::fms(inv, xd, kd);
    const V::i64 t = V::add(L::expf_entry(ki), V::shift_left(ki, expf_scale_shift));
    const f64 z = V::fma(r, V::set_d_bits(e::c0), V::set_d_bits(e::c1));
    const f64 r2 = V::mul(r, r);
    const f64 y = V::fma(r, V::set_d_bits(e::c2), V::set_d(1.0));
    return V::mul(V::fma(z, r2, y), V::as_f64(t));
}

NIMBRA_ALWAYS_INLINE inline f32 expf(f32 x) {
    return V::narrow(expf_wide(V::widen_low(x)), expf_wide(V::widen_high(x)));
}

// p0 + s (p1 + s (p2 + ...)), innermost first, every product rounded
template <std::size_t N>
NIMBRA_ALWAYS_INLINE inline f32 poly(f32 s, const std::uint32_t (&k)[N]) {
    f32 acc = V::set_f_bits(k[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) acc = V::add(V::set_f_bits(k[i]), V::mul(s, acc));
    return acc;
}
// Two polynomials at once, ka on `lanes_a` and kb elsewhere, by picking each
// lane's coefficients: every lane sees the same operations as with its own
// polynomial. kb may have one coefficient fewer; its missing top one is 0,
// and 0 s + k is exactly k.
template <std::size_t N, std::size_t M>
NIMBRA_ALWAYS_INLINE inline f32 coefficient(const std::uint32_t (&ka)[N], const std::uint32_t (&kb)[M], std::size_t i,
                                            mask32 lanes_a) {
    return V::select(lanes_a, i < M ? V::set_f_bits(kb[i]) : V::zero_f(), V::set_f_bits(ka[i]));
}
template <std::size_t N, std::size_t M>
NIMBRA_ALWAYS_INLINE inline f32 poly2(f32 s, const std::uint32_t (&ka)[N], const std::uint32_t (&kb)[M],
                                      mask32 lanes_a) {
    static_assert(M == N || M + 1 == N, "kb is ka's length or one shorter");
    f32 acc = coefficient(ka, kb, N - 1, lanes_a);
    for (std::size_t i = N - 1; i-- > 0;) acc = V::add(coefficient(ka, kb, i, lanes_a), V::mul(s, acc));
    return acc;
}
// lanes whose |x| bits lie below `limit`
NIMBRA_ALWAYS_INLINE inline mask32 below(V::i32 ix, std::int32_t limit) { return V::lt(ix, V::set_i(limit)); }
// v on `lanes`, `fill` elsewhere
NIMBRA_ALWAYS_INLINE inline f32 only(f32 v, mask32 taken, float fill) { return V::select(taken, V::set_f(fill), v); }

// The ranges nest, and a lane takes the value of the innermost range that
// holds it.
NIMBRA_ALWAYS_INLINE inline f32 one_vector(f32 x) {
    namespace e = erf_data;
    const f32 one = V::set_f(1.0f);
    const V::i32 bits = V::as_i32(x);
    const V::i32 ix = V::bit_and(bits, V::set_i(0x7fffffff));
    const mask32 negative = V::sign(bits);
    const f32 ax = V::as_f32(ix);
    const mask32 in_tinier = below(ix, tinier_limit), in_tiny = below(ix, tiny_limit);
    const mask32 in_small = below(ix, small_limit), in_middle = below(ix, middle_limit);
    const mask32 in_tail = below(ix, tail_limit), finite = below(ix, finite_limit);

    // 6 <= |x| < infinity: constants only
    f32 out = V::select(negative, V::sub(one, V::set_f_bits(e::tiny)), V::sub(V::set_f_bits(e::tiny), one));
    // infinities and NaN: +-1 + 1/x
    const mask32 not_finite = V::invert(finite);
    if (V::any(not_finite)) {
        const f32 x_special = only(x, not_finite, INFINITY);
        const f32 special = V::add(V::select(negative, one, V::set_f(-1.0f)), V::div(one, x_special));
        out = V::select(not_finite, out, special);
    }
    // 1.25 <= |x| < 6
    const mask32 tail_lanes = V::but_not(in_tail, in_middle);
    if (V::any(tail_lanes)) {
        const f32 ax_tail = only(ax, tail_lanes, 2.0f);
        const f32 s2 = V::div(one, V::mul(ax_tail, ax_tail));
        const mask32 near = below(V::as_i32(ax_tail), near_limit);
        const f32 R = poly2(s2, e::ra, e::rb, near);
        const f32 S = poly2(s2, e::sa, e::sb, near);
        const f32 zt = V::as_f32(V::bit_and(V::as_i32(ax_tail), V::set_i(split_mask)));
        const f32 e1 = expf(V::sub(V::mul(V::sub(V::zero_f(), zt), zt), V::set_f(erfc_offset)));
        const f32 e2 = expf(V::add(V::mul(V::sub(zt, ax_tail), V::add(zt, ax_tail)), V::div(R, S)));
        const f32 rx = V::div(V::mul(e1, e2), ax_tail);
        out = V::select(in_tail, out, V::select(negative, V::sub(one, rx), V::sub(rx, one)));
    }
    // 0.84375 <= |x| < 1.25
    const mask32 middle_lanes = V::but_not(in_middle, in_small);
    if (V::any(middle_lanes)) {
        const f32 s1 = V::sub(only(ax, middle_lanes, 1.0f), one);
        const f32 pq = V::div(poly(s1, e::pa), poly(s1, e::qa));
        const f32 erx = V::set_f_bits(e::erx);
        out = V::select(in_middle, out, V::select(negative, V::add(erx, pq), V::sub(V::sub(V::zero_f(), erx), pq)));
    }
    // |x| < 0.84375
    const mask32 small_lanes = V::but_not(in_small, in_tiny);
    if (V::any(small_lanes)) {
        const f32 x_small = only(x, small_lanes, 0.5f);
        const f32 z = V::mul(x_small, x_small);
        out = V::select(in_small, out, V::add(x_small, V::mul(x_small, V::div(poly(z, e::pp), poly(z, e::qq)))));
    }
    // |x| < 2^-28 and 2^-119: erf(x) = x + efx x, the second one scaled up
    if (V::any(in_tiny)) {
        const f32 x_tiny = only(x, V::but_not(in_tiny, in_tinier), 0x1p-100f);
        out = V::select(in_tiny, out, V::add(x_tiny, V::mul(V::set_f_bits(e::efx), x_tiny)));
        if (V::any(in_tinier)) {
            const f32 x_tinier = only(x, in_tinier, 0.0f);
            const f32 tinier =
                V::mul(V::set_f(0.0625f), V::add(V::mul(V::set_f(16.0f), x_tinier),
                                                 V::mul(V::set_f(16.0f * std::bit_cast<float>(e::efx)), x_tinier)));
            out = V::select(in_tinier, out, tinier);
        }
    }
    return out;
}

}  // namespace erf_text

// y[k] = erff(x[k]) for k < m; only x[0 .. m) is read and y[0 .. m) written.
//
// Values in the kernels' windows spread over three ranges of the algorithm,
// and a vector with lanes in all three pays for all three. So the values of
// a stretch are first sorted by range (|x| below 0.84375, below 1.25, the
// rest), each range is taken in whole vectors (the last one filled with a
// harmless value of the range), and the results go back to their places:
// each vector's values are compressed into their ranges and its results
// expanded back from them with the same masks, in the same order. Each value
// still gets exactly the scalar operations. A short block goes in order.
inline void erf_block(const float *x, float *y, std::int64_t m) noexcept {
    constexpr int w = V::f32_lanes;
    constexpr int stretch = 256;
    if (m < 3 * w) {  // too few to gain from sorting
        for (std::int64_t k = 0; k < m; k += w) {
            const int n = static_cast<int>(m - k < w ? m - k : w);
            if (n == w)
                V::store(y + k, erf_text::one_vector(V::load(x + k)));
            else
                V::store_first(y + k, erf_text::one_vector(V::load_first(x + k, n)), n);
        }
        return;
    }
    alignas(64) float value[3][stretch + w];
    V::mask32 masks[stretch / w][3];
    const float fill[3] = {0.5f, 1.0f, 2.0f};
    for (std::int64_t base = 0; base < m; base += stretch) {
        const int c = static_cast<int>(m - base < stretch ? m - base : stretch);
        int count[3] = {0, 0, 0};
        for (int k = 0; k < c; k += w) {
            const int n = c - k < w ? c - k : w;
            const V::mask32 all = V::first(n);
            const V::f32 v = V::load_first(x + base + k, n);
            const V::i32 ix = V::bit_and(V::as_i32(v), V::set_i(0x7fffffff));
            const V::mask32 small = V::both(erf_text::below(ix, erf_text::small_limit), all);
            const V::mask32 middle = V::but_not(V::both(erf_text::below(ix, erf_text::middle_limit), all), small);
            V::mask32 *const at = masks[k / w];
            at[0] = small;
            at[1] = middle;
            at[2] = V::but_not(V::but_not(all, small), middle);
            for (int r = 0; r < 3; ++r) {
                V::compress(at[r], v, value[r] + count[r]);
                count[r] += std::popcount(V::bits(at[r]));
            }
        }
        for (int r = 0; r < 3; ++r) {
            for (int j = count[r]; j % w != 0; ++j) value[r][j] = fill[r];
            for (int j = 0; j < count[r]; j += w) V::store(value[r] + j, erf_text::one_vector(V::load(value[r] + j)));
        }
        int taken[3] = {0, 0, 0};
        for (int k = 0; k < c; k += w) {
            const V::mask32 *const at = masks[k / w];
            V::f32 out = V::zero_f();
            for (int r = 0; r < 3; ++r) {
                // reads only the values the mask takes: past them may lie
                // slots no range filled in this stretch
                out = V::expand(at[r], value[r] + taken[r], out);
                taken[r] += std::popcount(V::bits(at[r]));
            }
            if (c - k >= w)
                V::store(y + base + k, out);
            else
                V::store_first(y + base + k, out, c - k);
        }
    }
}
