/*
 * Turns a window column into contiguous one-dimensional numpy arrays with spans over them, so that
 * feature code can read plain memory. Integer and boolean input is held both as int64 and as
 * float64, other input as float64 only.
 */
#include "zentra/domain/window_values.hpp"

#include <cstring>

#include "zentra/py/catalogue.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

WindowValues window_values(py::handle x) {
    py::object numpy = lib::numpy();
    py::object obj = py::reinterpret_borrow<py::object>(x);
    if (!py::isinstance<py::array>(obj) && has_attr(obj, "to_numpy")) obj = obj.attr("to_numpy")();
    py::array arr = py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj)
                                                   : py::array(numpy.attr("asarray")(obj));
    if (arr.ndim() == 0) arr = arr.attr("reshape")(1);
    // Shapes (1, 5) and (5, 1) both become five values; (2, 3) stays as it is and is refused
    // below.
    if (arr.ndim() == 2 && (arr.shape(0) == 1 || arr.shape(1) == 1)) arr = arr.attr("ravel")();
    if (arr.ndim() != 1)
        raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0405E", py::make_tuple(py::tuple(arr.attr("shape"))));
    WindowValues w;
    const char kind = arr.dtype().kind();
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        w.integer = true;
        w.ints = numpy.attr("ascontiguousarray")(arr, py::arg("dtype") = "int64");
        w.int_values = {static_cast<const std::int64_t *>(w.ints.data()), static_cast<std::size_t>(w.ints.shape(0))};
    }
    // No copy is made when the array already has this type and layout, so the span may view the
    // caller's own memory.
    w.data = numpy.attr("ascontiguousarray")(arr, py::arg("dtype") = "float64");
    w.values = {static_cast<const double *>(w.data.data()), static_cast<std::size_t>(w.data.shape(0))};
    return w;
}

py::array to_array(const std::vector<double> &v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
    return out;
}

void warn_mean_of_empty() {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) != 0) throw py::error_already_set();
}

}  // namespace zentra::py
