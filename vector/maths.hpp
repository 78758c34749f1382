// exp over doubles and erff over floats, a block at a time, with the
// platform's bits: the one entry to them for the kernels (exp_block,
// erf_block), and their tables of candidates. Each vector candidate is the
// one text of its algorithm (exp_text.hpp, erf_text.hpp) compiled for an
// instruction set, and is chosen only after giving the scalar routine's bits
// on a set of test values on this machine (self_check.hpp).
//
// Another instruction set is a line of the registry
// (common/instruction_sets.hpp), one file of operations (as ops_avx2.hpp),
// its lookups (lookups.hpp), a region that includes the texts below, and
// one more candidate in each table (HACKING.md, "Adding an instruction
// set").
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "../common/platform.hpp"
#include "lookups.hpp"
#include "ops_avx2.hpp"
#include "ops_avx512.hpp"
#include "ops_neon.hpp"
#include "scalar.hpp"
#include "self_check.hpp"
#include "table.hpp"

#if defined(NIMBRA_VECTOR_X86)
namespace nimbra::vector::avx2 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX2)
using V = ops;
using L = lookups;
#include "erf_text.hpp"
#include "exp_text.hpp"
NIMBRA_TARGET_END
}  // namespace nimbra::vector::avx2

NIMBRA_VECTOR_WARNINGS_OFF
namespace nimbra::vector::avx512 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX512)
using V = ops;
using L = lookups;
#include "erf_text.hpp"
#include "exp_text.hpp"
NIMBRA_TARGET_END
}  // namespace nimbra::vector::avx512
NIMBRA_VECTOR_WARNINGS_ON
#endif

#if defined(NIMBRA_VECTOR_ARM64)
namespace nimbra::vector::neon {
using V = ops;
using L = lookups;
#include "exp_text.hpp"
}  // namespace nimbra::vector::neon
#endif

namespace nimbra::vector {

using exp_block_fn = void (*)(const double *, double *, std::int64_t) noexcept;
using erf_block_fn = void (*)(const float *, float *, std::int64_t) noexcept;

struct erf_impl {
    erf_block_fn block;
    int width;  // the values it takes at a time
};

inline bool exp_matches_scalar(const exp_block_fn &f) {
    return same_bits_as_scalar(exp_test_values(), f, [](double v) { return std::exp(v); });
}
inline bool erf_matches_scalar(const erf_impl &f) {
    return same_bits_as_scalar(erf_test_values(), f.block, [](float v) { return std::erf(v); });
}

inline constinit block_table exp_blocks{
    "exp", std::array{
#if defined(NIMBRA_VECTOR_X86)
               candidate_entry<exp_block_fn>{candidate::avx512, avx512::exp_block, exp_matches_scalar},
               candidate_entry<exp_block_fn>{candidate::avx2, avx2::exp_block, exp_matches_scalar},
#endif
#if defined(NIMBRA_VECTOR_ARM64)
               candidate_entry<exp_block_fn>{candidate::neon, neon::exp_block, exp_matches_scalar},
#endif
               candidate_entry<exp_block_fn>{candidate::scalar, exp_block_scalar},
           }};

inline constinit block_table erf_blocks{
    "erf",
    std::array{
#if defined(NIMBRA_VECTOR_X86)
        candidate_entry<erf_impl>{candidate::avx512, {avx512::erf_block, avx512::ops::f32_lanes}, erf_matches_scalar},
        candidate_entry<erf_impl>{candidate::avx2, {avx2::erf_block, avx2::ops::f32_lanes}, erf_matches_scalar},
#endif
        candidate_entry<erf_impl>{candidate::scalar, {erf_block_scalar, 1}},
    }};

// y[k] = exp(x[k]) for k < m, with the platform's bits.
inline void exp_block(const double *x, double *y, std::int64_t m) noexcept { exp_blocks.use()(x, y, m); }

// y[k] = erff(x[k]) for k < m, with the platform's bits; x is only read.
inline void erf_block(const float *x, float *y, std::int64_t m) noexcept { erf_blocks.use().block(x, y, m); }

// How many values erf_block takes at a time. A caller whose scratch has room
// may round its count up to a multiple of it (filling the extra inputs with
// a harmless value such as 0): whole vectors are cheaper than a partial one.
inline int erf_block_width() noexcept { return erf_blocks.use().width; }

}  // namespace nimbra::vector
