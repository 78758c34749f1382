// exp over doubles, V::f64_lanes at a time: the platform's scalar algorithm
// (glibc's, FMA variant; ARM optimized-routines' exp, as in glibc 2.28+)
// operation for operation, so that the bits are the same. x = k ln2/128 + r;
// 2^(k/128) from a 128-entry table times a degree-5 polynomial in r. Lanes
// outside the table path (tiny, huge, special arguments) are recomputed by
// the scalar exp, from a harmless value meanwhile, so that no lane raises a
// flag that the scalar exp would not.
//
// Written once: included once per instruction set, inside its target
// region, where V names that set's operations (ops_*.hpp) and L its table
// lookups (lookups.hpp). No include guard.

namespace exp_text {

// Top bits of |x| between which the table path is exact: 2^-54 <= |x| < 512.
inline constexpr std::int64_t fast_top_min = 0x3c9;
inline constexpr std::int64_t fast_top_max = 0x407;
inline constexpr int scale_shift = 52 - 7;  // k / 128 into the exponent field

// The algorithm's constants, made once a block: made in each vector's steps,
// the compiler reloaded them there.
struct constants {
    V::f64 inv_ln2_n, shift, neg_hi, neg_lo, c2, c3, c4, c5, harmless;
    V::i64 exponent_mask, table_mask, top_min, top_max;
};

NIMBRA_ALWAYS_INLINE inline constants make_constants() {
    namespace e = exp_data;
    return {V::set_d(e::inv_ln2_n),    V::set_d(e::shift), V::set_d(e::neg_ln2_hi_n),
            V::set_d(e::neg_ln2_lo_n), V::set_d(e::c2),    V::set_d(e::c3),
            V::set_d(e::c4),           V::set_d(e::c5),    V::set_d(-1.0),
            V::set_l(0x7ff),           V::set_l(127),      V::set_l(fast_top_min),
            V::set_l(fast_top_max)};
}

// The lanes of `special` outside the table path, by the scalar exp: out of
// line, so that the vector path keeps its constants in registers.
NIMBRA_COLD inline void special_lanes(const double *x, double *y, unsigned special) noexcept {
    for (; special != 0; special &= special - 1) {
        const int l = std::countr_zero(special);
        y[l] = std::exp(x[l]);
    }
}

NIMBRA_ALWAYS_INLINE inline void one_vector(const constants &c, const double *x, double *y) noexcept {
    using f64 = V::f64;
    using i64 = V::i64;
    const f64 given = V::load(x);
    const i64 abstop = V::bit_and(V::shift_right_logical(V::as_i64(given), 52), V::set_l(0x7ff));
    const auto special = V::either(V::gt(V::set_l(fast_top_min), abstop), V::gt(abstop, V::set_l(fast_top_max)));
    const bool any_special = V::any(special);
    // Where no lane is special (a branch well predicted), the chain of
    // waits starts at x itself, which bounds a block in cache.
    const f64 vx = any_special ? V::select(special, given, c.harmless) : given;

    f64 kd = V::fma(vx, c.inv_ln2_n, c.shift);
    const i64 ki = V::as_i64(kd);
    kd = V::sub(kd, c.shift);
    f64 r = V::fma(kd, c.neg_hi, vx);
    r = V::fma(kd, c.neg_lo, r);
    f64 tail;
    i64 scale_bits;
    L::exp_entries(V::bit_and(ki, c.table_mask), tail, scale_bits);
    const f64 scale = V::as_f64(V::add(scale_bits, V::shift_left(ki, scale_shift)));
    const f64 c23 = V::fma(r, c.c3, c.c2);
    const f64 tail_r = V::add(r, tail);
    const f64 r2 = V::mul(r, r);
    const f64 c45 = V::fma(r, c.c5, c.c4);
    f64 tmp = V::fma(c23, r2, tail_r);
    tmp = V::fma(V::mul(r2, r2), c45, tmp);
    V::store(y, V::fma(scale, tmp, scale));

    if (any_special) special_lanes(x, y, V::bits(special));
}

}  // namespace exp_text

// y[k] = exp(x[k]) for k < m; only x[0 .. m) is read and y[0 .. m) written.
inline void exp_block(const double *x, double *y, std::int64_t m) noexcept {
    constexpr int w = V::f64_lanes;
    const exp_text::constants c = exp_text::make_constants();
    std::int64_t k = 0;
    for (; k + w <= m; k += w) exp_text::one_vector(c, x + k, y + k);
    if (k < m) {  // the last values in a whole vector, the other lanes harmless
        alignas(64) double in[w], out[w];
        const int n = static_cast<int>(m - k);
        for (int l = 0; l < w; ++l) in[l] = l < n ? x[k + l] : -1.0;
        exp_text::one_vector(c, in, out);
        for (int l = 0; l < n; ++l) y[k + l] = out[l];
    }
}
