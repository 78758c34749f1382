// A fixed-size block of zero-initialised values owned by one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "cache_line.hpp"
#include "platform.hpp"

namespace nimbra {

// calloc gives zeroed memory cheaply, but only blocks it maps afresh cost
// nothing where they are never written: glibc serves blocks below a
// threshold (which grows as large blocks are freed) from reused memory that
// it clears whole. A block its users will touch only here and there
// (`sparse`) is therefore mapped for itself when large, so that its untouched
// pages are never made resident; a dense one comes from calloc, whose reused
// memory is cheaper than fresh pages when most of it is written. The block
// starts on a cache line, so per-worker parts laid out in whole lines never
// share one.
template <class T>
class zeroed_buffer {
    static_assert(std::is_trivial_v<T>, "zero bytes must be a valid T");

public:
    explicit zeroed_buffer(std::int64_t count, bool sparse = false) {
        if (count < 0) throw std::bad_alloc();
        if (count > 0) {
            if (static_cast<std::uint64_t>(count) > (SIZE_MAX - mapping_step) / sizeof(T)) throw std::bad_alloc();
            const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
            if (sparse && bytes >= mapped_from) {
                // in whole 2 MiB steps, as every large mapping of the modules: address space only
                mapped_ = (bytes + mapping_step - 1) / mapping_step * mapping_step;
                raw_ = map_zeroed_pages(mapped_);
                if (raw_ == nullptr) mapped_ = 0;
            } else {
                raw_ = std::calloc(bytes + line, 1);
            }
            if (raw_ == nullptr) throw std::bad_alloc();
            const auto at = (reinterpret_cast<std::uintptr_t>(raw_) + line - 1) / line * line;
            data_ = reinterpret_cast<T *>(at);
        }
    }
    ~zeroed_buffer() {
        if (mapped_ != 0)
            unmap_pages(raw_, mapped_);
        else
            std::free(raw_);
    }
    zeroed_buffer(const zeroed_buffer &) = delete;
    zeroed_buffer &operator=(const zeroed_buffer &) = delete;

    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](std::int64_t k) { return data_[k]; }
    const T &operator[](std::int64_t k) const { return data_[k]; }

private:
    static constexpr std::size_t line = cache_line;
    static constexpr std::size_t mapped_from = std::size_t{1} << 18;  // a mapping's cost is a few microseconds
    static constexpr std::size_t mapping_step = std::size_t{1} << 21;
    void *raw_ = nullptr;
    std::size_t mapped_ = 0;  // bytes mapped for this block, 0 when from calloc
    T *data_ = nullptr;
};

}  // namespace nimbra
