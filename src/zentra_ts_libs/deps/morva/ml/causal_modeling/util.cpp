// Conversions between numpy arrays, data frames and engine series for the causal estimators.
#include <pybind11/numpy.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Converts in two directions: arrays with time stamps become a data frame, and an engine series
// becomes a pair of arrays. Shapes are checked before any column is built, and time runs along
// axis 0 on both sides. The two functions share no state.
py::object numpy_to_dataframe(py::handle data, py::handle timestamps, py::handle time_column_name) {
    py::object np = zp::lib::numpy();
    py::array values = np.attr("asarray")(data);
    py::array times = np.attr("asarray")(timestamps);
    if (values.ndim() != 1 && values.ndim() != 2)
        zp::raise(PyExc_ValueError, "numpy_to_dataframe: data must be one- or two-dimensional, got " +
                                        std::to_string(values.ndim()) + " dimensions");
    if (times.ndim() != 1) zp::raise(PyExc_ValueError, "numpy_to_dataframe: timestamps must be one-dimensional");
    // Comes after the dimension checks, since `shape(0)` needs at least one axis. A length
    // mismatch raises the engine's own error type, unlike the ValueError used for wrong
    // dimensions.
    if (times.shape(0) != values.shape(0))
        throw eng::EngineError("time stamps and values differ in length (" + std::to_string(times.shape(0)) + " != " +
                               std::to_string(values.shape(0)) + ")");
    py::dict columns;
    // Inserted first so that the time stamps lead the columns.
    columns[time_column_name] = times;
    if (values.ndim() == 1) {
        columns["value"] = values;
    } else {
        // Data of shape (3, 2) gives "value_0" and "value_1" with three entries each; data with no
        // columns leaves just the time stamps.
        for (py::ssize_t c = 0; c < values.shape(1); ++c)
            columns[py::str("value_" + std::to_string(c))] =
                values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
    }
    return zp::lib::data_frame_type()(columns);
}

py::object timeseries_to_numpy(py::handle ts) {
    const eng::Series &s = zm::engine_series_of(ts);
    py::array_t<std::int64_t> ticks(static_cast<py::ssize_t>(s.size()));
    // The ticks are copied into a new array, so changing the result does not touch the series.
    std::copy(s.ticks.begin(), s.ticks.end(), ticks.mutable_data());
    py::object values;
    // Values that are not plain doubles have no flat buffer to copy, so they take the route
    // through a data frame.
    if (s.general) {
        values = zm::series_to_frame(s, false)["value"].attr("to_numpy")();
    } else {
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(s.size())};
        // Three samples of dimension 2 give shape (3, 2). The flat copy below relies on the values
        // being stored sample after sample, with exactly size * dim of them.
        if (s.vector_values()) shape.push_back(static_cast<py::ssize_t>(s.dim));
        py::array_t<double> v(shape);
        std::copy(s.values.begin(), s.values.end(), v.mutable_data());
        values = std::move(v);
    }
    return py::make_tuple(values, ticks);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Conversions between numpy arrays, data frames and engine series.";
    zm::use_engine(m);
    zp::def(m, "numpy_to_dataframe", "(data, timestamps, time_column_name='timestamps')", numpy_to_dataframe,
            "A data frame: the time stamps under time_column_name, then \"value\" (one-dimensional data) or "
            "\"value_0\", \"value_1\", ... (one column per column of two-dimensional data), rows in the given order.");
    zp::def(m, "timeseries_to_numpy", "(ts)", timeseries_to_numpy,
            "The pair (values, ticks) of a TimeSeries: values with time on axis 0 (one column per component of "
            "vector values), ticks as int64.");
}
