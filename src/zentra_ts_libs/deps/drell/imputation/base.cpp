// The base of the lag-matrix series imputers: the estimator protocol and the lag views
// (a table as its lag matrix, and back).
#include <limits>

#include "zentra/py/lag_views.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

struct ImputerParams {
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Position of the time column, -1 for none.");
        d.param("missing_values", std::numeric_limits<double>::quiet_NaN(), "The marker of a missing cell.");
        d.param("enable_fillna", true, "Whether the imputer fills what is left missing at the edges.");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The base of the series imputers that work on lag matrices.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "TSImputer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                       "Series imputer: fills the missing cells of a table of series (rows in time order). "
                       "`get_X` lays every window of `order` consecutive rows side by side (the lag matrix, NaN "
                       "exactly at the copies of missing cells); `get_TS` rebuilds the table of the last `get_X` "
                       "from such a matrix, each cell the mean of its copies. Subclasses define `transform`.");
    c.init<ImputerParams>();
    c.def(
        "fit", "(self, X, y=None, **fit_params)", [](py::object self, py::object, py::object, py::dict) { return self; },
        "Returns the imputer; the base learns nothing.");
    c.def(
        "get_X", "(self, X, order)",
        [](py::object self, py::object X, py::object order) {
            return zp::lag_matrix_of(zp::lag_table(self, X), order);
        },
        "The lag matrix of the table X (two-dimensional, NaN allowed) for window length `order`: n - order + 1 "
        "rows, row r holding table rows r to r + order - 1, oldest first; an empty one-dimensional array when the "
        "table has fewer rows than `order`. Records the table's shape as `original_shape`.");
    c.def(
        "get_TS", "(self, X, order=None)", [](py::object self, py::object X, py::object) { return zp::lag_series(self, X); },
        "The table of `original_shape` rebuilt from the lag matrix X: each cell the mean of its copies (a NaN copy "
        "gives NaN). The window length is the width of X divided by the number of columns; `order` is not read.");
    c.finish();
}
