// Engine series on the Python side: conversions from lists, arrays and data
// frames, back to data frames, and the client's TimeSeries wrapper.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "zentra/engine/core/observations.hpp"
#include "zentra/engine/core/series.hpp"
#include "zentra/engine/core/value.hpp"
#include "zentra/engine/transform/noise.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

// A series from a list, tuple, array or pandas Series of values (ticks 0..n-1, NaN
// or None missing), or from a data frame: ticks from `ts_column` (integers, or
// datetime64 stored as epoch milliseconds), values from `value_column`, or from
// every other column when it is None (several columns give vector values).
engine::Series series_from_python(py::handle data, py::handle ts_column, py::handle value_column);

// Ticks of a time column (array, list, pandas object): integers as they are, real
// numbers when whole (a fraction raises TSErrorWithMessage naming `what` and the
// value).
std::vector<std::int64_t> series_ticks(py::handle column, const std::string &what);
// A series over `ticks` from one column of values: numbers (None or NaN missing) give a
// numeric series; integer arrays, texts, lists and mixed objects a general series.
// The counts must agree ("time stamps and values differ in length (a != b)").
engine::Series column_series(std::vector<std::int64_t> ticks, py::handle column, const char *name, bool dates);

// Columns "timestamp" (int64, or datetime64 for a series of dates when
// `convert_dates`), then "value", or one column per component.
py::object series_to_frame(const engine::Series &s, bool convert_dates);

// The engine series of a TimeSeries wrapper (`_j_ts`).
engine::Series &engine_series_of(py::handle wrapper);
// The client's TimeSeries class (its first use imports the module, which binds the
// attribute chain data_structures.time_series.TimeSeries of the package).
py::object time_series_class();
// A new TimeSeries wrapper (with the process context) around `s`.
py::object wrap_series(engine::Series s);

// The engine series of an engine collection: an engine series, or the series of an
// engine BoundTimeSeries; nullptr for anything else.
const engine::Series *collection_engine_series(py::handle obj);

// An engine value from a Python object (None, bool, int, float, text, list, tuple,
// numpy scalars and arrays; lists nested at most 1,000 deep), and back (lists as
// Python lists).
engine::Value value_from_python(py::handle obj);
py::object value_to_python(const engine::Value &v);

// The process generator of the noise transformers (seeded once, in `_engine`).
engine::NormalGenerator &process_noise_generator();

}  // namespace zentra::py::morva
