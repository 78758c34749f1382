// The table lookups of the exp and erff texts, per instruction set, beside
// the texts that use them (the texts call L::exp_entries and L::expf_entry,
// where L names the set's lookups): each set reaches its tables in its own
// way (loads and unpacks, permutes, a gather), which an instruction set's
// general operations (ops_*.hpp) need not know.
#pragma once

#include <cstdint>

#include "../common/instruction_sets.hpp"
#include "erf_constants.hpp"
#include "exp_table.hpp"
#include "ops_avx2.hpp"
#include "ops_avx512.hpp"
#include "ops_neon.hpp"

#if defined(NIMBRA_VECTOR_X86)
namespace nimbra::vector::avx2 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX2)

struct lookups {
    using i64 = ops::i64;
    using f64 = ops::f64;

    // expf's 2^(i/32) entry for i = k mod 32 in each lane
    NIMBRA_ALWAYS_INLINE static i64 expf_entry(i64 k) {
        return {_mm256_i64gather_epi64(reinterpret_cast<const long long *>(erf_data::expf_table),
                                       _mm256_and_si256(k.v, _mm256_set1_epi64x(31)), 8)};
    }
    NIMBRA_ALWAYS_INLINE static __m128i entry(long long l) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(exp_data::table + 2 * l));
    }
    // exp's (tail, scale) pair of entry i in each lane: adjacent in the
    // table, so four 16-byte loads and two unpacks (two gathers were slower)
    NIMBRA_ALWAYS_INLINE static void exp_entries(i64 i, f64 &tail, i64 &scale) {
        alignas(32) long long lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lane), i.v);
        const __m256i p01 = _mm256_inserti128_si256(_mm256_castsi128_si256(entry(lane[0])), entry(lane[2]), 1);
        const __m256i p23 = _mm256_inserti128_si256(_mm256_castsi128_si256(entry(lane[1])), entry(lane[3]), 1);
        tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(p01, p23));
        scale = {_mm256_unpackhi_epi64(p01, p23)};
    }
};

NIMBRA_TARGET_END
}  // namespace nimbra::vector::avx2

NIMBRA_VECTOR_WARNINGS_OFF
namespace nimbra::vector::avx512 {
NIMBRA_TARGET_BEGIN(NIMBRA_TARGET_AVX512)

struct lookups {
    using i64 = ops::i64;
    using f64 = ops::f64;

    // expf's 32-entry table from registers: two permutes over sixteen
    // entries each, picked by the index's fifth bit (a gather loads each
    // lane alone)
    NIMBRA_ALWAYS_INLINE static i64 expf_entry(i64 k) {
        const auto *table = reinterpret_cast<const long long *>(erf_data::expf_table);
        const __m512i low = _mm512_permutex2var_epi64(_mm512_load_si512(table), k.v, _mm512_load_si512(table + 8));
        const __m512i high =
            _mm512_permutex2var_epi64(_mm512_load_si512(table + 16), k.v, _mm512_load_si512(table + 24));
        return {_mm512_mask_blend_epi64(_mm512_test_epi64_mask(k.v, _mm512_set1_epi64(16)), low, high)};
    }
    NIMBRA_ALWAYS_INLINE static __m128i entry(long long l) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(exp_data::table + 2 * l));
    }
    // exp's (tail, scale) pairs, a 16-byte load a lane: gathers were slower
    NIMBRA_ALWAYS_INLINE static void exp_entries(i64 i, f64 &tail, i64 &scale) {
        alignas(64) long long lane[8];
        _mm512_store_si512(lane, i.v);
        // even lanes' entries in one vector, odd lanes' in the other
        __m512i even = _mm512_castsi128_si512(entry(lane[0]));
        even = _mm512_inserti64x2(even, entry(lane[2]), 1);
        even = _mm512_inserti64x2(even, entry(lane[4]), 2);
        even = _mm512_inserti64x2(even, entry(lane[6]), 3);
        __m512i odd = _mm512_castsi128_si512(entry(lane[1]));
        odd = _mm512_inserti64x2(odd, entry(lane[3]), 1);
        odd = _mm512_inserti64x2(odd, entry(lane[5]), 2);
        odd = _mm512_inserti64x2(odd, entry(lane[7]), 3);
        tail = _mm512_castsi512_pd(_mm512_unpacklo_epi64(even, odd));
        scale = {_mm512_unpackhi_epi64(even, odd)};
    }
};

NIMBRA_TARGET_END
}  // namespace nimbra::vector::avx512
NIMBRA_VECTOR_WARNINGS_ON
#endif

#if defined(NIMBRA_VECTOR_ARM64)
namespace nimbra::vector::neon {

struct lookups {
    using i64 = ops::i64;
    using f64 = ops::f64;

    // exp's (tail, scale) pair of entry i in each lane: adjacent in the
    // table, so one 16-byte load a lane and two zips
    NIMBRA_ALWAYS_INLINE static void exp_entries(i64 i, f64 &tail, i64 &scale) {
        const auto *table = reinterpret_cast<const std::int64_t *>(exp_data::table);
        const int64x2_t p0 = vld1q_s64(table + 2 * vgetq_lane_s64(i, 0));
        const int64x2_t p1 = vld1q_s64(table + 2 * vgetq_lane_s64(i, 1));
        tail = vreinterpretq_f64_s64(vzip1q_s64(p0, p1));
        scale = vzip2q_s64(p0, p1);
    }
};

}  // namespace nimbra::vector::neon
#endif
