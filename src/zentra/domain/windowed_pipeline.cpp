/*
 * Prepares the input and the steps of a windowed pipeline and evens out what a step returns. The
 * pipeline is read through its Python attributes: the column lists choose what is converted to
 * float, and the steps receive those pipeline values that they accept as parameters.
 */
#include "zentra/domain/windowed_pipeline.hpp"

#include "zentra/py/columns.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {
bool zp_not_equal(py::object a, py::object b) {
    // A comparison that raises returns -1 with the Python error set, so it must be thrown on and
    // not taken for an answer.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace

py::object final_step(py::handle self) {
    return self.attr("steps")[py::int_(-1)][py::int_(1)];
}

py::object check_series_X(py::handle self, py::object X) {
    py::object np = lib::numpy();
    if (!py::isinstance(X, np.attr("ndarray")) && !py::isinstance(X, np.attr("generic"))) return X;
    py::object out = X.attr("copy")();
    // Object elements let float columns stand beside text or dates. The copy above already
    // separates the result from the caller's array, so an object array needs no second conversion.
    if (zp_not_equal(out.attr("dtype"), py::str("object"))) out = out.attr("astype")(zentra::py::import_module("builtins").attr("object"));
    // bools are no positions (a mask neither), refused before the lists are joined
    require_no_bool_position(self.attr("feature_columns"));
    require_no_bool_position(self.attr("target_columns"));
    // list concatenation (a None setting fails here with Python's TypeError), each position once
    py::object joined = self.attr("feature_columns") + self.attr("target_columns");
    // Features [0, 1] with targets [1] give [0, 1], in order of first appearance.
    py::list columns;
    for (py::handle c : joined)
        if (!columns.contains(c)) columns.append(c);
    py::tuple index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns);
    py::object as_float = out[index].attr("astype")(zentra::py::import_module("builtins").attr("float"));
    // Assigning into the object array keeps its element type, and columns outside the selection
    // keep their values.
    out[index] = as_float;
    return out;
}

void push_window_params(py::handle self, std::initializer_list<const char *> names) {
    for (py::handle pair : self.attr("steps")) {
        py::object component = pair[py::int_(1)];
        py::dict push;
        for (const char *name : names) {
            py::object params = component.attr("get_params")();
            if (params.contains(py::str(name))) push[py::str(name)] = self.attr(name);
        }
        // A step that lists none of the names gets no call, so it needs no set_params.
        if (py::len(push) > 0) component.attr("set_params")(**push);
    }
}

std::pair<py::object, py::object> split_step_result(py::object result, py::object y) {
    // Only a tuple is split; a list counts as the new X. Elements after the second are dropped,
    // and a tuple of one raises IndexError.
    if (PyTuple_Check(result.ptr())) return {result[py::int_(0)], result[py::int_(1)]};
    return {std::move(result), std::move(y)};
}

}  // namespace zentra::py
