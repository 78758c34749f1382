// The one place that picks the block functions the kernels call: exp over
// doubles, the drift kernels' row updates, erff over floats, the pixel and
// tile finders, the rows of a Gaussian window and the test of which
// localizations reach a band of the Gaussian pass. A vector exp or erff is chosen only on a processor that
// has its instructions and only after it has given the same bits as the
// scalar routine on a set of test values; otherwise, and in a build with
// NIMBRA_SCALAR_ONLY, the portable scalar.hpp runs.
//
// The choice is made once, when a module is imported (choose_exp,
// choose_pair_rows, choose_erf, choose_pixel_finder, choose_tile_finder,
// choose_window_rows, choose_band_test, under the ceiling choose_ceiling
// reads from NIMBRA_VECTOR), never during a call: a lazily made
// choice is a lock that a fork() in the middle of it would leave held in the
// child.
//
// Another instruction set is one more file beside x86_avx2.hpp and one more
// candidate below, as x86_avx512.hpp is for exp and erff.
#pragma once

#include <atomic>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "../common/platform.hpp"
#include "band_test.hpp"
#include "pair_rows.hpp"
#include "scalar.hpp"
#include "window_rows.hpp"

#if defined(NIMBRA_VECTOR_X86)
#include "x86_avx2.hpp"
#include "x86_avx2_rows.hpp"
#include "x86_avx512.hpp"
#include "x86_avx512_band.hpp"
#include "x86_avx512_rows.hpp"
#endif
// The four-point pixel finder needs only what the build targets, so it is
// chosen when compiling: NIMBRA_PIXELS4 says it exists.
#if !defined(NIMBRA_SCALAR_ONLY) && defined(__SSE4_1__)
#define NIMBRA_PIXELS4 1
#include "x86_sse41.hpp"
#if defined(NIMBRA_VECTOR_X86)
#include "x86_avx2_pixels.hpp"
#include "x86_avx512_pixels.hpp"
#endif
#endif

namespace nimbra::vector {

using exp_block_fn = void (*)(const double *, double *, std::int64_t) noexcept;
using erf_block_fn = void (*)(const float *, float *, std::int64_t) noexcept;

// Set at import, read by every call.
inline std::atomic<exp_block_fn> chosen_exp{exp_block_scalar};
inline std::atomic<erf_block_fn> chosen_erf{erf_block_scalar};
inline std::atomic<int> chosen_erf_width{1};

// The drift kernels' row updates (pair_rows.hpp): four lanes at a time where
// the processor can (choose_pair_rows), else two.
using cost_rows_fn = double (*)(const cost_rows_args &, double) noexcept;
using overlap_rows_fn = void (*)(const overlap_rows_args &) noexcept;
inline std::atomic<cost_rows_fn> chosen_cost_rows{cost_rows_portable};
inline std::atomic<overlap_rows_fn> chosen_overlap_rows{overlap_rows_portable};

// Adds a Gaussian window's rows (and their colour) into the images from the
// erf of its pixel edges (window_rows_args): one function for images without
// colour and one for images with, sixteen pixels at a time where the
// processor can (choose_window_rows); null elsewhere, where the Gaussian
// pass's own loop runs.
using window_rows_fn = void (*)(const window_rows_args &) noexcept;
inline std::atomic<window_rows_fn> chosen_window_rows{nullptr};
inline std::atomic<window_rows_fn> chosen_window_color_rows{nullptr};

// Which of a group of localizations reach a band of rows of the Gaussian
// pass (band_test_args), sixteen at a time where the processor can
// (choose_window_rows); null elsewhere, where the pass tests them one by one.
inline std::atomic<band_test_fn> chosen_band_test{nullptr};

#if defined(NIMBRA_PIXELS4)
// The tile finder: four points at a time, or eight or sixteen where the
// processor can (chosen at import by choose_tile_finder).
inline std::atomic<tiles_block_fn> chosen_tiles{tiles_block_sse41};
#endif

// y[k] = exp(x[k]) for k < m, with the platform's bits.
inline void exp_block(const double *x, double *y, std::int64_t m) noexcept {
    chosen_exp.load(std::memory_order_relaxed)(x, y, m);
}

// y[k] = erff(x[k]) for k < m, with the platform's bits; x is only read.
inline void erf_block(const float *x, float *y, std::int64_t m) noexcept {
    chosen_erf.load(std::memory_order_relaxed)(x, y, m);
}

// How many values erf_block takes at a time. A caller whose scratch has room
// may round its count up to a multiple of it (filling the extra inputs with
// a harmless value such as 0): whole vectors are cheaper than a partial one.
inline int erf_block_width() noexcept { return chosen_erf_width.load(std::memory_order_relaxed); }

// candidate(x, out, count) against the scalar routine, value by value, as
// bits. Flags raised by the test values are discarded and traps held, so
// that an import in a process with traps enabled does not die here.
template <class T, class Candidate, class Scalar>
bool same_bits_as_scalar(const std::vector<T> &x, Candidate candidate, Scalar scalar) {
    std::vector<T> out(x.size());
    std::fenv_t env;
    std::feholdexcept(&env);
    candidate(x.data(), out.data(), static_cast<std::int64_t>(x.size()));
    bool same = true;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const T want = scalar(x[k]);
        same &= std::memcmp(&want, &out[k], sizeof(T)) == 0;
    }
    std::fesetenv(&env);
    return same;
}

// The whole range the kernels meet: every table entry, both ends of the
// fast path, the special cases.
inline std::vector<double> exp_test_values() {
    constexpr int count = 1 << 14;
    std::vector<double> x(count);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int k = 0; k < count; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(state >> 11) * 0x1p-53;
        switch (k & 3) {
            case 0:
                x[static_cast<std::size_t>(k)] = -750.0 * u;
                break;  // the whole underflow side
            case 1:
                x[static_cast<std::size_t>(k)] = -4.0 * u;
                break;  // where overlaps live
            case 2:
                x[static_cast<std::size_t>(k)] = -std::ldexp(u, -(k % 60));
                break;  // towards zero
            default:
                x[static_cast<std::size_t>(k)] = 710.0 * u - 5.0;
                break;  // the positive side
        }
    }
    const double edges[] = {0.0,    -0.0,  -0x1p-54, -0x1p-55,  -512.0,   -511.999, -745.2,
                            -746.0, 709.8, 710.0,    -INFINITY, INFINITY, NAN,      -1e-300};
    std::memcpy(x.data(), edges, sizeof(edges));
    return x;
}

// Every range of erff, both signs, the boundaries between ranges, the
// special values and arbitrary bit patterns; a count that is not a multiple
// of 8, so the partial last vector is checked too.
inline std::vector<float> erf_test_values() {
    constexpr int count = (1 << 15) + 5;
    std::vector<float> x(count);
    std::uint32_t state = 0x9e3779b9u;
    for (int k = 0; k < count; ++k) {
        state = state * 1664525u + 1013904223u;
        const float u = static_cast<float>(state >> 8) * 0x1p-24f;
        const float sign = (k & 1) ? -1.0f : 1.0f;
        float &v = x[static_cast<std::size_t>(k)];
        switch ((k >> 1) & 3) {
            case 0:
                v = sign * 7.0f * u;
                break;
            case 1:
                v = sign * (0.8f + 0.5f * u);
                break;
            case 2:
                v = sign * std::ldexp(u, -(k % 140));
                break;
            default:
                v = std::bit_cast<float>(state);
                break;  // any bit pattern
        }
    }
    const float edges[] = {0.0f, -0.0f, 0.84375f, -0.84375f, 1.25f,    -1.25f,    2.857142f, 2.8571432f,
                           6.0f, -6.0f, 0x1p-28f, 0x1p-125f, INFINITY, -INFINITY, NAN,       1e-45f};
    std::memcpy(x.data(), edges, sizeof(edges));
    return x;
}

inline bool has_avx2_fma() { return cpu_has_avx2_fma(); }

inline bool has_avx512() { return cpu_has_avx2_fma() && cpu_has_avx512_dq(); }

// The candidates a block function may use, in priority order, each needing
// what the ones before it need: SSE4.1 (which every x86-64 build targets),
// then AVX2 with FMA, then AVX-512 F and DQ.
enum class candidate : int { scalar, sse41, avx2, avx512 };
inline constexpr const char *candidate_names[] = {"scalar", "sse41", "avx2", "avx512"};

inline const char *name_of(candidate c) { return candidate_names[static_cast<int>(c)]; }

// The best candidate this processor and this build support.
inline candidate supported_candidate() {
#if defined(NIMBRA_VECTOR_X86)
    if (has_avx512()) return candidate::avx512;
    if (has_avx2_fma()) return candidate::avx2;
#endif
#if defined(NIMBRA_PIXELS4)
    return candidate::sse41;
#else
    return candidate::scalar;
#endif
}

// The best candidate the block functions may use: the supported one, or
// the one the environment variable NIMBRA_VECTOR names (for testing each
// candidate on a processor that has a better one). Read once, at import.
inline std::atomic<int> candidate_ceiling{0};

inline void choose_ceiling() {
    const candidate best = supported_candidate();
    const char *asked = std::getenv("NIMBRA_VECTOR");
    if (asked == nullptr || *asked == '\0') {
        candidate_ceiling.store(static_cast<int>(best));
        return;
    }
    for (int k = 0; k <= static_cast<int>(candidate::avx512); ++k) {
        if (std::strcmp(asked, candidate_names[k]) != 0) continue;
        if (k > static_cast<int>(best))
            throw std::invalid_argument("NIMBRA_VECTOR names a candidate this processor or build does not support");
        candidate_ceiling.store(k);
        return;
    }
    throw std::invalid_argument("NIMBRA_VECTOR must be scalar, sse41, avx2 or avx512");
}

inline bool allowed(candidate c) { return candidate_ceiling.load() >= static_cast<int>(c); }

// Which candidate each block function uses, for the modules' __vector__.
struct choice {
    const char *function;
    candidate used;
};

// Called once per module, at import, with the interpreter lock held.
inline choice choose_exp() {
#if defined(NIMBRA_VECTOR_X86)
    auto scalar = [](double v) { return std::exp(v); };
    if (allowed(candidate::avx512) && same_bits_as_scalar(exp_test_values(), exp_block_avx512, scalar)) {
        chosen_exp.store(exp_block_avx512);
        return {"exp", candidate::avx512};
    }
    if (allowed(candidate::avx2) && same_bits_as_scalar(exp_test_values(), exp_block_avx2, scalar)) {
        chosen_exp.store(exp_block_avx2);
        return {"exp", candidate::avx2};
    }
#endif
    return {"exp", candidate::scalar};
}

// Sixteen lanes where the processor has them, else eight.
inline choice choose_erf() {
#if defined(NIMBRA_VECTOR_X86)
    const auto scalar = [](float v) { return std::erf(v); };
    if (allowed(candidate::avx512) && same_bits_as_scalar(erf_test_values(), erf_block_avx512, scalar)) {
        chosen_erf.store(erf_block_avx512);
        chosen_erf_width.store(16);
        return {"erf", candidate::avx512};
    }
    if (allowed(candidate::avx2) && same_bits_as_scalar(erf_test_values(), erf_block_avx2, scalar)) {
        chosen_erf.store(erf_block_avx2);
        chosen_erf_width.store(8);
        return {"erf", candidate::avx2};
    }
#endif
    return {"erf", candidate::scalar};
}

// Exact IEEE products and sums, lane for lane: the instructions are all
// they need.
inline choice choose_pair_rows() {
#if defined(NIMBRA_VECTOR_X86)
    if (allowed(candidate::avx2)) {
        chosen_cost_rows.store(cost_rows_avx2);
        chosen_overlap_rows.store(overlap_rows_avx2);
        return {"pair_rows", candidate::avx2};
    }
#endif
    return {"pair_rows", candidate::scalar};
}

#if defined(NIMBRA_PIXELS4)
// Whether the four-point pixel and tile finders run (SSE4.1).
inline std::atomic<bool> chosen_pixels4{true};
#endif

// The pixel finder of the point bands, four points at a time.
inline choice choose_pixel_finder() {
#if defined(NIMBRA_PIXELS4)
    chosen_pixels4.store(allowed(candidate::sse41));
    if (allowed(candidate::sse41)) return {"pixels", candidate::sse41};
#endif
    return {"pixels", candidate::scalar};
}

// The tile finder is exact IEEE arithmetic with nothing of the platform's
// to match, so the processor's instructions are all it needs. The
// sixteen-point finder hands a last group of eight to the AVX2 one.
inline choice choose_tile_finder() {
#if defined(NIMBRA_PIXELS4) && defined(NIMBRA_VECTOR_X86)
    if (allowed(candidate::avx512)) {
        chosen_tiles.store(tiles_block_avx512);
        return {"tiles", candidate::avx512};
    }
    if (allowed(candidate::avx2)) {
        chosen_tiles.store(tiles_block_avx2);
        return {"tiles", candidate::avx2};
    }
#endif
#if defined(NIMBRA_PIXELS4)
    if (allowed(candidate::sse41)) return {"tiles", candidate::sse41};
#endif
    return {"tiles", candidate::scalar};
}

// Exact IEEE products and sums too, lane for lane.
inline choice choose_window_rows() {
#if defined(NIMBRA_VECTOR_X86)
    if (allowed(candidate::avx512)) {
        chosen_window_rows.store(window_rows_avx512);
        chosen_window_color_rows.store(window_color_rows_avx512);
        return {"window_rows", candidate::avx512};
    }
#endif
    return {"window_rows", candidate::scalar};
}

inline choice choose_band_test() {
#if defined(NIMBRA_VECTOR_X86)
    if (allowed(candidate::avx512)) {
        chosen_band_test.store(band_test_avx512);
        return {"band_test", candidate::avx512};
    }
#endif
    return {"band_test", candidate::scalar};
}

}  // namespace nimbra::vector
