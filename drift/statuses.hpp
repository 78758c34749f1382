// The failures drift's kernels report on bad input, and their messages.
#pragma once

#include "../common/stop.hpp"

namespace nimbra::drift {

inline constexpr status bad_index = static_cast<status>(static_cast<int>(status::own) + 0);
inline constexpr status bad_segment = static_cast<status>(static_cast<int>(status::own) + 1);

inline const char *message_of(status s) {
    if (s == bad_index) return "idx_i and idx_j must lie in [0, n)";
    if (s == bad_segment) return "times must lie in [0, n_segments) for every paired localization";
    return nullptr;
}

}  // namespace nimbra::drift
