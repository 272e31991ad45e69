// Column references of a table as positions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "zentra/py/convert.hpp"

namespace zentra::py {

namespace py = pybind11;

// The one rule of what a column position is, for every reader of column positions: an integer
// (a Python int, a numpy integer, anything with __index__), never a bool -- Python's True/False
// nor numpy's bool_, which numpy reads as 1/0 with a warning -- so a boolean mask, whose entries
// are bools, names no positions either.  Readers with texts of their own test each reference
// with it; the others read through columns_of.
bool is_column_position(py::handle c);

// Whether `columns` holds a bool where a position is expected: is a bool itself, an array of
// dtype bool (a mask), or a list or tuple with a bool among its entries.
bool holds_bool_position(py::handle columns);

// The IndexError, with numpy's text, of a reference that is no position.
[[noreturn]] void raise_not_position();

// For the readers that hand `columns` to numpy's indexing (X[:, columns]) as it is: refuses, with
// raise_not_position's IndexError, a `columns` that holds_bool_position, which numpy would read
// as a mask or, for numpy's bools, as 1/0; every other value is left to numpy, as before.
void require_no_bool_position(py::handle columns);

// The positions named by `columns` (an iterable of integers) in a table of `ncols`
// columns; negative positions count from the end, as numpy does.  A reference that is
// not an integer (bools included, numpy's too) or lies outside the table raises IndexError
// with numpy's own texts.
std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols);

// columns_of for the argument or parameter `w`, whose references must all be integer positions:
// `columns` that is not iterable is refused as a TypeValueError, a reference that is no integer (a
// float, even a whole one, a bool, a text, a nested sequence or array) as an IndexValueError, both
// naming `w` and showing `columns` as given ("f(): argument 'feature_columns' must be <expected>,
// not [0.5]"), before any position is read.  Positions outside the table keep columns_of's
// IndexError.
std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols, const Where &w, std::string_view expected);

}  // namespace zentra::py
