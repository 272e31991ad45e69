// The parts of module sru: the input adapter.  (The prediction-deviation loop runs on
// LibTorch, behind the network module SruRecurrentNet, so that loading this module loads no LibTorch.)
#pragma once

#include "zentra/py/module.hpp"

namespace zentra_sru {

namespace py = pybind11;

// SRUInputDatatypeAdapter (adapter.cpp); the class object stays with the module.
py::object define_adapter(py::module_ &m);

}  // namespace zentra_sru
