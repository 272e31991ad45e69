/*
 * Turns Python data into engine series and engine series back into data frames or TimeSeries
 * wrappers. On the way in, the ticks come from a time column or, without one, from row positions,
 * and the values end up in one flat vector ordered row by row. A flag saying that the ticks are
 * epoch milliseconds travels with the series, and series_to_frame reads it to rebuild dates. The
 * engine module has to be loaded before a series is wrapped, because it registers the type the
 * cast needs.
 */
#include "zentra/py/morva/series_py.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <numeric>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace zentra::py::morva {

namespace eng = zentra::engine;

namespace {

const LazyAttr kTimeSeries{"zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries", "TimeSeries"};
const LazyAttr kNoiseGenerator{"zentra_ts_libs.deps.morva._engine", "_noise_generator"};

// Ticks for data without a time column: n = 3 gives 0, 1, 2, and n = 0 an empty vector.
std::vector<std::int64_t> positions(std::size_t n) {
    std::vector<std::int64_t> t(n);
    std::iota(t.begin(), t.end(), std::int64_t{0});
    return t;
}

// to_values gives a contiguous one-dimensional array, so the pointer range covers it whole; the
// copy outlives the array.
std::vector<double> flat_values(py::handle column, const char *name) {
    auto a = to_values(column, name);
    return std::vector<double>(a.data(), a.data() + a.size());
}

// Ticks of a time column: integers as they are (floats truncated), dates as epoch
// milliseconds.
std::vector<std::int64_t> time_column(py::handle column, bool &dates) {
    py::object dtype = column.attr("dtype");
    // Kind "M" marks datetime columns, with or without a zone. `dates` is written on both paths,
    // so the caller's earlier value does not matter.
    dates = has_attr(dtype, "kind") && dtype.attr("kind").cast<std::string>() == "M";
    if (!dates) return to_time_stamps(column, "ts_column");
    // `.values` of a zone-aware column is UTC datetime64.
    py::object ms = column.attr("values").attr("astype")("datetime64[ms]").attr("astype")("int64");
    // The cast to milliseconds comes before the one to int64, which keeps the count in the
    // column's own unit: one second after the epoch must give 1000, not the 1000000000 of a
    // nanosecond column.
    std::vector<std::int64_t> t = to_time_stamps(ms, "ts_column");
    // A missing date (NaT) becomes the smallest int64 in the cast; let through, it would pass for
    // a real tick far in the past.
    for (std::int64_t v : t)
        if (v == std::numeric_limits<std::int64_t>::min()) throw eng::EngineError("the time column holds missing dates");
    return t;
}

}  // namespace

eng::Series series_from_python(py::handle data, py::handle ts_column, py::handle value_column) {
    if (!lib::is_data_frame(data)) {
        if (!ts_column.is_none() || !value_column.is_none())
            raise(PyExc_TypeError,
                  std::string("ts_column and value_column need a data frame, not ") + Py_TYPE(data.ptr())->tp_name);
        std::vector<double> v = flat_values(data, "values");
        std::vector<std::int64_t> t = positions(v.size());
        return eng::make_series(std::move(t), std::move(v));
    }
    const std::size_t rows = length(data);
    bool dates = false;
    // time_column sets `dates` through the reference; with row positions it stays false.
    std::vector<std::int64_t> ticks =
        ts_column.is_none() ? positions(rows) : time_column(data[ts_column], dates);
    // A named value column settles the result: one component, no names, and the frame's other
    // columns are not read.
    if (!value_column.is_none()) return eng::make_series(std::move(ticks), flat_values(data[value_column], "value_column"), 1, {}, dates);
    py::object rest = ts_column.is_none() ? py::reinterpret_borrow<py::object>(data)
                                          : data.attr("drop")(py::arg("columns") = py::list(py::make_tuple(ts_column)));
    py::list columns(rest.attr("columns"));
    if (columns.empty()) throw eng::EngineError("the data frame has no value column");
    // The column's name is not kept here, so series_to_frame later calls it "value".
    if (columns.size() == 1) return eng::make_series(std::move(ticks), flat_values(rest[columns[0]], "value"), 1, {}, dates);
    // The c_style flag forces row order, whatever layout pandas returns: columns a = [1, 2] and b
    // = [3, 4] must be read as 1, 3, 2, 4 for each tick to get its own row.
    auto matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        rest.attr("to_numpy")(py::arg("dtype") = "float64"));
    if (!matrix) throw py::error_already_set();
    std::vector<double> v(matrix.data(), matrix.data() + matrix.size());
    std::vector<std::string> names;
    for (py::handle c : columns) names.push_back(py::str(c).cast<std::string>());
    return eng::make_series(std::move(ticks), std::move(v), columns.size(), std::move(names), dates);
}

py::object series_to_frame(const eng::Series &s, bool convert_dates) {
    py::object pd = lib::pandas();
    py::array_t<std::int64_t> ticks(static_cast<py::ssize_t>(s.size()));
    std::copy(s.ticks.begin(), s.ticks.end(), ticks.mutable_data());
    py::dict columns;
    // The unit matches the milliseconds of time_column. The dates come back without a zone, so a
    // zone-aware column returns as UTC times.
    if (s.dates && convert_dates)
        columns["timestamp"] = pd.attr("to_datetime")(ticks, py::arg("unit") = "ms");
    else
        columns["timestamp"] = ticks;
    for (std::size_t c = 0; c < s.dim; ++c) {
        py::array_t<double> col(static_cast<py::ssize_t>(s.size()));
        double *out = col.mutable_data();
        for (std::size_t i = 0; i < s.size(); ++i) out[i] = s.value(i, c);
        // Two components without names become "value_0" and "value_1".
        std::string name = s.dim == 1 ? "value" : !s.names.empty() ? s.names[c] : "value_" + std::to_string(c);
        columns[py::str(name)] = col;
    }
    return lib::data_frame_type()(columns);
}

eng::Series &engine_series_of(py::handle wrapper) { return held<eng::Series>(wrapper, "_j_ts"); }

py::object time_series_class() { return kTimeSeries(); }

py::object wrap_series(eng::Series s) {
    // The series is moved, not copied, into shared ownership with Python.
    py::object engine_series = py::cast(std::make_shared<eng::Series>(std::move(s)));
    return kTimeSeries()(process_context(), engine_series);
}

eng::NormalGenerator &process_noise_generator() {
    // The first call fetches the function `_noise_generator`, the second runs it.
    py::object gen = kNoiseGenerator()();
    return gen.cast<eng::NormalGenerator &>();  // the engine module keeps the generator
}

}  // namespace zentra::py::morva
