// Binding helpers shared by both modules' binding files: the array and
// scalar argument types, the conversion of array-likes once per call,
// unaligned-array copies, the released interpreter lock with its signal
// check, and the translation of a kernel's status into an exception.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "worker_threads.hpp"

namespace nimbra {

// With a Python exception set by a failed conversion: true (the exception
// cleared) when it is a refusal to convert, which passes the overload over;
// anything else (MemoryError, KeyboardInterrupt, an error raised by the
// argument's own __float__, __index__ or __array__) propagates as itself.
// A warning made an error is a refusal: the conversion would have lost
// something.
inline bool refused() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_Warning)) {
        PyErr_Clear();
        return true;
    }
    throw pybind11::error_already_set();
}

// A scalar argument, converted as pybind11 converts T except that only a
// refusal passes the overload over (refused()).
template <class T>
struct scalar {
    T value;
};
using real = scalar<double>;
using real32 = scalar<float>;
using int32 = scalar<std::int32_t>;
using flag = scalar<bool>;

// An array argument, converted like pybind11's array_t except that only a
// refusal passes the overload over (refused()).
template <class T, int Flags>
class input_array : public pybind11::array_t<T, Flags> {
public:
    using pybind11::array_t<T, Flags>::array_t;
    input_array() = default;
    static PyObject *convert(PyObject *object) { return pybind11::array_t<T, Flags>::raw_array_t(object); }
};

// Whether an argument carries its own element type without being an array:
// pandas and xarray objects, dask arrays, memoryviews (NumPy's array
// protocols, the buffer protocol). Lists and tuples do not.
inline bool carries_element_type(PyObject *o) {
    if (PyList_Check(o) || PyTuple_Check(o) || pybind11::isinstance<pybind11::array>(o)) return false;
    if (PyObject_CheckBuffer(o)) return true;
    // Looked up on the type, as NumPy does: a pandas object answers unknown
    // names on the instance with its columns.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(o));
    return PyObject_HasAttrString(type, "__array__") || PyObject_HasAttrString(type, "__array_interface__") ||
           PyObject_HasAttrString(type, "__array_struct__");
}

// Re-registers the overloaded function `name` of module m behind one that
// first turns each array-like among `params` (positional or by keyword) into
// an array of its own element type, once per call: the overloads then hold
// it to the rule of an array of that type (no overload that would lose
// precision or wrap an index), and a dask array is computed once, not once
// for each overload tried. Lists and every other argument reach the
// overloads as given; the docstring and the TypeError are the overloads'.
template <std::size_t N>
void convert_array_likes_once(pybind11::module_ &m, const char *name, const std::array<const char *, N> &params) {
    namespace py = pybind11;
    const py::object typed = m.attr(name);
    const std::string doc = py::str(typed.attr("__doc__"));
    py::delattr(m, name);
    // An array of the object's own element type, or the object itself when
    // NumPy refuses it (the overloads then refuse it as given).
    const auto convert = [](PyObject *o) -> py::object {
        auto &api = py::detail::npy_api::get();
        PyObject *a = api.PyArray_FromAny_(o, nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
        if (a != nullptr) return py::reinterpret_steal<py::object>(a);
        refused();
        return py::reinterpret_borrow<py::object>(o);
    };
    py::options options;
    options.disable_function_signatures();
    m.def(
        name,
        [typed, params, convert](const py::args &args, const py::kwargs &kwargs) -> py::object {
            // Copies of the arguments only once one needs converting: arrays
            // and lists, the common case, go on as they came.
            std::optional<py::list> given;
            std::optional<py::dict> named;
            for (std::size_t k = 0; k < N; ++k) {
                const bool positional = k < args.size();
                PyObject *v = positional ? args[k].ptr() : PyDict_GetItemString(kwargs.ptr(), params[k]);
                if (v == nullptr || !carries_element_type(v)) continue;
                if (!given) {
                    given.emplace(args);
                    named.emplace(kwargs);
                }
                if (positional)
                    (*given)[k] = convert(v);
                else
                    (*named)[params[k]] = convert(v);
            }
            if (given) return typed(**given, ***named);
            PyObject *result = PyObject_Call(typed.ptr(), args.ptr(), kwargs.ptr());
            if (result == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(result);
        },
        doc.c_str());
}

// Refuses the import on a processor older than the one the build was
// compiled for, which would otherwise end the interpreter at the first
// instruction it lacks.
inline void require_build_baseline() {
    if (!cpu_has_build_baseline())
        throw pybind11::import_error(
            "this build needs an x86-64-v2 processor (SSE4.2 and POPCNT); build it from source for this one");
}

// Refuses the import in any interpreter but the main one. The module
// declares sub-interpreters unsupported, which isolated ones enforce; a
// legacy one would load it, and its end would run the exit guard's hook
// (registered with that interpreter's atexit) without the process exiting.
inline void require_main_interpreter(const char *module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        throw pybind11::import_error(std::string(module) + " can only be imported in the main interpreter");
}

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

// An argument as the call reads it: a view of the caller's array made for
// the call, so that its shape, strides and data pointer are read from the
// caller's array once, into an object no other code can reach, while the
// view's reference to the array makes NumPy refuse to resize it. Another
// thread may still assign to the caller's array's shape or dtype during the
// call (a free-threaded interpreter runs it alongside); the call sees the
// array as it was when read, or refuses what no longer fits its type.
template <class T, int Flags>
pybind11::array_t<T, Flags> held(const pybind11::array_t<T, Flags> &a) {
    namespace py = pybind11;
    static constexpr const char *changed = "an array argument changed while the call read it";
    auto &api = py::detail::npy_api::get();
    PyObject *view = api.PyArray_View_(a.ptr(), nullptr, reinterpret_cast<PyObject *>(api.PyArray_Type_));
    if (view == nullptr) {
        // NumPy's refusal of extents read while another thread rewrote them
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        throw std::invalid_argument(changed);
    }
    auto own = py::reinterpret_steal<py::array>(view);
    if (!py::array_t<T, Flags>::check_(own)) throw std::invalid_argument(changed);
    return aligned(py::reinterpret_borrow<py::array_t<T, Flags>>(own));
}

// Interpreter exit while a daemon thread is inside a call. From the moment
// the interpreter finalizes, a thread other than the exiting one that takes
// the lock again is ended by CPython on the spot (pthread_exit), unwinding
// through frames that may not unwind and out from under the call's running
// workers. So the module's atexit hook (exit_guard::hook, run by the exiting
// thread before the interpreter finalizes) raises `exiting` and waits, with
// the lock released, until no other thread is inside a call's released
// region; from then on such a thread never takes the lock again: its polls
// stop the call, and when the workers are joined it parks until the process
// ends, which then exits with the main thread's status. A call that starts
// on another thread after the hook (from a later atexit handler) keeps the
// lock for its whole length instead: the interpreter cannot finalize while
// it holds it, so the call runs to its end and returns.
//
// atexit's handlers also run without an exit (atexit._run_exitfuncs()); the
// hook then raises nothing and registers itself again, since the run
// cleared every handler.
struct exit_guard {
    inline static std::atomic<bool> exiting{false};
    inline static std::atomic<std::thread::id> exiting_thread{};
    inline static std::atomic<int> inside{0};  // threads in a released region, not parked

    static bool other_thread_exiting() { return exiting.load() && exiting_thread.load() != std::this_thread::get_id(); }

    // Whether the handlers run because the interpreter is exiting: then no
    // Python frame is running on this thread, and threading's shutdown,
    // which the exit runs first, has marked itself.
    static bool interpreter_exiting() {
        if (PyEval_GetFrame() != nullptr) return false;
        PyObject *threading = PyImport_GetModule(pybind11::str("threading").ptr());
        if (threading == nullptr) {
            PyErr_Clear();
            return true;  // never imported: nothing to ask
        }
        PyObject *mark = PyObject_GetAttrString(threading, "_SHUTTING_DOWN");
        Py_DECREF(threading);
        if (mark == nullptr) {
            PyErr_Clear();
            return true;  // a threading without the mark: guard as before
        }
        const int shutting_down = PyObject_IsTrue(mark);
        Py_DECREF(mark);
        if (shutting_down < 0) PyErr_Clear();
        return shutting_down != 0;
    }

    // Registered with atexit at import. Waits at most a few seconds: every
    // call polls well within that, and a hang at exit would be worse.
    static void hook() {
        if (!interpreter_exiting()) {
            // Once the running handlers return: registering now would be
            // cleared with them.
            if (Py_AddPendingCall(&register_again, nullptr) != 0) PyErr_Clear();
            return;
        }
        exiting_thread.store(std::this_thread::get_id());
        exiting.store(true);
        PyThreadState *state = PyEval_SaveThread();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(state);
    }

    // A plain function of the interpreter's, not a pybind11 one: pybind11's
    // call path touches thread-local state of the module, which
    // LeakSanitizer then fails to read at exit.
    static PyObject *hook_entry(PyObject *, PyObject *) {
        hook();
        Py_RETURN_NONE;
    }
    inline static PyMethodDef hook_def{"_nimbra_exit_hook", &hook_entry, METH_NOARGS, nullptr};

    // With the lock held, raising on failure.
    static int register_with_atexit() {
        PyObject *function = PyCFunction_New(&hook_def, nullptr);
        if (function == nullptr) return -1;
        PyObject *atexit = PyImport_ImportModule("atexit");
        PyObject *done = atexit == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", function);
        Py_XDECREF(atexit);
        Py_DECREF(function);
        if (done == nullptr) return -1;
        Py_DECREF(done);
        return 0;
    }
    static int register_again(void *) {
        if (register_with_atexit() != 0) PyErr_WriteUnraisable(nullptr);
        return 0;
    }
    static void register_hook() {
        if (register_with_atexit() != 0) throw pybind11::error_already_set();
    }

    [[noreturn]] static void park() noexcept {
        inside.fetch_sub(1);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

// Releases the interpreter lock for its lifetime. poll() takes the lock back
// for a moment to run the signal handlers and reports whether one raised
// (Ctrl-C's KeyboardInterrupt); the exception then stays pending until the
// call raises it. Once the interpreter is exiting (exit_guard) a thread
// other than the exiting one stops its call instead and never takes the
// lock back, and a call starting on such a thread keeps the lock.
class released_lock {
public:
    released_lock() : last_(std::chrono::steady_clock::now()) {
        // Counted before the look, as the hook raises the flag before it
        // counts: one of the two sees the other, with or without a GIL.
        exit_guard::inside.fetch_add(1);
        if (exit_guard::other_thread_exiting()) {
            exit_guard::inside.fetch_sub(1);
            return;
        }
        state_ = PyEval_SaveThread();
    }
    ~released_lock() {
        if (state_ == nullptr) return;
        if (exit_guard::other_thread_exiting()) exit_guard::park();
        PyEval_RestoreThread(state_);
        exit_guard::inside.fetch_sub(1);
    }
    released_lock(const released_lock &) = delete;
    released_lock &operator=(const released_lock &) = delete;

    interrupt_poll poll() { return {&ask, this, &last_}; }

private:
    static bool ask(void *self) {
        auto *lock = static_cast<released_lock *>(self);
        if (lock->state_ == nullptr) return PyErr_CheckSignals() != 0;
        if (exit_guard::other_thread_exiting()) return true;
        PyEval_RestoreThread(lock->state_);
        const bool raised = PyErr_CheckSignals() != 0;
        lock->state_ = PyEval_SaveThread();
        return raised;
    }
    PyThreadState *state_ = nullptr;              // null: the lock is kept
    std::chrono::steady_clock::time_point last_;  // the call's poll clock
};

// With the lock held again: a kernel's status as the call's exception;
// `message_of` gives the messages of the module's own failures.
inline void raise_for(status s, const char *(*message_of)(status) = nullptr) {
    if (s == status::ok) return;
    if (s == status::interrupted) throw pybind11::error_already_set();
    const char *message = message_of != nullptr ? message_of(s) : nullptr;
    throw std::invalid_argument(message != nullptr ? message : "an unknown failure");
}

// What each module does first at import: refuse an interpreter or a
// processor it cannot serve, then its docstring, its version and the exit
// guard's hook.
inline void start_module(pybind11::module_ &m, const char *name, const char *doc) {
    require_main_interpreter(name);
    require_build_baseline();
    m.doc() = doc;
    m.attr("__version__") = NIMBRA_VERSION;
    exit_guard::register_hook();
}

}  // namespace nimbra

namespace pybind11::detail {

template <class T, int Flags>
struct pyobject_caster<nimbra::input_array<T, Flags>> {
    using type = nimbra::input_array<T, Flags>;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        PyObject *array = type::convert(src.ptr());
        if (array == nullptr) return !nimbra::refused();
        value = reinterpret_steal<type>(array);
        return true;
    }

    using base = array_t<T, Flags>;  // its name in signatures is ours too

    static handle cast(const handle &src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<base>::name);
};

// pybind11's arithmetic and bool conversions, step for step, but for which
// exceptions pass the overload over.
template <class T>
struct type_caster<nimbra::scalar<T>> {
    bool load(handle src, bool convert) {
        if (!src) return false;
        if constexpr (std::is_same_v<T, bool>) {
            return load_bool(src, convert);
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!convert && !PyFloat_Check(src.ptr()) && !PyLong_Check(src.ptr())) return false;
            const double d = PyFloat_AsDouble(src.ptr());
            if (d == -1.0 && PyErr_Occurred()) {
                nimbra::refused();
                return convert && PyNumber_Check(src.ptr()) && load_converted(PyNumber_Float(src.ptr()));
            }
            value.value = static_cast<T>(d);
            return true;
        } else {
            static_assert(std::is_same_v<T, std::int32_t>);
            if (PyFloat_Check(src.ptr())) return false;  // no silent truncation
            if (!convert && !PyLong_Check(src.ptr()) && !PyIndex_Check(src.ptr())) return false;
            const long long v = PyLong_AsLongLong(src.ptr());  // 64-bit everywhere; long is 32 on Windows
            if (v == -1 && PyErr_Occurred()) {
                nimbra::refused();
                return convert && PyNumber_Check(src.ptr()) && load_converted(PyNumber_Long(src.ptr()));
            }
            if (v != static_cast<long long>(static_cast<T>(v))) return false;
            value.value = static_cast<T>(v);
            return true;
        }
    }

    static handle cast(nimbra::scalar<T> src, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(src.value, policy, parent);
    }
    PYBIND11_TYPE_CASTER(nimbra::scalar<T>, make_caster<T>::name);

private:
    // The value after Python's own float() or int(): a second, strict look.
    bool load_converted(PyObject *converted) {
        if (converted == nullptr) return !nimbra::refused();
        const object held = reinterpret_steal<object>(converted);
        return load(held, false);
    }

    bool load_bool(handle src, bool convert) {
        if (src.ptr() == Py_True || src.ptr() == Py_False) {
            value.value = src.ptr() == Py_True;
            return true;
        }
        const char *type_name = Py_TYPE(src.ptr())->tp_name;
        const bool numpy_bool = std::strcmp("numpy.bool", type_name) == 0 || std::strcmp("numpy.bool_", type_name) == 0;
        if (!convert && !numpy_bool) return false;
        int res = -1;
        if (src.is_none()) {
            res = 0;
        } else if (PyNumberMethods *number = Py_TYPE(src.ptr())->tp_as_number; number && number->nb_bool) {
            res = number->nb_bool(src.ptr());
            if (res < 0) return !nimbra::refused();
        }
        if (res != 0 && res != 1) return false;
        value.value = res != 0;
        return true;
    }
};

}  // namespace pybind11::detail
