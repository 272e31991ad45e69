// Module functions that stand for a back-end this installation does not have (PySpark, Ray,
// Lithops): whatever they are given, they raise ImportError naming what is missing.
//
//   zp::def_unavailable(m, "drell_ray_search", "(X, *args, **kwargs)",
//                       "the drell_ray_search back-end needs Ray, which is not installed",
//                       "Raises ImportError naming Ray.");
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zentra::py {

namespace py = pybind11;

void def_unavailable(py::module_ &m, const char *name, const char *signature, std::string message, const char *doc);

}  // namespace zentra::py
