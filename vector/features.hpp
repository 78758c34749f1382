// The instruction sets the vector candidates are written for, each defined
// once: the target string a candidate's functions are compiled with
// (NIMBRA_TARGET_BEGIN) is the one the processor is asked for at import
// (cpu_has_features). Each set holds what the ones before it hold.
#pragma once

#include "../common/platform.hpp"

#define NIMBRA_FEATURES_SSE41 "sse4.1"
#define NIMBRA_FEATURES_AVX2 "avx2,fma"
#define NIMBRA_FEATURES_AVX512 "avx512f,avx512dq,avx2,fma"

namespace nimbra::vector {

// The candidates, in the order of the sets they need.
enum class candidate : int { scalar, sse41, avx2, avx512 };

struct feature_set {
    const char *name;      // as NIMBRA_VECTOR and __vector__ spell it
    const char *features;  // the target string
    bool built;            // whether this build holds its candidates
};

#if defined(NIMBRA_VECTOR_X86)
inline constexpr bool x86_candidates_built = true;
#else
inline constexpr bool x86_candidates_built = false;
#endif

inline constexpr feature_set feature_sets[] = {
    {"scalar", "", true},
    {"sse41", NIMBRA_FEATURES_SSE41, x86_candidates_built},
    {"avx2", NIMBRA_FEATURES_AVX2, x86_candidates_built},
    {"avx512", NIMBRA_FEATURES_AVX512, x86_candidates_built},
};
inline constexpr int candidate_count = static_cast<int>(sizeof feature_sets / sizeof feature_sets[0]);

inline const char *name_of(candidate c) { return feature_sets[static_cast<int>(c)].name; }

// Whether this build and this processor can run candidates of set c.
inline bool supported(candidate c) {
    const feature_set &f = feature_sets[static_cast<int>(c)];
    return f.built && cpu_has_features(f.features);
}

}  // namespace nimbra::vector
