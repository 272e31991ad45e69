// Observation collections on the Python side: observations, the client's
// collection classes, the series builder and the inference of a series' value kind
// from Python values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "zentra/engine/core/series.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

// A series over `ticks` (stably sorted, duplicates kept) from Python values, its kind
// inferred: real numbers (None missing; not all integers) give one number per tick;
// lists (tuples, arrays) of real numbers, all of one length, give vector values;
// integers alone stay integers; anything else (texts, lists of other lengths, mixed
// kinds) gives a general series.  The counts must agree.
engine::Series series_from_values(std::vector<std::int64_t> ticks, const std::vector<py::object> &values);
// The same from a numpy array or sequence of values (2-D numeric arrays give vectors).
engine::Series series_from_value_array(std::vector<std::int64_t> ticks, py::handle values);

// The client's classes (imported on first use).
py::object observation_class();
py::object collection_class();
py::object bound_series_class();

// An Observation (process context) of tick i of `s`.
py::object observation_of(const engine::Series &s, std::size_t i);
// The Python value of observation i: a float, a list of floats, or a general value.
py::object observation_value(const engine::Series &s, std::size_t i);
// A new BoundTimeSeries (process context) over `s`.
py::object wrap_collection(engine::Series s);
// The engine series of a collection wrapper (`_j_observations`).
const engine::Series &collection_series_of(py::handle wrapper);

}  // namespace zentra::py::morva
