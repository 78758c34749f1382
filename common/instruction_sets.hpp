// Every instruction set the vector candidates are written for, one line
// each. Everything else is derived from this list: whether a build holds a
// set's candidates (the platform layer's gate for its architecture), the
// processor's check at import, the NIMBRA_VECTOR ceiling and its message,
// the names in __vector__, and the tests and scripts that run each set.
#pragma once

#include <cstddef>

#include "platform.hpp"

// The target strings the candidates' functions are compiled with
// (NIMBRA_TARGET_BEGIN), which are also what the processor is asked for:
// macros, since a pragma takes only a literal.
#define NIMBRA_TARGET_SSE41 "sse4.1"
#define NIMBRA_TARGET_AVX2 "avx2,fma"
#define NIMBRA_TARGET_AVX512 "avx512f,avx512dq,avx2,fma"

namespace nimbra::vector {

enum class architecture { any, x86_64, arm64 };

// Whether this build holds vector code for an architecture.
constexpr bool built_for(architecture a) {
    switch (a) {
        case architecture::x86_64:
#if defined(NIMBRA_VECTOR_X86)
            return true;
#else
            return false;
#endif
        case architecture::arm64:
#if defined(NIMBRA_VECTOR_ARM64)
            return true;
#else
            return false;
#endif
        case architecture::any:
            break;
    }
    return true;
}

// The sets, in the order of the registry below.
enum class candidate : int { scalar, sse41, avx2, avx512, neon };

// A set of instruction sets, one bit each.
template <class... Set>
constexpr unsigned sets(Set... s) {
    return (0u | ... | (1u << static_cast<int>(s)));
}

struct instruction_set {
    const char *name;  // as NIMBRA_VECTOR and __vector__ spell it
    architecture arch;
    const char *target;          // its functions' target string ("": the architecture's baseline)
    bool (*present)() noexcept;  // whether the processor has it, asked at import
    unsigned implies;            // the sets whose candidates a processor with this one runs too
};

namespace registry_checks {
inline bool always() noexcept { return true; }
inline bool has_sse41() noexcept { return cpu_has_features(NIMBRA_TARGET_SSE41); }
inline bool has_avx2() noexcept { return cpu_has_features(NIMBRA_TARGET_AVX2); }
inline bool has_avx512() noexcept { return cpu_has_features(NIMBRA_TARGET_AVX512); }
}  // namespace registry_checks

// Advanced SIMD (NEON) is part of every AArch64 processor: nothing to ask.
inline constexpr instruction_set instruction_sets[] = {
    {"scalar", architecture::any, "", registry_checks::always, sets()},
    {"sse41", architecture::x86_64, NIMBRA_TARGET_SSE41, registry_checks::has_sse41, sets(candidate::scalar)},
    {"avx2", architecture::x86_64, NIMBRA_TARGET_AVX2, registry_checks::has_avx2,
     sets(candidate::scalar, candidate::sse41)},
    {"avx512", architecture::x86_64, NIMBRA_TARGET_AVX512, registry_checks::has_avx512,
     sets(candidate::scalar, candidate::sse41, candidate::avx2)},
    {"neon", architecture::arm64, "", registry_checks::always, sets(candidate::scalar)},
};
inline constexpr int candidate_count = static_cast<int>(std::size(instruction_sets));
static_assert(candidate_count == static_cast<int>(candidate::neon) + 1, "one registry line a candidate");

constexpr const instruction_set &set_of(candidate c) { return instruction_sets[static_cast<std::size_t>(c)]; }

inline const char *name_of(candidate c) { return set_of(c).name; }

// Whether this build and this processor can run candidates of set c.
inline bool supported(candidate c) {
    const instruction_set &s = set_of(c);
    return built_for(s.arch) && s.present();
}

// The sets whose candidates a ceiling of c lets the tables use.
constexpr unsigned allowed_under(candidate c) { return sets(c) | set_of(c).implies; }

}  // namespace nimbra::vector
