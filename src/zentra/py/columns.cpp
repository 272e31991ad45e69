#include "zentra/py/columns.hpp"

#include <string>

#include "zentra/py/errors.hpp"

namespace zentra::py {

std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols) {
    std::vector<std::int64_t> out;
    for (py::handle c : py::reinterpret_borrow<py::iterable>(columns)) {
        if (!PyIndex_Check(c.ptr()) || PyBool_Check(c.ptr()))
            raise(PyExc_IndexError,
                  "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                  "arrays are valid indices");
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr()));
        if (!i) throw py::error_already_set();
        std::int64_t v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v < -ncols || v >= ncols)
            raise(PyExc_IndexError,
                  "index " + std::to_string(v) + " is out of bounds for axis 1 with size " + std::to_string(ncols));
        out.push_back(v < 0 ? v + ncols : v);
    }
    return out;
}

}  // namespace zentra::py
