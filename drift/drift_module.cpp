// The _drift module: argument binding, shape checks and result conversion
// around the pair kernels, which know nothing of Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "../common/binding.hpp"
#include "../vector/maths.hpp"
#include "../vector/report.hpp"
#include "pair_cost.hpp"
#include "segment_overlap.hpp"
#include "statuses.hpp"

namespace py = pybind11;
using nimbra::drift::pair_data;

namespace {

// Exact dtype and C order, never a forced cast: this is what lets the overload
// chain pick the combination the caller's arrays already have.
template <class T>
using exact_array = nimbra::input_array<T, py::array::c_style>;
using mu_array = nimbra::input_array<double, py::array::c_style | py::array::forcecast>;

// Looks at ndim and extents only, never at values; runs with the lock held,
// before anything is allocated.
void check_drift_inputs(const py::array &coords, const py::array &times, const py::array &idx_i, const py::array &idx_j,
                        const py::array &mu) {
    if (coords.ndim() != 2 || coords.shape(1) != 3) throw std::invalid_argument("coords must be (n, 3)");
    if (mu.ndim() != 2 || mu.shape(1) != 3) throw std::invalid_argument("mu must be (n_segments, 3)");
    if (times.ndim() != 1 || times.shape(0) != coords.shape(0))
        throw std::invalid_argument("times must be (n,), one per localization");
    if (idx_i.ndim() != 1 || idx_j.ndim() != idx_i.ndim() || idx_i.size() != idx_j.size())
        throw std::invalid_argument("idx_i and idx_j must be matching 1-D arrays");
}

// The arrays of one call, the call's own views, checked and in aligned
// storage; they stay alive as long as the view of them is used.
template <class Coord, class Index>
struct drift_arrays {
    py::array_t<Coord, py::array::c_style> coords;
    py::array_t<Index, py::array::c_style> times, idx_i, idx_j;
    py::array_t<double, py::array::c_style | py::array::forcecast> mu;

    pair_data<Coord, Index> view() const {
        return {coords.data(),
                times.data(),
                idx_i.data(),
                idx_j.data(),
                mu.data(),
                static_cast<std::int64_t>(coords.shape(0)),
                static_cast<std::int64_t>(mu.shape(0)),
                static_cast<std::int64_t>(idx_i.size())};
    }
};

// Each argument is read once, into a view of the call's own (held()); the
// checks and the kernels see only those views.
template <class Coord, class Index>
drift_arrays<Coord, Index> prepare(const exact_array<Coord> &coords, const exact_array<Index> &times,
                                   const exact_array<Index> &idx_i, const exact_array<Index> &idx_j,
                                   const mu_array &mu) {
    drift_arrays<Coord, Index> arrays{nimbra::held(coords), nimbra::held(times), nimbra::held(idx_i),
                                      nimbra::held(idx_j), nimbra::held(mu)};
    check_drift_inputs(arrays.coords, arrays.times, arrays.idx_i, arrays.idx_j, arrays.mu);
    return arrays;
}

template <class Coord, class Index>
py::tuple cost_and_gradient(const exact_array<Coord> &coords, const exact_array<Index> &times,
                            const exact_array<Index> &idx_i, const exact_array<Index> &idx_j, const mu_array &mu,
                            nimbra::real sigma, nimbra::real sigma_factor, nimbra::real cutoff_sigmas,
                            nimbra::int32 n_threads) {
    const auto arrays = prepare(coords, times, idx_i, idx_j, mu);
    const auto in = arrays.view();
    // Made before the lock is released; the kernels write every element.
    py::array_t<double> gradient({in.n_segments, std::int64_t{3}});
    double *gradient_out = gradient.mutable_data();
    double cost = 0.0;
    nimbra::status outcome{};
    {
        // Releasing the lock is safe: the workers read array data that the
        // call's views keep alive and touch no Python object; the result's
        // buffer is reachable by no Python code until the call returns.
        nimbra::released_lock nogil;
        cost = nimbra::drift::pair_cost(in, sigma.value, sigma_factor.value, cutoff_sigmas.value, n_threads.value,
                                        nogil.poll(), gradient_out, outcome);
    }
    nimbra::raise_for(outcome, &nimbra::drift::message_of);
    return py::make_tuple(cost, gradient);
}

template <class Coord, class Index>
py::tuple overlap_per_segment(const exact_array<Coord> &coords, const exact_array<Index> &times,
                              const exact_array<Index> &idx_i, const exact_array<Index> &idx_j, const mu_array &mu,
                              nimbra::real sigma, nimbra::real sigma_factor, nimbra::int32 n_threads) {
    const auto arrays = prepare(coords, times, idx_i, idx_j, mu);
    const auto in = arrays.view();
    const std::vector<py::ssize_t> shape{in.n_segments};
    py::array_t<double> observed(shape), null(shape), counts(shape);
    const nimbra::drift::segment_outputs out{observed.mutable_data(), null.mutable_data(), counts.mutable_data()};
    nimbra::status outcome{};
    {
        nimbra::released_lock nogil;  // as in cost_and_gradient
        nimbra::drift::segment_overlap(in, sigma.value, sigma_factor.value, n_threads.value, nogil.poll(), out,
                                       outcome);
    }
    nimbra::raise_for(outcome, &nimbra::drift::message_of);
    return py::make_tuple(observed, null, counts);
}

// One coordinate/index combination of both functions; the module registers
// the four combinations in turn so that each function's overload chain tries
// float32/int32, float32/int64, float64/int32, float64/int64.
template <class Coord, class Index>
void register_combination(py::module_ &m) {
    m.def("cost_and_gradient", &cost_and_gradient<Coord, Index>, py::arg("coords"), py::arg("times"), py::arg("idx_i"),
          py::arg("idx_j"), py::arg("mu"), py::arg("sigma"), py::arg("sigma_factor"),
          py::arg("cutoff_sigmas") = nimbra::real{0.0}, py::arg("n_threads") = nimbra::int32{0},
          "Pair overlap and its gradient; cutoff_sigmas <= 0 is the exact kernel.");
    m.def("overlap_per_segment", &overlap_per_segment<Coord, Index>, py::arg("coords"), py::arg("times"),
          py::arg("idx_i"), py::arg("idx_j"), py::arg("mu"), py::arg("sigma"), py::arg("sigma_factor"),
          py::arg("n_threads") = nimbra::int32{0}, "(observed, null, counts) per time window, for quality control.");
}

}  // namespace

// Calls share no mutable state but what import set, and read the caller's
// arrays once each: they need no interpreter lock.
PYBIND11_MODULE(_drift, m, py::mod_gil_not_used(), py::multiple_interpreters::not_supported()) {
    nimbra::start_module(m, "_drift", "NIMBRA's drift cost function, compiled.");
    nimbra::vector::choose_and_report(m, nimbra::vector::exp_blocks, nimbra::drift::pair_row_updates);
    register_combination<float, std::int32_t>(m);
    register_combination<float, std::int64_t>(m);
    register_combination<double, std::int32_t>(m);
    register_combination<double, std::int64_t>(m);
    constexpr std::array<const char *, 5> arrays{"coords", "times", "idx_i", "idx_j", "mu"};
    nimbra::convert_array_likes_once(m, "cost_and_gradient", arrays);
    nimbra::convert_array_likes_once(m, "overlap_per_segment", arrays);
}
