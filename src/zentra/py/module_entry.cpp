#include "zentra/py/module_entry.hpp"

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::detail {

PyObject *run_module_body(pybind11::module_ m, void (*body)(pybind11::module_ &), bool (*passes)(), bool prepare) {
    try {
        pybind11::options options;
        options.disable_function_signatures();
        if (prepare) prepare_module(m);
        body(m);
        return m.ptr();
    } catch (pybind11::error_already_set &e) {
        if (!is_exception(e) || (passes && passes())) {
            e.restore();
        } else if (from_keyboard_interrupt(e.value())) {
            try {
                raise_interrupt_from(e);
            } catch (pybind11::error_already_set &interrupt) {
                interrupt.restore();
            }
        } else {
            pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
        }
        return nullptr;
    } catch (const ::zentra::parallel::Interrupted &) {
        restore_interrupt_error();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

}  // namespace zentra::py::detail
