// One table per block function: its candidates in priority order, each with
// the instruction set it needs (common/instruction_sets.hpp) and whether it
// must first give the scalar routine's bits on a set of test values, the
// last one the portable scalar code, which needs nothing. choose() picks,
// once at import, the first candidate the processor supports, the ceiling
// allows and its check passes; a call reads the choice (use()).
//
// The choice is made at import, never during a call: a lazily made choice
// is a lock that a fork() in the middle of it would leave held in the child.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "../common/instruction_sets.hpp"

namespace nimbra::vector {

template <class Impl>
struct candidate_entry {
    candidate needs;
    Impl impl;
    bool (*check)(const Impl &) = nullptr;  // null: exact IEEE operations, nothing of the platform's to match
};

template <class Impl, std::size_t N>
struct block_table {
    const char *function;  // its key in __vector__
    std::array<candidate_entry<Impl>, N> entries;
    std::atomic<int> chosen;

    constexpr block_table(const char *name, const std::array<candidate_entry<Impl>, N> &list)
        : function(name), entries(list), chosen(static_cast<int>(N) - 1) {
        // not a constant expression, so a table whose last entry is not the
        // scalar code does not compile
        if (list[N - 1].needs != candidate::scalar || list[N - 1].check != nullptr)
            throw std::logic_error("a table ends with its scalar candidate");
    }

    const Impl &use() const noexcept {
        return entries[static_cast<std::size_t>(chosen.load(std::memory_order_relaxed))].impl;
    }
    const Impl &scalar() const noexcept { return entries[N - 1].impl; }
};

// The sets whose candidates the block functions may use: every set this
// build and processor support, or the one the environment variable
// NIMBRA_VECTOR names and the sets it implies (to test each candidate on a
// processor that has a better one). Read once, at import.
inline std::atomic<unsigned> allowed_sets{sets(candidate::scalar)};

// "scalar, sse41, ... or neon": every name of the registry.
inline std::string registry_names() {
    std::string names;
    for (int k = 0; k < candidate_count; ++k) {
        if (k > 0) names += k + 1 < candidate_count ? ", " : " or ";
        names += instruction_sets[k].name;
    }
    return names;
}

inline void choose_ceiling() {
    unsigned every = 0;
    for (int k = 0; k < candidate_count; ++k)
        if (supported(static_cast<candidate>(k))) every |= allowed_under(static_cast<candidate>(k));
    const char *asked = std::getenv("NIMBRA_VECTOR");
    if (asked == nullptr || *asked == '\0') {
        allowed_sets.store(every);
        return;
    }
    for (int k = 0; k < candidate_count; ++k) {
        if (std::strcmp(asked, instruction_sets[k].name) != 0) continue;
        if (!supported(static_cast<candidate>(k)))
            throw std::invalid_argument("NIMBRA_VECTOR names a candidate this processor or build does not support");
        allowed_sets.store(allowed_under(static_cast<candidate>(k)));
        return;
    }
    throw std::invalid_argument("NIMBRA_VECTOR must be " + registry_names());
}

// How each of a table's candidates stands after the choice: used; able to
// run here but passed over (a better one came first, or NIMBRA_VECTOR's
// ceiling lies below it); refused because it did not give the scalar
// routine's bits on this machine; or not held by this build or not run by
// this processor.
enum class standing : signed char { absent = -1, chosen, available, refused, unsupported };

inline const char *name_of(standing s) {
    switch (s) {
        case standing::chosen:
            return "chosen";
        case standing::available:
            return "available";
        case standing::refused:
            return "refused";
        case standing::unsupported:
            return "not supported";
        case standing::absent:
            break;
    }
    return "";
}

// Which candidate a block function uses, for the modules' __vector__, and
// how every candidate of its table stands, by candidate (absent: not one of
// the table's).
struct choice {
    const char *function;
    candidate used;
    std::array<standing, candidate_count> candidates;
    std::array<candidate, candidate_count> order;  // the table's candidates, best first
    int listed;                                    // how many
};

// Called once per table, at import, with the interpreter lock held. Every
// candidate the processor runs is checked, so that one that would be
// refused is reported as such even where a better one is used.
template <class Impl, std::size_t N>
choice choose(block_table<Impl, N> &table) {
    static_assert(N <= candidate_count, "a table holds each candidate once");
    choice made{table.function, candidate::scalar, {}, {}, static_cast<int>(N)};
    made.candidates.fill(standing::absent);
    for (std::size_t k = 0; k < N; ++k) made.order[k] = table.entries[k].needs;
    int chosen = static_cast<int>(N) - 1;  // the scalar entry, which is always taken
    for (std::size_t k = N; k-- > 0;) {    // from the scalar entry up: the best that passes wins
        const candidate_entry<Impl> &e = table.entries[k];
        standing &s = made.candidates[static_cast<std::size_t>(e.needs)];
        if (!supported(e.needs)) {
            s = standing::unsupported;
        } else if (e.check != nullptr && !e.check(e.impl)) {
            s = standing::refused;
        } else {
            s = standing::available;
            if ((allowed_sets.load() & sets(e.needs)) != 0) chosen = static_cast<int>(k);
        }
    }
    made.used = table.entries[static_cast<std::size_t>(chosen)].needs;
    made.candidates[static_cast<std::size_t>(made.used)] = standing::chosen;
    table.chosen.store(chosen);
    return made;
}

}  // namespace nimbra::vector
