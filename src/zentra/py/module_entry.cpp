#include "zentra/py/module_entry.hpp"


namespace zentra::py::detail {

PyObject *run_module_body(pybind11::module_ m, void (*body)(pybind11::module_ &), bool (*passes)()) {
    try {
        pybind11::options options;
        options.disable_function_signatures();
        prepare_module(m);
        body(m);
        return m.ptr();
    } catch (pybind11::error_already_set &e) {
        if (passes()) {
            e.restore();
            return nullptr;
        }
        pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

}  // namespace zentra::py::detail
