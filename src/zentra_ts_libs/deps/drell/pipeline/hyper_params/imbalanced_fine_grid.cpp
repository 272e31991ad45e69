// Preset grid for imbalanced classification stages.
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
    m.doc() = "Preset grid for imbalanced classification stages.";
    py::dict grid;
    grid["logisticregression__class_weight"] = values({py::none(), py::str("balanced")});
    grid["randomforestclassifier__class_weight"] = values({py::none(), py::str("balanced")});
    m.attr("PARAM_GRID") = grid;
}
