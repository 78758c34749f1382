// Large per-call scratch backed by transparent huge pages where the system
// offers them. First touches of 4 KiB pages are very expensive on the
// machines this runs on (tens of milliseconds for tens of megabytes), and a
// call's scratch is touched exactly once; 2 MiB pages cut the faults 512-fold.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "cache_line.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nimbra {

// Uninitialised storage for `count` values of a trivial type.
template <class T>
class huge_buffer {
    static_assert(std::is_trivial_v<T>, "the storage is never constructed");
    static constexpr std::size_t page = std::size_t{1} << 21;

public:
    explicit huge_buffer(std::size_t count) {
        if (count == 0) return;
        if (count > (SIZE_MAX - page) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= page) {
            // aligned_alloc wants a multiple of the alignment
            data_ = static_cast<T *>(std::aligned_alloc(page, (bytes + page - 1) / page * page));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            if (data_ != nullptr) madvise(data_, (bytes + page - 1) / page * page, MADV_HUGEPAGE);
#endif
        } else {
            constexpr std::size_t align =
                alignof(std::max_align_t) > cache_line ? alignof(std::max_align_t) : cache_line;
            data_ = static_cast<T *>(std::aligned_alloc(align, (bytes + align - 1) / align * align));
        }
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~huge_buffer() { std::free(data_); }
    huge_buffer(const huge_buffer &) = delete;
    huge_buffer &operator=(const huge_buffer &) = delete;
    huge_buffer(huge_buffer &&other) noexcept : data_(other.data_) { other.data_ = nullptr; }

    T *get() const { return data_; }
    T &operator[](std::size_t k) const { return data_[k]; }

private:
    T *data_ = nullptr;
};

}  // namespace nimbra
