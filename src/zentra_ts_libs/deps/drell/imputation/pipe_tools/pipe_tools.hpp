// The parts of pipe_tools: the fold splitters and the cross-validation functions.
#pragma once

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace pipe_tools {

namespace py = pybind11;
namespace zp = zentra::py;

// The module's globals (np, random, sample, the scikit-learn and joblib names), read at
// call time so a replaced module attribute is the one used.
extern zp::Globals G;

void define_splitters(py::module_ &m);
void define_validation(py::module_ &m);
void define_scoring(py::module_ &m);

}  // namespace pipe_tools
