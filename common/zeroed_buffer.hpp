// A fixed-size block of zero-initialised values owned by one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "cache_line.hpp"

namespace nimbra {

// calloc lets the kernel supply zero pages, so parts of the block that no
// worker ever writes cost address space, not memory or zeroing time. The
// block starts on a cache line, so per-worker parts laid out in whole lines
// never share one.
template <class T>
class zeroed_buffer {
    static_assert(std::is_trivial_v<T>, "zero bytes must be a valid T");

public:
    explicit zeroed_buffer(std::int64_t count) {
        if (count < 0) throw std::bad_alloc();
        if (count > 0) {
            if (static_cast<std::uint64_t>(count) > (SIZE_MAX - line) / sizeof(T)) throw std::bad_alloc();
            raw_ = std::calloc(static_cast<std::size_t>(count) * sizeof(T) + line, 1);
            if (raw_ == nullptr) throw std::bad_alloc();
            const auto at = (reinterpret_cast<std::uintptr_t>(raw_) + line - 1) / line * line;
            data_ = reinterpret_cast<T *>(at);
        }
    }
    ~zeroed_buffer() { std::free(raw_); }
    zeroed_buffer(const zeroed_buffer &) = delete;
    zeroed_buffer &operator=(const zeroed_buffer &) = delete;

    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](std::int64_t k) { return data_[k]; }
    const T &operator[](std::int64_t k) const { return data_[k]; }

private:
    static constexpr std::size_t line = cache_line;
    void *raw_ = nullptr;
    T *data_ = nullptr;
};

}  // namespace nimbra
