// Column references of a table as positions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// The positions named by `columns` (an iterable of integers) in a table of `ncols`
// columns; negative positions count from the end, as numpy does.  A reference that is
// not an integer (bools included) or lies outside the table raises IndexError with
// numpy's own texts.
std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols);

}  // namespace zentra::py
