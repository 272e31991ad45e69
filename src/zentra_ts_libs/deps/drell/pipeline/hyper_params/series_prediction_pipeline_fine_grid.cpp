// Preset grid for series prediction pipelines.
#include <initializer_list>

#include "zentra/py/module.hpp"

namespace py = pybind11;

namespace {

[[maybe_unused]] py::list values(std::initializer_list<py::object> vs) {
    py::list out;
    for (const auto &v : vs) out.append(v);
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Preset grid for series prediction pipelines.";
    py::dict grid;
    grid["ridge__alpha"] = values({py::float_(0.1), py::float_(1.0), py::float_(10.0)});
    m.attr("PARAM_GRID") = grid;
}
