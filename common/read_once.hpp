// One load of a caller's value.
#pragma once

namespace nimbra {

// Reads a caller's value exactly once: another Python thread may rewrite the
// caller's arrays while the lock is released, so the copy that is checked
// must be the one that is used, never a second load of the same element.
template <class T>
[[gnu::always_inline]] inline T read_once(const T *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

}  // namespace nimbra
