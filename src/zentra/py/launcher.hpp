// Command-line launchers: an embedded interpreter that finds the package beside the
// executable (../python), names its own interpreter as sys.executable (for worker processes)
// and runs a C++ body with the arguments as Python strings.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zentra::py {

namespace py = pybind11;

// Runs `body(argv)` inside an interpreter; a Python exception is printed with its
// traceback and gives exit status 1.
int launch(int argc, char **argv, const std::function<int(py::list)> &body);

}  // namespace zentra::py
