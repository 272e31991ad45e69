// Preset grid for classification stages.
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
    m.doc() = "Preset grid for classification stages.";
    py::dict grid;
    grid["logisticregression__C"] = values({py::float_(0.1), py::float_(1.0), py::float_(10.0)});
    grid["svc__C"] = values({py::float_(0.1), py::float_(1.0), py::float_(10.0)});
    grid["randomforestclassifier__n_estimators"] = values({py::int_(50), py::int_(100)});
    grid["decisiontreeclassifier__max_depth"] = values({py::int_(3), py::int_(5), py::none()});
    m.attr("PARAM_GRID") = grid;
}
