// Preset grid for imputers of independent rows.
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
    m.doc() = "Preset grid for imputers of independent rows.";
    py::dict grid;
    grid["simpleimputer__strategy"] = values({py::str("mean"), py::str("median"), py::str("most_frequent")});
    grid["knnimputer__n_neighbors"] = values({py::int_(3), py::int_(5), py::int_(10)});
    m.attr("PARAM_GRID") = grid;
}
