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
    const std::int64_t stride = slot_stride(nseg);
    const std::int64_t elements = slot_elements(slots, stride);
    zeroed_doubles observed(elements), null(elements), counts(elements);
    const double *mu = in.mu;

    with_pair_view(in, false, [&](const auto &view) {
        auto range = [&](std::int64_t first, std::int64_t end, std::int32_t slot) {
            double *obs = observed.data() + slot * stride;
            double *nul = null.data() + slot * stride;
            double *cnt = counts.data() + slot * stride;
            // arguments of both exponentials, observed then null, per block
            double arg[2 * block_pairs], e[2 * block_pairs];
            std::int64_t ti[block_pairs], tj[block_pairs];
            auto gather = [&](const auto r, int m) {
                if (r.i->segment == r.j->segment) return false;
                const double *mi = mu + 3 * std::int64_t{r.i->segment};
                const double *mj = mu + 3 * std::int64_t{r.j->segment};
                // Raw separation minus drift difference, in this order: the
                // cost kernel groups the same four terms differently.
                double d[3], ec[3];
                for (int c = 0; c < 3; ++c) {
                    d[c] = static_cast<double>(r.i->pos[c]) - static_cast<double>(r.j->pos[c]);
                    ec[c] = d[c] - (mi[c] - mj[c]);
                }
                const double q_obs = (ec[0] * ec[0] + ec[1] * ec[1]) + ec[2] * ec[2];
                const double q_null = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
                arg[m] = -q_obs * a;
                arg[block_pairs + m] = -q_null * a;
                ti[m] = r.i->segment;
                tj[m] = r.j->segment;
                return true;
            };
            auto finish = [&](int m) {
                exp_block(arg, e, m);
                exp_block(arg + block_pairs, e + block_pairs, m);
                for (int k = 0; k < m; ++k) {
                    const double o = e[k] * b;
                    const double u = e[block_pairs + k] * b;
                    obs[ti[k]] += o;
                    obs[tj[k]] += o;
                    nul[ti[k]] += u;
                    nul[tj[k]] += u;
                    cnt[ti[k]] += 1.0;
                    cnt[tj[k]] += 1.0;
                }
            };
            for_pair_blocks(view, first, end, gather, finish);
        };
        run_pair_ranges(range, in.n_pairs, slots);
    });

    segment_stats out;
    const std::size_t size = static_cast<std::size_t>(nseg);
    out.observed.assign(size, 0.0);
    out.null.assign(size, 0.0);
    out.counts.assign(size, 0.0);
    for (std::int32_t k = 0; k < slots; ++k) {
        const std::int64_t base = k * stride;
        for (std::int64_t t = 0; t < nseg; ++t) {
            out.observed[t] += observed[base + t];
            out.null[t] += null[base + t];
            out.counts[t] += counts[base + t];
        }
    }
    return out;
}

}  // namespace nimbra::drift
