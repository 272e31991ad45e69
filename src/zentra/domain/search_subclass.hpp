// Constructors of classes derived from the pipeline search core.  The core's constructor
// clears the instance before it sets its own state, so a subclass that stores declared
// parameters keeps them aside, runs the core's constructor, puts them back, sets the
// attributes it resets to None, and may then call one of its own methods (through the
// instance, so a subclass's version runs).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "zentra/py/builder.hpp"

namespace zentra::py {

namespace py = pybind11;

InitHook search_core_init(py::object core, std::initializer_list<const char *> to_none, const char *then = nullptr);

}  // namespace zentra::py
