// A fixed-size block of zero-initialised values owned by one call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace nimbra {

// calloc lets the kernel supply zero pages, so parts of the block that no
// worker ever writes cost address space, not memory or zeroing time.
template <class T>
class zeroed_buffer {
    static_assert(std::is_trivial_v<T>, "zero bytes must be a valid T");

public:
    explicit zeroed_buffer(std::int64_t count) {
        if (count < 0) throw std::bad_alloc();
        if (count > 0) {
            data_ = static_cast<T *>(std::calloc(static_cast<std::size_t>(count), sizeof(T)));
            if (data_ == nullptr) throw std::bad_alloc();
        }
    }
    ~zeroed_buffer() { std::free(data_); }
    zeroed_buffer(const zeroed_buffer &) = delete;
    zeroed_buffer &operator=(const zeroed_buffer &) = delete;

    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](std::int64_t k) { return data_[k]; }
    const T &operator[](std::int64_t k) const { return data_[k]; }

private:
    T *data_ = nullptr;
};

}  // namespace nimbra
