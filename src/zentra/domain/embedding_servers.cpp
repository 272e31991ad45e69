#include "zentra/domain/embedding_servers.hpp"

#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

void check_assertion(bool condition) {
    if (condition) return;
    if (py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

py::object append_marker_and_take(py::handle values, py::handle marker, py::handle positions) {
    py::object np = lib::numpy();
    py::list extended;
    for (py::handle v : py::iter(values)) extended.append(v);
    const auto n = py::len(extended);
    extended.append(marker);
    py::object table = np.attr("array")(extended);
    py::object where = np.attr("array")(positions, py::arg("copy") = true);
    where[py::object(where.attr("__eq__")(marker))] = py::int_(n);
    return table[where];
}

py::object softmax_last_axis(py::handle logits) {
    py::object np = lib::numpy();
    py::object x = np.attr("asarray")(logits);
    py::object shifted = x.attr("__sub__")(np.attr("max")(x, py::arg("axis") = -1, py::arg("keepdims") = true));
    py::object e = np.attr("exp")(shifted);
    return e.attr("__truediv__")(np.attr("sum")(e, py::arg("axis") = -1, py::arg("keepdims") = true));
}

py::object import_attr(const std::string &module, const char *name) { return import_attr(module.c_str(), name); }

}  // namespace zentra::py
