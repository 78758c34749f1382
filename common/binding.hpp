// Binding helpers shared by both modules' binding files: the array argument
// type, unaligned-array copies, the released interpreter lock with its
// signal check, and the translation of a kernel's status into an exception.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "worker_threads.hpp"

namespace nimbra {

// An array argument, converted like pybind11's array_t but for one thing: a
// conversion that fails for want of memory raises MemoryError instead of
// passing the overload over (and ending in TypeError). Any other refusal
// still passes it over.
template <class T, int Flags>
class input_array : public pybind11::array_t<T, Flags> {
public:
    using pybind11::array_t<T, Flags>::array_t;
    input_array() = default;
    static PyObject *convert(PyObject *object) { return pybind11::array_t<T, Flags>::raw_array_t(object); }
};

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

// Releases the interpreter lock for its lifetime. poll() takes the lock back
// for a moment to run the signal handlers and reports whether one raised
// (Ctrl-C's KeyboardInterrupt); the exception then stays pending until the
// call raises it.
class released_lock {
public:
    released_lock() : state_(PyEval_SaveThread()) {}
    ~released_lock() { PyEval_RestoreThread(state_); }
    released_lock(const released_lock &) = delete;
    released_lock &operator=(const released_lock &) = delete;

    interrupt_poll poll() { return {&ask, this}; }

private:
    static bool ask(void *self) {
        auto *lock = static_cast<released_lock *>(self);
        PyEval_RestoreThread(lock->state_);
        const bool raised = PyErr_CheckSignals() != 0;
        lock->state_ = PyEval_SaveThread();
        return raised;
    }
    PyThreadState *state_;
};

// With the lock held again: a kernel's status as the call's exception.
inline void raise_for(status s) {
    switch (s) {
        case status::ok:
            return;
        case status::bad_index:
            throw std::invalid_argument("idx_i and idx_j must lie in [0, n)");
        case status::bad_segment:
            throw std::invalid_argument("times must lie in [0, n_segments) for every paired localization");
        case status::interrupted:
            throw pybind11::error_already_set();
    }
}

}  // namespace nimbra

namespace pybind11::detail {

template <class T, int Flags>
struct pyobject_caster<nimbra::input_array<T, Flags>> {
    using type = nimbra::input_array<T, Flags>;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        PyObject *array = type::convert(src.ptr());
        if (array == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw error_already_set();
            PyErr_Clear();
            return false;
        }
        value = reinterpret_steal<type>(array);
        return true;
    }

    using base = array_t<T, Flags>;  // its name in signatures is ours too

    static handle cast(const handle &src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<base>::name);
};

}  // namespace pybind11::detail
