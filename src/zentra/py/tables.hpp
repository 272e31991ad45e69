// numpy arrays as the window kernels see them (zentra/window/blocks.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "zentra/window/blocks.hpp"

namespace zentra::py {

namespace py = pybind11;

// A strided view of a two-dimensional array (the array must outlive the view).
window::Table table_view(const py::array &a);

// The numeric kind of an array's elements, if the kernels compute with it (native byte
// order only).
std::optional<window::Kind> numeric_kind(const py::array &a);

// A new uninitialised array of `dtype` and `shape` and its destination rows (row-major,
// `width` elements per row).
struct Output {
    py::array array;
    window::Dest dest;
};
Output new_output(const py::dtype &dtype, std::vector<py::ssize_t> shape);

}  // namespace zentra::py
