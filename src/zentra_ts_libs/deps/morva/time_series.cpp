// time_series: engine series from lists of values or from data frames.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

// Offers time_series, which reads Python values or a data frame into an engine series and wraps it
// as a Python object; the engine and the TimeSeries class are set up once, while the module loads.
ZENTRA_MODULE(m) {
    m.doc() = "Engine series from lists of values or from data frames.";
    zm::use_engine(m);
    zm::time_series_class();  // binds the attribute chain data_structures.time_series.TimeSeries of the package
    zp::def(
        m, "time_series", "(data, ts_column=None, value_column=None)",
        [](py::handle data, py::handle ts_column, py::handle value_column) {
            // Column names left out are handed on as they came, and series_from_python tells a
            // list from a data frame.
            return zm::wrap_series(zm::series_from_python(data, ts_column, value_column));
        },
        "A TimeSeries from a list of values (ticks 0, 1, ..., n - 1; NaN or None marks a missing value), or from "
        "a data frame: ticks from the column ts_column (integers, or dates kept as epoch milliseconds), values "
        "from value_column or, without it, from every other column (several columns give vector values). "
        "Observations are sorted by tick; equal ticks keep their order.");
}
