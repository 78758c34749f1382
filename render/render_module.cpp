// The _render module: argument binding, the render call's sequence of checks,
// image creation and the lock release around the call's pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "../common/binding.hpp"
#include "../vector/maths.hpp"
#include "../vector/report.hpp"
#include "checks.hpp"
#include "inputs.hpp"
#include "render.hpp"

namespace py = pybind11;
namespace nr = nimbra::render;

namespace {

// Whatever NumPy can turn into float32 is accepted; shapes are checked later.
using float_array = nimbra::input_array<float, py::array::c_style | py::array::forcecast>;

static_assert(sizeof(py::ssize_t) == sizeof(std::int64_t), "extents are read as 64-bit");

// The work of the process's last render (pixel edges whose erf it took plus
// pixels it wrote, in its Gaussian pass): what a test reads to see that a cut
// into bands costs no more than it should, without timing anything.
std::atomic<std::int64_t> last_work{0};

nr::extents extents_of(const py::array &a) {
    return {static_cast<std::int64_t>(a.ndim()), static_cast<std::int64_t>(a.size()),
            reinterpret_cast<const std::int64_t *>(a.shape())};
}

// numpy.zeros: its memory comes zeroed from the system (calloc), so the
// pages are cleared once, when first written, and not once more by us.
py::array_t<float> zeroed_image(const std::vector<py::ssize_t> &shape) {
    // An image whose bytes pass what an array can describe is memory that
    // cannot be had, as a little smaller one is (NumPy would say ValueError).
    std::int64_t bytes = sizeof(float);
    for (const py::ssize_t extent : shape) {
        if (extent > 0 && bytes > std::numeric_limits<std::int64_t>::max() / extent) throw std::bad_alloc();
        bytes *= std::max<py::ssize_t>(extent, 0);
    }
    py::tuple extents(shape.size());
    for (std::size_t k = 0; k < shape.size(); ++k) extents[k] = py::int_(shape[k]);
    py::object zeros = py::module_::import("numpy").attr("zeros");
    return py::array_t<float>(zeros(extents, "float32"));
}

py::tuple render(const float_array &x_in, const float_array &y_in, const float_array &sigma_x_in,
                 const float_array &sigma_y_in, const float_array &weight_in, const float_array &color_in,
                 nimbra::real32 x0_in, nimbra::real32 y0_in, nimbra::real32 pixelsize_in, nimbra::int32 nx_in,
                 nimbra::int32 ny_in, nimbra::flag gaussian_in, nimbra::real32 roiks_in, nimbra::int32 max_halfwidth_in,
                 nimbra::int32 n_threads_in) {
    const float x0 = x0_in.value, y0 = y0_in.value, pixelsize = pixelsize_in.value, roiks = roiks_in.value;
    const std::int32_t nx = nx_in.value, ny = ny_in.value, max_halfwidth = max_halfwidth_in.value;
    const std::int32_t n_threads = n_threads_in.value;
    const bool gaussian = gaussian_in.value;
    // Each array read once, into a view of the call's own: the checks and
    // the passes see only those.
    const auto x = nimbra::held(x_in), y = nimbra::held(y_in);
    const auto sigma_x = nimbra::held(sigma_x_in), sigma_y = nimbra::held(sigma_y_in);
    const auto weight = nimbra::held(weight_in), color = nimbra::held(color_in);
    nr::check_positions(extents_of(x), extents_of(y));
    nr::check_grid(nx, ny, pixelsize);
    const std::int64_t n = x.size();
    const bool has_color = nr::check_color(extents_of(color), n);

    py::array_t<float> image = zeroed_image({ny, nx});
    py::object color_image = py::none();
    float *color_data = nullptr;
    if (has_color) {
        auto c = zeroed_image({ny, nx, 3});
        color_data = c.mutable_data();
        color_image = std::move(c);
    }

    const std::int64_t sigma_stride = gaussian ? nr::broadcast_stride(extents_of(sigma_x), n, "sigma") : 0;
    const std::int64_t weight_stride = nr::broadcast_stride(extents_of(weight), n, "weight");
    if (gaussian && nr::broadcast_stride(extents_of(sigma_y), n, "sigma") != sigma_stride)
        throw std::invalid_argument("sigma_x and sigma_y must broadcast alike");

    const nr::localization_view view{
        x.data(), y.data(),     sigma_x.data(), sigma_y.data(), weight.data(), has_color ? color.data() : nullptr,
        n,        sigma_stride, weight_stride};
    const nr::render_target target{image.mutable_data(), color_data, nx, ny, x0, y0, 1.0f / pixelsize};
    const nr::pass_options options{gaussian ? nr::pass_kind::gaussians : nr::pass_kind::points, roiks, max_halfwidth};

    std::int64_t count = 0, work = 0;
    nimbra::status outcome{};
    {
        // Releasing the lock is safe: the workers read array data that the
        // call's views keep alive, write only into the images' buffers, and the
        // images are reachable by no Python code until the call returns.
        nimbra::released_lock nogil;
        count = nr::run_render(view, target, options, n_threads, nogil.poll(), outcome, &work);
    }
    last_work.store(work);
    nimbra::raise_for(outcome);  // an interrupted call returns no image
    return py::make_tuple(image, color_image, count);
}

}  // namespace

// Calls share no mutable state but what import set and the last call's
// work count (an atomic), and read the caller's arrays once each: they need
// no interpreter lock.
PYBIND11_MODULE(_render, m, py::mod_gil_not_used(), py::multiple_interpreters::not_supported()) {
    nimbra::start_module(m, "_render", "Accumulate localizations into a superresolution image.");
    nimbra::vector::choose_and_report(m, nimbra::vector::erf_blocks, nimbra::render::pixel_finders,
                                      nimbra::render::tile_finders, nimbra::render::window_row_adders,
                                      nimbra::render::band_tests);
    m.def("render", &render, py::arg("x"), py::arg("y"), py::arg("sigma_x"), py::arg("sigma_y"), py::arg("weight"),
          py::arg("color"), py::arg("x0"), py::arg("y0"), py::arg("pixelsize"), py::arg("nx"), py::arg("ny"),
          py::arg("gaussian"), py::arg("roiks") = nimbra::real32{2.7f}, py::arg("max_halfwidth") = nimbra::int32{512},
          py::arg("n_threads") = nimbra::int32{0},
          "Render localizations; returns (weight, color or None, n_localizations).");
    m.def(
        "_work_of_last_call", [] { return last_work.load(); },
        "Pixel edges whose erf the last render took plus pixels it wrote (its Gaussian pass); for tests.");
}
