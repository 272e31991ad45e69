#include "zentra/py/workers.hpp"

#include "zentra/parallel/pool.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {

// The count as a Python int when `v` is an integer (bools and numpy integers included), else null.
py::object integer_of(py::handle v) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return py::object();
    PyObject *index = PyNumber_Index(v.ptr());
    if (!index) {
        PyErr_Clear();  // an array, say: the pool gives its own answer to it
        return py::object();
    }
    return py::reinterpret_steal<py::object>(index);
}

}  // namespace

py::object capped_workers(py::handle n_jobs) {
    py::object given = py::reinterpret_borrow<py::object>(n_jobs);
    py::object count = integer_of(n_jobs);
    if (!count) return given;
    py::int_ processors(static_cast<unsigned long>(zentra::parallel::processor_count()));
    const int above = PyObject_RichCompareBool(count.ptr(), processors.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    return above ? py::object(processors) : given;
}

CappedWorkersAttr::CappedWorkersAttr(py::handle obj, const char *name) {
    py::object given = obj.attr(name);
    py::object capped = capped_workers(given);
    if (!capped.is(given)) capped_.emplace(obj, name, capped);
}

}  // namespace zentra::py
