// The parts of module SruRecurrentNet: the prediction-deviation loop of the SRU estimator,
// which runs the networks on LibTorch (this module's library links it; the estimator's module
// does not, so it calls the loop through `_prediction_deviations`).
#pragma once

#include "zentra/py/module.hpp"

namespace zentra_sru {

namespace py = pybind11;

// SRU.compute_prediction_deviations (deviations.cpp): `net_class` is the network class whose own
// step runs in C++.
py::list prediction_deviations(py::object self, py::object test_data, py::object concurrent_lists,
                               py::object hidden_state, py::handle net_class);

}  // namespace zentra_sru
