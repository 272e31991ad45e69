// Preset grid for survival-analysis stages (none are catalogued yet).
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
    m.doc() = "Preset grid for survival-analysis stages (none are catalogued yet).";
    py::dict grid;

    m.attr("PARAM_GRID") = grid;
}
