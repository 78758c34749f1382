// The size of a cache line on the processors this runs on. Per-thread
// scratch that starts on a line of its own and fills whole lines is never
// written by two threads at once through a shared line (false sharing).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbra {

inline constexpr std::size_t cache_line = 64;

// The stride between two threads' rows of `count` values of T: whole lines,
// and a line more between them, since the processor fetches lines in pairs.
template <class T>
constexpr std::int64_t padded_stride(std::int64_t count) {
    constexpr auto per_line = static_cast<std::int64_t>(cache_line / sizeof(T));
    return (count + per_line - 1) / per_line * per_line + per_line;
}

}  // namespace nimbra
