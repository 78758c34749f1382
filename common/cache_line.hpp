// The size of a cache line on the processors this runs on. Per-thread
// scratch that starts on a line of its own and fills whole lines is never
// written by two threads at once through a shared line (false sharing).
#pragma once

#include <cstddef>

namespace nimbra {

inline constexpr std::size_t cache_line = 64;

}  // namespace nimbra
