// Per-thread rows padded to whole cache lines (the platform layer's
// cache_line), a line apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace nimbra {

// The stride between two threads' rows of `count` values of T: whole lines,
// and a line more between them, since the processor fetches lines in pairs.
template <class T>
constexpr std::int64_t padded_stride(std::int64_t count) {
    constexpr auto per_line = static_cast<std::int64_t>(cache_line / sizeof(T));
    return (count + per_line - 1) / per_line * per_line + per_line;
}

}  // namespace nimbra
