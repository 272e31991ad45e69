// Shared steps of the windowed pipelines (Forecaster, Classifier): the input check that
// turns an array into an object array with float feature and target columns, the push
// of the window parameters into the steps, and the split of a step's result.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace zentra::py {

namespace py = pybind11;


// The component of the last (name, component) pair of self.steps.
py::object final_step(py::handle self);

// An array (numpy ndarray or scalar) comes back as a copy of object element type whose
// feature_columns + target_columns columns hold floats; anything else unchanged.
py::object check_series_X(py::handle self, py::object X);

// For every step, the final one included: the names of `names` that its get_params
// (called anew per name) lists, pushed in one set_params call with the pipeline's values.
void push_window_params(py::handle self, std::initializer_list<const char *> names);

// A tuple result gives (element 0, element 1); any other result is the new X, y kept.
std::pair<py::object, py::object> split_step_result(py::object result, py::object y);

}  // namespace zentra::py
