// The kernels without Python, for the platforms the suite cannot run on here
// (scripts/platforms.sh builds this for Windows, macOS and arm64). Runs the
// drift cost and overlap and the point, colour and Gaussian renders on fixed
// data for several thread counts and prints one line per run:
//
//   <workload> threads=<t> <hash of the output bits>
//
// and two probe lines, the hash of the platform's exp over doubles and erff
// over floats on fixed values: a platform whose libm agrees with another's
// must give the same hashes as it; one that differs may differ on the lines
// that use that function (drift: exp; Gaussian renders: erff). Exits 1 when a
// render differs between thread counts or a run differs from its repeat.
//
// The inputs are made with integer arithmetic and exact float operations
// only, so every platform starts from the same bits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../drift/pair_cost.hpp"
#include "../drift/segment_overlap.hpp"
#include "../render/render.hpp"
#include "../vector/maths.hpp"

namespace {

using nimbra::render::pass_kind;

// The SplitMix64 sequence. Unsigned arithmetic wraps modulo 2^64, so a seed fixes the whole
// sequence. Each draw advances `state`, so adding, dropping or reordering a draw in a constructor
// below changes all the data after it, and with it the printed hashes.
struct generator {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // The shift leaves 53 bits, as many as a double's significand holds, so neither the conversion
    // nor the scaling by a power of two rounds. The largest result is 1 - 2^-53.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1), exact
    // A bell-shaped spread in (-1.5, 1.5): a sum of three uniforms, exact in double.
    double bell() { return uniform() + uniform() + uniform() - 1.5; }
    // Gives 0 to n - 1. `n` must be positive: zero would divide by zero, and a negative one would
    // turn into a huge unsigned modulus.
    std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }
};

// FNV-1a, 64 bits: xor a byte in, then multiply. Passing an earlier result as `h` continues that
// hash, as if the two buffers lay one after the other.
std::uint64_t fnv(const void *data, std::size_t bytes, std::uint64_t h = 0xcbf29ce484222325u) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t k = 0; k < bytes; ++k) h = (h ^ p[k]) * 0x100000001b3u;
    return h;
}

// Hashes the bytes of the elements, not their values, so 0.0 and -0.0 give different hashes. An
// empty vector returns `h` unchanged.
template <class T>
std::uint64_t fnv(const std::vector<T> &v, std::uint64_t h = 0xcbf29ce484222325u) {
    return fnv(v.data(), v.size() * sizeof(T), h);
}

const nimbra::interrupt_poll never{};

// Localizations in clusters, each seen in several segments with a drift.
struct drift_case {
    // Three values for each localization, x, y and z side by side; `times` holds its segment, from
    // 0 to n_segments - 1.
    std::vector<double> coords;
    std::vector<std::int64_t> times, idx_i, idx_j;
    // Three values for each segment, always in double, whatever type `run` converts the
    // coordinates to.
    std::vector<double> mu;
    std::int64_t n = 0, n_segments = 40;

    // Makes 300 clusters of 40, so n = 12000, then the pairs and the drift estimate. The members
    // of a cluster lie next to each other, which lets the pair loop name one as the cluster's
    // first index plus an offset.
    drift_case() {
        generator g{1};
        const std::int64_t clusters = 300, per = 40;
        n = clusters * per;
        std::vector<std::int64_t> first(clusters);
        for (std::int64_t c = 0; c < clusters; ++c) {
            const double cx = 5000.0 * g.uniform(), cy = 5000.0 * g.uniform(), cz = 400.0 * g.uniform();
            // Must be read before the cluster's members are appended: it is the index the next
            // localization will get, 40 * c here.
            first[static_cast<std::size_t>(c)] = static_cast<std::int64_t>(times.size());
            for (std::int64_t k = 0; k < per; ++k) {
                const std::int64_t t = g.below(n_segments);
                const double drift = 0.75 * static_cast<double>(t);
                // The drift goes up in x and down in y and leaves z alone; segment 39 is shifted
                // by 29.25. A braced list is evaluated from left to right, which fixes the axis
                // each bell() goes to.
                coords.insert(coords.end(),
                              {cx + 8.0 * g.bell() + drift, cy + 8.0 * g.bell() - drift, cz + 20.0 * g.bell()});
                times.push_back(t);
            }
        }
        // Both ends come from the same cluster. A draw that pairs a localization with itself is
        // skipped, so there are fewer than 200000 pairs and their count must be taken from idx_i.
        // The same pair may occur more than once, and in either order.
        for (std::int64_t p = 0; p < 200000; ++p) {
            const std::int64_t c = g.below(clusters), a = g.below(per), b = g.below(per);
            if (a == b) continue;
            idx_i.push_back(first[static_cast<std::size_t>(c)] + a);
            idx_j.push_back(first[static_cast<std::size_t>(c)] + b);
        }
        // The estimate follows only two thirds of the drift put into the data: 19.5 against 29.25
        // at segment 39.
        for (std::int64_t t = 0; t < n_segments; ++t)
            mu.insert(mu.end(), {0.5 * static_cast<double>(t), -0.5 * static_cast<double>(t), 0.0});
    }

    // Runs one drift kernel on copies of the data in the given types and hashes what it gives. A
    // result of 0 means that the kernel did not return ok; main relies on this.
    template <class Coord, class Index>
    std::uint64_t run(bool overlap, std::int32_t threads) const {
        const std::vector<Coord> c(coords.begin(), coords.end());
        // The largest index is 11999 and the largest segment 39, so the 32-bit instantiation loses
        // nothing here; only the coordinates are rounded when Coord is float.
        const std::vector<Index> t(times.begin(), times.end()), i(idx_i.begin(), idx_i.end()),
            j(idx_j.begin(), idx_j.end());
        // Holds bare pointers into the local copies and `mu`, so the vectors must stay alive and
        // unresized until the kernel returns.
        const nimbra::drift::pair_data<Coord, Index> in{
            c.data(), t.data(), i.data(), j.data(), mu.data(), n, n_segments, static_cast<std::int64_t>(i.size())};
        nimbra::status outcome{};
        if (overlap) {
            std::vector<double> observed(static_cast<std::size_t>(n_segments)), null(observed.size()),
                counts(observed.size());
            nimbra::drift::segment_overlap(in, 12.0, 2.0, threads, never, {observed.data(), null.data(), counts.data()},
                                           outcome);
            if (outcome != nimbra::status::ok) return 0;
            // Hashed from the inside out: observed, null, then counts. Another order would give
            // other hashes for the same results.
            return fnv(counts, fnv(null, fnv(observed)));
        }
        std::vector<double> gradient(static_cast<std::size_t>(3 * n_segments));
        const double cost = nimbra::drift::pair_cost(in, 12.0, 2.0, 0.0, threads, never, gradient.data(), outcome);
        if (outcome != nimbra::status::ok) return 0;
        // The bytes of the cost come first, then the gradient, three values for each segment.
        return fnv(gradient, fnv(&cost, sizeof cost));
    }
};

// Localizations in a field with clusters, some outside the image.
struct render_case {
    std::vector<float> x, y, sx, sy, w, rgb;
    std::int32_t nx = 640, ny = 480;

    // Nine localizations in ten belong to one of ten clusters along a slanted line, and each tenth
    // one is spread over the field. Only cluster members draw from below(), so the two kinds use
    // up different numbers of draws.
    render_case() {
        generator g{2};
        for (int k = 0; k < 60000; ++k) {
            const bool cluster = k % 10 != 0;
            const double cx = cluster ? 64.0 * static_cast<double>(g.below(10)) : 0.0;
            // Both kinds cross the edges. A cluster at cx = 0 reaches down to about -25 in x and
            // y, and the spread ones run from -20 to 660 in x and to 500 in y, against an image of
            // 640 by 480.
            x.push_back(static_cast<float>(cluster ? cx + 30.0 * g.bell() + 20.0 : -20.0 + 680.0 * g.uniform()));
            y.push_back(static_cast<float>(cluster ? cx * 0.7 + 30.0 * g.bell() + 20.0 : -20.0 + 520.0 * g.uniform()));
            sx.push_back(static_cast<float>(0.5 + 3.0 * g.uniform()));
            sy.push_back(static_cast<float>(0.5 + 3.0 * g.uniform()));
            w.push_back(static_cast<float>(0.25 + g.uniform()));
            rgb.insert(rgb.end(), {static_cast<float>(g.uniform()), static_cast<float>(g.uniform()),
                                   static_cast<float>(g.uniform())});
        }
    }

    // Renders into fresh zeroed images and hashes the result, with 0 again for a run that did not
    // return ok.
    std::uint64_t run(bool gaussian, bool colour, std::int32_t threads) const {
        const auto n = static_cast<std::int64_t>(x.size());
        std::vector<float> image(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
        // Stays empty without colour. The target then gets a null pointer, and hashing the empty
        // vector below leaves the hash as it was.
        std::vector<float> color(colour ? 3 * image.size() : 0);
        const nimbra::render::localization_view view{
            x.data(), y.data(), sx.data(), sy.data(), w.data(), colour ? rgb.data() : nullptr, n, 1, 1};
        const nimbra::render::render_target target{image.data(), colour ? color.data() : nullptr, nx, ny, 0.0f, 0.0f,
                                                   1.0f};
        nimbra::status outcome{};
        const std::int64_t count = nimbra::render::run_render(
            view, target, {gaussian ? pass_kind::gaussians : pass_kind::points, 2.7f, 512}, threads, never, outcome);
        if (outcome != nimbra::status::ok) return 0;
        // The returned count is hashed before the pixels, so a change in it shows even when the
        // image is the same.
        return fnv(color, fnv(image, fnv(&count, sizeof count)));
    }
};

std::uint64_t exp_probe() {
    generator g{3};
    std::vector<double> y;
    for (int k = 0; k < 200000; ++k) y.push_back(std::exp(-40.0 * g.uniform()));
    return fnv(y);
}

// The arguments span -4 to 4. The cast to float selects the float overload of std::erf, the one
// the erff line is about.
std::uint64_t erf_probe() {
    generator g{4};
    std::vector<float> y;
    for (int k = 0; k < 200000; ++k) y.push_back(std::erf(static_cast<float>(8.0 * g.uniform() - 4.0)));
    return fnv(y);
}

}  // namespace

int main() {
    nimbra::vector::choose_ceiling();
    using nimbra::vector::choose;
    // Printed first, so that when two machines' hashes differ, the output also tells which
    // candidate each used for each function.
    const nimbra::vector::choice chosen[] = {
        choose(nimbra::vector::exp_blocks),   choose(nimbra::drift::pair_row_updates),
        choose(nimbra::vector::erf_blocks),   choose(nimbra::render::pixel_finders),
        choose(nimbra::render::tile_finders), choose(nimbra::render::window_row_adders),
        choose(nimbra::render::band_tests)};
    std::printf("vector");
    for (const auto &c : chosen) std::printf(" %s=%s", c.function, nimbra::vector::name_of(c.used));
    std::printf("\nprobe exp %016llx\nprobe erff %016llx\n", static_cast<unsigned long long>(exp_probe()),
                static_cast<unsigned long long>(erf_probe()));

    int failures = 0;
    const drift_case drift;
    const render_case render;
    // 1 must come first: the loop below takes its reference hash from that run, and an earlier
    // count would be compared with the initial 0.
    const std::int32_t thread_counts[] = {1, 2, 3, 7, 16};
    struct workload {
        const char *name;
        // When false, the hash may vary with the thread count, and each count is only compared
        // with its own repeat.
        bool same_for_every_thread_count;
        // A plain function pointer, which only lambdas without captures convert to; this is why
        // both cases are passed as arguments.
        std::uint64_t (*run)(const drift_case &, const render_case &, std::int32_t);
    };
    const workload workloads[] = {
        {"drift-cost-f64-i64", false,
         [](const drift_case &d, const render_case &, std::int32_t t) {
             return d.run<double, std::int64_t>(false, t);
         }},
        {"drift-cost-f32-i32", false,
         [](const drift_case &d, const render_case &, std::int32_t t) { return d.run<float, std::int32_t>(false, t); }},
        {"drift-overlap-f64-i64", false,
         [](const drift_case &d, const render_case &, std::int32_t t) { return d.run<double, std::int64_t>(true, t); }},
        {"render-points", true,
         [](const drift_case &, const render_case &r, std::int32_t t) { return r.run(false, false, t); }},
        {"render-points-colour", true,
         [](const drift_case &, const render_case &r, std::int32_t t) { return r.run(false, true, t); }},
        {"render-gaussian", true,
         [](const drift_case &, const render_case &r, std::int32_t t) { return r.run(true, false, t); }},
        {"render-gaussian-colour", true,
         [](const drift_case &, const render_case &r, std::int32_t t) { return r.run(true, true, t); }},
    };
    for (const workload &w : workloads) {
        std::uint64_t first = 0;
        for (const std::int32_t t : thread_counts) {
            const std::uint64_t h = w.run(drift, render, t);
            // The second run happens only if the first gave a nonzero hash. It repeats the whole
            // workload on the same const inputs, so any difference comes from the run itself.
            if (h == 0 || h != w.run(drift, render, t)) {
                std::printf("FAILED %s threads=%d: the run failed or differs from its repeat\n", w.name, t);
                ++failures;
            }
            if (t == 1) first = h;
            // A render that fails at a later count is reported here too, since 0 differs from the
            // reference, so one bad run can add two failures.
            if (w.same_for_every_thread_count && h != first) {
                std::printf("FAILED %s threads=%d: differs from one thread\n", w.name, t);
                ++failures;
            }
            std::printf("%s threads=%d %016llx\n", w.name, t, static_cast<unsigned long long>(h));
        }
    }
    // Reduced to 0 or 1 because a platform may keep only the low bits of an exit status, where a
    // large count could read as success.
    return failures == 0 ? 0 : 1;
}
