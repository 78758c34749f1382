// Large per-call scratch backed by transparent huge pages where the system
// offers them. First touches of 4 KiB pages are very expensive on the
// machines this runs on (tens of milliseconds for tens of megabytes), and a
// call's scratch is touched exactly once; 2 MiB pages cut the faults 512-fold.
//
// On Linux the pages are mapped for the buffer alone and unmapped with it,
// not taken from the allocator: marking part of the allocator's heap for huge
// pages outlives the buffer, and a later small allocation that touches the
// marked range then makes a whole 2 MiB page resident. A call's memory would
// depend on what earlier calls did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "cache_line.hpp"
#include "platform.hpp"

namespace nimbra {

// A huge page. A buffer may end in one that is only partly used, and all of
// it counts as resident once touched.
inline constexpr std::size_t huge_page_bytes = std::size_t{1} << 21;

// Uninitialised storage for `count` values of a trivial type.
template <class T>
class huge_buffer {
    static_assert(std::is_trivial_v<T>, "the storage is never constructed");
    static constexpr std::size_t page = huge_page_bytes;

public:
    explicit huge_buffer(std::size_t count) {
        if (count == 0) return;
        if (count > (SIZE_MAX - 2 * page) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= page) {
            const std::size_t rounded = (bytes + page - 1) / page * page;
            if constexpr (huge_pages_available) {
                data_ = static_cast<T *>(map_huge_pages(rounded, page));
                if (data_ == nullptr) throw std::bad_alloc();
                mapped_ = rounded;
                return;
            }
            data_ = static_cast<T *>(aligned_allocate(page, rounded));
        } else {
            constexpr std::size_t align =
                alignof(std::max_align_t) > cache_line ? alignof(std::max_align_t) : cache_line;
            data_ = static_cast<T *>(aligned_allocate(align, (bytes + align - 1) / align * align));
        }
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~huge_buffer() { release(); }
    huge_buffer(const huge_buffer &) = delete;
    huge_buffer &operator=(const huge_buffer &) = delete;
    huge_buffer(huge_buffer &&other) noexcept : data_(other.data_), mapped_(other.mapped_) {
        other.data_ = nullptr;
        other.mapped_ = 0;
    }

    T *get() const { return data_; }
    T &operator[](std::size_t k) const { return data_[k]; }

private:
    void release() noexcept {
        if (mapped_ != 0)
            unmap_pages(data_, mapped_);
        else
            aligned_release(data_);
    }

    T *data_ = nullptr;
    std::size_t mapped_ = 0;  // bytes mapped for this buffer alone, 0 when from the allocator
};

}  // namespace nimbra
