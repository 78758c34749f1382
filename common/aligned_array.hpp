// Binding helper shared by both modules.
#pragma once

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

namespace nimbra {

// NumPy accepts arrays whose data are not aligned for their type (a view at
// an odd byte offset, a buffer out of a pickle stream); the kernels read typed
// elements, so such an array is copied into aligned storage first.
template <class T, int Flags>
pybind11::array_t<T, Flags> aligned(const pybind11::array_t<T, Flags> &a) {
    if (a.flags() & pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_) return a;
    pybind11::array_t<T, Flags> copy(std::vector<pybind11::ssize_t>(a.shape(), a.shape() + a.ndim()));
    if (a.nbytes() > 0) std::memcpy(copy.mutable_data(), a.data(), static_cast<std::size_t>(a.nbytes()));
    return copy;
}

}  // namespace nimbra
