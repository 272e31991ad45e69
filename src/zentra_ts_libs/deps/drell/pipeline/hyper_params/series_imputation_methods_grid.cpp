// Preset grid for the imputer catalogue (steps named after the class with \"_imputer\" appended).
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
    m.doc() = "Preset grid for the imputer catalogue (steps named after the class with \"_imputer\" appended).";
    py::dict grid;
    grid["pca_imputer__max_iter"] = values({py::int_(50), py::int_(100)});
    grid["kernel_pca_imputer__max_iter"] = values({py::int_(50), py::int_(100)});
    grid["truncated_svd_imputer__max_iter"] = values({py::int_(50), py::int_(100)});
    grid["incremental_pca_imputer__max_iter"] = values({py::int_(50), py::int_(100)});
    m.attr("PARAM_GRID") = grid;
}
