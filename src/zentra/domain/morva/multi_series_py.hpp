// Engine multi-series and labelled windows on the Python side: the client's
// multi-series wrapper (`_j_mts` plus the caller's keys) and prepare_predictions.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/engine/core/multi_series.hpp"
#include "zentra/engine/core/series.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

// The engine series a member stands for: a TimeSeries (`_j_ts`) or an observation
// collection (`_j_observations`); TypeError naming `key` for anything else.
const engine::Series &member_series(py::handle member, py::handle key);
// The engine series of a TimeSeries or of an observation collection, or nullptr.
const engine::Series *series_or_collection(py::handle obj);

// The engine multi-series of a multi-series wrapper (`_j_mts`).
engine::MultiSeries &engine_multi_series_of(py::handle wrapper);
// A new multi-series wrapper (process context) around `mts`, under `keys` (the very
// key objects, in member order).
py::object wrap_multi_series(engine::MultiSeries mts, py::list keys);
// The client's multi-series class.
py::object multi_series_class();

// prepare_predictions(data_time_series=, left_delta=, right_delta=, label_range=,
// feature_range=): the list of (key, labels, features) items of the window rule.
py::list prepare_predictions(py::handle data, py::handle left_delta, py::handle right_delta, py::handle label_range,
                             py::handle feature_range);

// A whole number of ticks: an integer, or a real number without fraction
// (TSErrorWithMessage naming `what` otherwise).
std::int64_t whole_ticks(py::handle v, const char *func, const char *what);

}  // namespace zentra::py::morva
