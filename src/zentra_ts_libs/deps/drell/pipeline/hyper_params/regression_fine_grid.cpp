// Preset grid for the regression stage lists (their lower-case candidate names).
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
    m.doc() = "Preset grid for the regression stage lists (their lower-case candidate names).";
    py::dict grid;
    grid["ridge__alpha"] = values({py::float_(0.1), py::float_(1.0), py::float_(10.0)});
    grid["linearregression__fit_intercept"] = values({py::bool_(true), py::bool_(false)});
    grid["decisiontreeregressor__max_depth"] = values({py::int_(3), py::int_(5), py::none()});
    grid["kneighborsregressor__n_neighbors"] = values({py::int_(3), py::int_(5), py::int_(10)});
    grid["extratreesregressor__n_estimators"] = values({py::int_(50), py::int_(100)});
    grid["gradientboostingregressor__n_estimators"] = values({py::int_(50), py::int_(100)});
    grid["sgdregressor__alpha"] = values({py::float_(0.0001), py::float_(0.001)});
    m.attr("PARAM_GRID") = grid;
}
