/*
 * Gives C++ code the engine model behind a Python wrapper and lets wrappers be pickled without
 * their process context.
 */
#include "zentra/py/morva/wrapper.hpp"

#include "zentra/py/morva/convert.hpp"

namespace zentra::py::morva {

// Checked before the cast so that a wrong object, None included, raises a TypeError naming the
// parameter.
engine::ForecastingModel &as_engine_model(py::handle obj, const char *name) {
    if (!py::isinstance<engine::ForecastingModel>(obj)) type_error(name, "an engine forecasting model", obj);
    return obj.cast<engine::ForecastingModel &>();
}

engine::ForecastingModel &engine_model_of(py::handle wrapper) {
    return as_engine_model(wrapper.attr("_j_fm"), "_j_fm");
}

void add_context_free_pickling(ClassBuilder &c) {
    c.def("__getstate__", "(self)", [](py::object self) {
        // A copy, so that removing `_tsc` leaves the live object's context in place.
        py::dict state = py::reinterpret_borrow<py::dict>(self.attr("__dict__")).attr("copy")();
        if (state.contains("_tsc")) PyDict_DelItemString(state.ptr(), "_tsc");
        return state;
    });
    c.def("__setstate__", "(self, state)", [](py::object self, py::dict state) {
        py::dict d = self.attr("__dict__");
        d.attr("update")(state);
        // Set after the update, so this process's context wins over any `_tsc` in the state.
        d["_tsc"] = process_context();
    });
}

}  // namespace zentra::py::morva
