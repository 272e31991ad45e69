// Interpolation of the missing values of series data frames by pandas.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// Registers a class of static methods that hand a data frame to pandas' own `interpolate`. The
// three methods differ in the `method` argument: left out for linear, "time" for a date-time index
// and "index" for index values. They keep no state, and errors from pandas reach the caller
// unchanged.
ZENTRA_MODULE(m) {
    m.doc() = "Interpolation methods for data frames of series.";
    zp::ClassBuilder c(m, "ImputationTimeSeries", {},
                       "Interpolation methods for data frames of series: each returns a new frame whose missing "
                       "values the frame's `interpolate` filled; the given frame is not changed.");
    c.def_static(
        "linear", "(df)", [](py::object df) { return df.attr("interpolate")(); },
        "Linear interpolation by row number (the index ignored); values after the last known one take it.");
    c.def_static(
        "time", "(df)", [](py::object df) { return df.attr("interpolate")(py::arg("method") = "time"); },
        "Interpolation by the time stamps of the index (a date-time index).");
    c.def_static(
        "index", "(df)", [](py::object df) { return df.attr("interpolate")(py::arg("method") = "index"); },
        "Interpolation by the index values (numeric or date-time).");
    c.finish();
}
