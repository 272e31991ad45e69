// Bindings of engine series, the batch interpolators and the series transformers.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/series.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/engine/transform/noise.hpp"
#include "zentra/engine/transform/transformer.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/function.hpp"
#include "zentra/py/morva/bind_engine.hpp"
#include "zentra/py/morva/convert.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;

Persistent g_generator;

// One component gives a one-dimensional array. With more, `s.values` is laid out tick by tick, so
// 3 ticks of 2 components make shape (3, 2) and the first two values are row 0. The array is a
// copy: writing to it in Python leaves the series as it is.
py::array series_values(const eng::Series &s) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(s.size())};
    if (s.dim > 1) shape.push_back(static_cast<py::ssize_t>(s.dim));
    py::array_t<double> out(shape);
    std::copy(s.values.begin(), s.values.end(), out.mutable_data());
    return out;
}

}  // namespace

void bind_series(py::module_ &m) {
    // Held by shared_ptr, the form wrap_series casts a new series from, so C++ and Python can own
    // one series together.
    py::class_<eng::Series, std::shared_ptr<eng::Series>> series(m, "EngineSeries",
                                                                "An engine series: observations in tick order.");
    def_engine_state(series);
    series.def("__len__", &eng::Series::size)
        .def("ticks",
             [](const eng::Series &s) {
                 py::array_t<std::int64_t> out(static_cast<py::ssize_t>(s.size()));
                 std::copy(s.ticks.begin(), s.ticks.end(), out.mutable_data());
                 return out;
             })
        .def("values", &series_values, "The values: one per tick, or one row of components per tick.")
        .def_property_readonly("names", [](const eng::Series &s) { return s.names; })
        .def_property_readonly("dates", [](const eng::Series &s) { return s.dates; })
        .def("__repr__", [](const eng::Series &s) {
            // Three ticks of two components read "EngineSeries(3 observations of 2 values)"; with
            // one component the " of ..." part is left out.
            std::string r = "EngineSeries(" + std::to_string(s.size()) + " observations";
            if (s.dim > 1) r += " of " + std::to_string(s.dim) + " values";
            return r + ")";
        });

    // No constructor is bound, so calling this class from Python raises TypeError; the same holds
    // for the two classes below.
    py::class_<eng::BatchInterpolator, std::shared_ptr<eng::BatchInterpolator>>(
        m, "BatchInterpolator", "Fills the missing entries of a whole series (see functions.interpolators).")
        .def("__repr__", &eng::BatchInterpolator::describe);

    py::class_<eng::SeriesTransformer, std::shared_ptr<eng::SeriesTransformer>>(
        m, "SeriesTransformer", "A batch operation on a whole series (see functions.transformers).")
        .def("__repr__", &eng::SeriesTransformer::describe);

    py::class_<eng::NormalGenerator, std::shared_ptr<eng::NormalGenerator>>(
        m, "NormalGenerator", "The seeded generator of the noise transformers.");
    zentra::py::def(
        m, "_noise_generator", "()",
        [] {
            // Made on the first call and kept in `g_generator`, so later calls return the same
            // object and its draws continue one sequence instead of starting again from the seed.
            if (!g_generator) g_generator = py::cast(std::make_shared<eng::NormalGenerator>());
            return g_generator.obj();
        },
        "The process generator of the noise transformers, seeded with a fixed constant.");
}

}  // namespace zentra::py::morva
