#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

f64_array as_f64(py::handle obj) {
    py::object src = py::reinterpret_borrow<py::object>(obj);
    if (!py::isinstance<py::array>(src) && py::hasattr(src, "to_numpy")) src = src.attr("to_numpy")();
    return f64_array(src);
}

f64_array new_f64(std::vector<py::ssize_t> shape) { return f64_array(std::move(shape)); }

void require_ndim(const py::array &a, int ndim, const char *what) {
    if (a.ndim() != ndim)
        raise(PyExc_ValueError, std::string(what) + " must be " + std::to_string(ndim) +
                              "-dimensional, got " + std::to_string(a.ndim()) + " dimension(s)");
}

}  // namespace zentra::py
