// The parts of module sru: the input adapter and the prediction-deviation loop.
#pragma once

#include "zentra/py/module.hpp"

namespace zentra_sru {

namespace py = pybind11;

// SRUInputDatatypeAdapter (adapter.cpp); the class object stays with the module.
py::object define_adapter(py::module_ &m);

// AssertionError() without text, raised whatever the interpreter's -O setting.
[[noreturn]] void assertion_failed();

// SRU.compute_prediction_deviations (deviations.cpp): `net_class` is the network class whose own
// step runs in C++.
py::list prediction_deviations(py::object self, py::object test_data, py::object concurrent_lists,
                               py::object hidden_state, py::handle net_class);

}  // namespace zentra_sru
