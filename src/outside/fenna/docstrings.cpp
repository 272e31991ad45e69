// The documentation texts of operators, written from their schema documents.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The operator's text: the combined document's description, then one line per
// hyper-parameter with its own description.
py::object set_docstrings(py::object op) {
    py::dict schemas = op.attr("_schemas");
    std::string text;
    if (schemas.contains("description")) text = py::str(schemas["description"]).cast<std::string>();
    py::object properties = schemas.contains("properties") ? py::object(schemas["properties"]) : py::dict();
    py::dict props = py::dict(properties);
    if (props.contains("hyperparams")) {
        py::list all_of = py::dict(props["hyperparams"])["allOf"];
        py::dict hyper = py::dict(py::dict(all_of[0])["properties"]);
        if (!hyper.empty()) text += "\n\nParameters\n----------\n";
        for (auto item : hyper) {
            text += py::str(item.first).cast<std::string>() + "\n";
            py::dict p = py::dict(py::reinterpret_borrow<py::object>(item.second));
            if (p.contains("description"))
                text += "    " + py::str(p["description"]).cast<std::string>() + "\n";
        }
    }
    op.attr("__doc__") = text;
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Documentation texts of operators.";
    zp::def(m, "set_docstrings", "(op)", set_docstrings,
            "Sets the operator's `__doc__` from the descriptions of its schema documents.");
}
