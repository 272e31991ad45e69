/*
 * Holds the non-template helpers of the wrapper classes: they store the context, pickle an
 * instance without it and report a held object of the wrong type.
 */
#include "zentra/domain/morva/wrapper.hpp"

#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace zentra::py::morva {

namespace {
constexpr const char *kContext = "_tsc";
}

void keep_context(py::handle self, py::handle tsc) { self.attr(kContext) = tsc; }

void add_context_free_pickling(ClassBuilder &c) {
    c.def("__getstate__", "(self)", [](py::object self) {
        // Works on a copy, so that pickling does not take the context away from the live object.
        py::dict state = self.attr("__dict__").attr("copy")();
        if (state.contains(kContext) && PyDict_DelItemString(state.ptr(), kContext) != 0) throw py::error_already_set();
        return state;
    });
    c.def("__setstate__", "(self, state)", [](py::object self, py::dict state) {
        py::dict d = self.attr("__dict__");
        d.attr("update")(state);
        // Set after the update, so the process context wins over any context entry in the state.
        d[kContext] = process_context();
    });
}

void raise_not_held(const char *attr, const char *kind, py::handle held) {
    raise(PyExc_TypeError, std::string(attr) + " must be " + kind + ", not " + Py_TYPE(held.ptr())->tp_name);
}

engine::ForecastingModel &engine_model_of(py::handle wrapper) {
    return held<engine::ForecastingModel>(wrapper, "_j_fm");
}

}  // namespace zentra::py::morva
