#include "zentra/py/workers.hpp"

#include <algorithm>
#include <limits>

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

std::int64_t capped_worker_count(std::int64_t n_jobs) {
    const auto processors = static_cast<std::int64_t>(zentra::parallel::processor_count());
    if (n_jobs > processors) return processors;
    // n_jobs >= INT64_MIN and processors >= 1: processors + 1 + n_jobs cannot overflow
    if (n_jobs < 0) return std::max<std::int64_t>(1, processors + 1 + n_jobs);
    return n_jobs;
}

py::object capped_workers(py::handle n_jobs) {
    py::object given = py::reinterpret_borrow<py::object>(n_jobs);
    py::object count = integer_of(n_jobs);
    if (!count) return given;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // beyond 64 bits: above every processor count, or a negative count below every one
    const std::int64_t requested = overflow > 0   ? std::numeric_limits<std::int64_t>::max()
                                   : overflow < 0 ? std::numeric_limits<std::int64_t>::min()
                                                  : static_cast<std::int64_t>(value);
    const std::int64_t workers = capped_worker_count(requested);
    if (overflow == 0 && workers == requested) return given;
    return py::int_(workers);
}

CappedWorkersAttr::CappedWorkersAttr(py::handle obj, const char *name) {
    py::object given = obj.attr(name);
    py::object capped = capped_workers(given);
    if (!capped.is(given)) capped_.emplace(obj, name, capped);
}

}  // namespace zentra::py
