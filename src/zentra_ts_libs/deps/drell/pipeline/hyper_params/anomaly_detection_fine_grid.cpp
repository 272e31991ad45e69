// Preset grid for anomaly-detection stages.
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
    m.doc() = "Preset grid for anomaly-detection stages.";
    py::dict grid;
    grid["isolationforest__n_estimators"] = values({py::int_(50), py::int_(100)});
    grid["localoutlierfactor__n_neighbors"] = values({py::int_(10), py::int_(20)});
    grid["oneclasssvm__nu"] = values({py::float_(0.05), py::float_(0.1)});
    m.attr("PARAM_GRID") = grid;
}
