// What the drift kernels' row updates are given (dispatch.hpp), and the
// portable updates: a block's kept pairs, in order, added into the rows of
// their two segments. Each row is four doubles, so that a row takes whole
// vector loads and stores; the fourth lane repeats the third's operations,
// so it raises no flag the third does not.
#pragma once

#include <cstdint>

#include "double2.hpp"

namespace nimbra::vector {

inline constexpr std::int64_t pair_row_width = 4;

// The cost's rows: segment t's gradient x, y, z (and z again) at 4t. For each
// pair k < m, t = e[k] b is added to the sum. t = b exp(-a |d|^2) has
// dt/dd_c = -2 a t d_c = g d_c, and d (dxy[k][0], dxy[k][1], dz[k]) grows
// with the drift of segment tj[k] and shrinks with that of ti[k]: row tj[k]
// gains g d, and then row ti[k] loses it (one segment's row may be both).
struct cost_rows_args {
    const double *e;
    const double (*dxy)[2];
    const double *dz;
    const std::int64_t *ti;
    const std::int64_t *tj;
    double *rows;
    double a, b;
    int m;
};

// The statistics' rows: segment t's observed and null overlap and its pair
// count (twice) at 4t. For each pair k < m, row ti[k] and then row tj[k] gain
// (e_observed[k] b, e_null[k] b, 1, 1).
struct overlap_rows_args {
    const double *e_observed;
    const double *e_null;
    const std::int64_t *ti;
    const std::int64_t *tj;
    double *rows;
    double b;
    int m;
};

// Two lanes at a time: two updates a row where three scalar ones took three
// loads and three stores (the cost's updates alone, 15 M pairs in cache,
// 32 against 61 ms). Returns sum plus the block's kernel values, in order.
inline double cost_rows_portable(const cost_rows_args &w, double sum) noexcept {
    // Locals: the rows' stores could alias the arguments' doubles, which
    // would then be read again on every pair.
    const double *const e = w.e;
    const double (*const dxy)[2] = w.dxy;
    const double *const dz = w.dz;
    const std::int64_t *const ti = w.ti, *const tj = w.tj;
    double *const rows = w.rows;
    const double a = w.a, b = w.b;
    const int m = w.m;
    for (int k = 0; k < m; ++k) {
        const double t = e[k] * b;
        sum = sum + t;
        const double g = -((t + t) * a);
        double *gi = rows + pair_row_width * ti[k];
        double *gj = rows + pair_row_width * tj[k];
        const double2 gxy = double2{g, g} * load2(dxy[k]);
        const double2 gzz = double2{g, g} * double2{dz[k], dz[k]};
        store2(gj, gxy + load2(gj));
        store2(gj + 2, gzz + load2(gj + 2));
        store2(gi, load2(gi) - gxy);
        store2(gi + 2, load2(gi + 2) - gzz);
    }
    return sum;
}

inline void overlap_rows_portable(const overlap_rows_args &w) noexcept {
    // locals, as in cost_rows_portable
    const double *const observed = w.e_observed, *const null = w.e_null;
    const std::int64_t *const ti = w.ti, *const tj = w.tj;
    double *const rows = w.rows;
    const int m = w.m;
    const double2 b2{w.b, w.b}, ones{1.0, 1.0};
    for (int k = 0; k < m; ++k) {
        const double2 ou = double2{observed[k], null[k]} * b2;
        double *ri = rows + pair_row_width * ti[k];
        double *rj = rows + pair_row_width * tj[k];
        store2(ri, load2(ri) + ou);
        store2(rj, load2(rj) + ou);
        store2(ri + 2, load2(ri + 2) + ones);
        store2(rj + 2, load2(rj + 2) + ones);
    }
}

}  // namespace nimbra::vector
