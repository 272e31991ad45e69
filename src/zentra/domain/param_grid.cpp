/*
 * Turns rows of preset values into a Python dict of lists and hangs it on a module, each value
 * converted by the type its variant holds.
 */
#include "zentra/domain/param_grid.hpp"

namespace zentra::py {

py::object GridValue::to_python() const {
    struct Visit {
        py::object operator()(std::monostate) const { return py::none(); }
        py::object operator()(bool b) const { return py::bool_(b); }
        py::object operator()(std::int64_t i) const { return py::int_(i); }
        py::object operator()(double d) const { return py::float_(d); }
        py::object operator()(const char *s) const { return py::str(s); }
    };
    return std::visit(Visit{}, v_);
}

py::dict param_grid(std::initializer_list<GridRow> rows) {
    py::dict grid;
    for (const GridRow &row : rows) {
        // Each row gets a new list, and a name given twice keeps its first place in the dict but
        // takes the later row's values.
        py::list values;
        for (const GridValue &v : row.values) values.append(v.to_python());
        grid[row.name] = values;
    }
    return grid;
}

void define_param_grid(py::module_ &m, const char *doc, std::initializer_list<GridRow> rows) {
    m.doc() = doc;
    m.attr("PARAM_GRID") = param_grid(rows);
}

}  // namespace zentra::py
