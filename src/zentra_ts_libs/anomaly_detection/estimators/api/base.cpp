// The base of the library's time-series anomaly detectors.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// One row per table row holding the exogenous columns.
py::object exogenous_matrix(py::object, py::object X, py::object columns, py::object) {
    py::object np = zp::lib::numpy();
    // A data frame becomes a plain array first, because the tuple index below is NumPy's
    // positional form and a frame would read it as a label.
    py::object table = np.attr("asarray")(X);
    // Columns are picked by position in the order given, and the result stays two-dimensional for
    // one column too: [3, 1] on a 5 x 4 table gives 5 x 2 with column 3 first. A one-dimensional X
    // raises IndexError.
    return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::list(columns))];
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The base of the time-series anomaly detectors.";
    zp::ClassBuilder c(m, "TSADEstimator", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Base of the time-series anomaly detectors: scikit-learn's estimator protocol (the "
                       "parameters are the subclass constructor's), no state of its own.");
    c.def("_get_exogenous_matrix", "(self, X, exog_column_indices, ts_col)", exogenous_matrix,
          "The exogenous columns of X: a two-dimensional array with one row per row of X holding the columns "
          "at exog_column_indices, in that order (ts_col, the time column or -1, is not among them).");
    c.finish();
}
