// Column references of a table as positions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "zentra/py/convert.hpp"

namespace zentra::py {

namespace py = pybind11;

// The positions named by `columns` (an iterable of integers) in a table of `ncols`
// columns; negative positions count from the end, as numpy does.  A reference that is
// not an integer (bools included) or lies outside the table raises IndexError with
// numpy's own texts.
std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols);

// columns_of for the argument or parameter `w`, whose references must all be integer positions:
// `columns` that is not iterable is refused as a TypeValueError, a reference that is no integer (a
// float, even a whole one, a bool, a text, a nested sequence or array) as an IndexValueError, both
// naming `w` and showing `columns` as given ("f(): argument 'feature_columns' must be <expected>,
// not [0.5]"), before any position is read.  Positions outside the table keep columns_of's
// IndexError.
std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols, const Where &w, std::string_view expected);

}  // namespace zentra::py
