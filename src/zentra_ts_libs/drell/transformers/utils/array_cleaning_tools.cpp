// Checks and cleaning of the one-dimensional arrays that statistics of one series use.
#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Prepares the values of one series for statistics: one function checks the shape, two others
// filter entries with a boolean mask. They are independent, and the filters do not run the check
// themselves. A data frame converts to two dimensions, so even a single column is rejected, while
// a zero-dimensional array passes.
py::object check_single_dimensional_array(py::object x) {
    if (zp::lib::is_data_frame(x) || zp::lib::is_series(x)) x = x.attr("to_numpy")();
    if (!py::isinstance<py::array>(x)) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0019E", py::tuple());
    if (py::reinterpret_borrow<py::array>(x).ndim() > 1)
        zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0020E", py::tuple());
    return x;
}


}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Checks and cleaning of one-dimensional numpy arrays.";
    zp::def(m, "check_single_dimensional_array", "(x)", check_single_dimensional_array,
            "`x` as a numpy array of at most one dimension (a pandas Series or DataFrame is converted with "
            "to_numpy()); the caller's own array when one is given.  Anything else raises ValueError.");
    // Indexing with a mask copies, so the caller's array is left unchanged.
    zp::def(m, "remove_nan_single_dimensional_array", "(x)",
            [](py::object x) -> py::object { return x[zp::np().attr("logical_not")(zp::np().attr("isnan")(x))]; },
            "A new array of the entries of `x` that are not NaN, in order, of the element type of `x`.");
    // NaN compares unequal to 0 and so is kept, while -0.0 equals 0 and is dropped: [0, 3, NaN,
    // -0.0] becomes [3, NaN].
    zp::def(m, "remove_zero_single_dimensional_array", "(x)",
            [](py::object x) -> py::object { return x[zp::py_compare_object(x, py::int_(0), Py_NE)]; },
            "A new array of the entries of `x` unequal to 0, in order, of the element type of `x` (NaN stays, "
            "-0.0 goes).");
}
