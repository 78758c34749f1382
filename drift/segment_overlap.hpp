// Per-segment quality figures of a drift estimate: the overlap of the
// cross-segment pairs touching each segment with and without the drift
// correction, and how many such pairs there are.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "pair_cost.hpp"

namespace nimbra::drift {

struct segment_stats {
    std::vector<double> observed, null, counts;  // (n_segments,) each
};

template <class Coord, class Index>
segment_stats segment_overlap(const pair_data<Coord, Index> &in, double sigma, double sigma_factor,
                              std::int32_t n_threads) {
    const overlap_kernel kern(sigma, sigma_factor);
    const double a = kern.a;
    const double b = kern.b;

    const std::int32_t slots = thread_count(n_threads, in.n_pairs);
    const std::int64_t nseg = in.n_segments;
    const std::int64_t elements = slot_elements(slots, nseg);
    zeroed_doubles observed(elements), null(elements), counts(elements);
    const std::unique_ptr<located[]> rows = locate(in, false);

    auto range = [&](std::int64_t first, std::int64_t end, std::int32_t slot) {
        double *obs = observed.data() + slot * nseg;
        double *nul = null.data() + slot * nseg;
        double *cnt = counts.data() + slot * nseg;
        for_pairs(in, rows.get(), first, end, [&](const pair_rows r) {
            const std::int64_t ti = r.i->segment;
            const std::int64_t tj = r.j->segment;
            if (ti == tj) return;
            const double *mi = in.mu + 3 * ti;
            const double *mj = in.mu + 3 * tj;
            // Raw separation minus drift difference, in this order: the
            // cost kernel groups the same four terms differently.
            double d[3], e[3];
            for (int c = 0; c < 3; ++c) {
                d[c] = r.i->pos[c] - r.j->pos[c];
                e[c] = d[c] - (mi[c] - mj[c]);
            }
            const double q_obs = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2];
            const double q_null = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
            const double o = std::exp(-q_obs * a) * b;
            const double u = std::exp(-q_null * a) * b;
            obs[ti] += o;
            obs[tj] += o;
            nul[ti] += u;
            nul[tj] += u;
            cnt[ti] += 1.0;
            cnt[tj] += 1.0;
        });
    };
    run_pair_ranges(range, in.n_pairs, slots);

    segment_stats out;
    const std::size_t size = static_cast<std::size_t>(nseg);
    out.observed.assign(size, 0.0);
    out.null.assign(size, 0.0);
    out.counts.assign(size, 0.0);
    for (std::int32_t k = 0; k < slots; ++k) {
        const std::int64_t base = k * nseg;
        for (std::int64_t t = 0; t < nseg; ++t) {
            out.observed[t] += observed[base + t];
            out.null[t] += null[base + t];
            out.counts[t] += counts[base + t];
        }
    }
    return out;
}

}  // namespace nimbra::drift
