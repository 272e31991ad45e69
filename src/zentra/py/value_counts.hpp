// Counting equal values with Python's own hashing and equality (1 and "1" stay apart,
// 1 and True and 1.0 are one value), as a counting dictionary does, and the order by
// decreasing count with ties in the order of first appearance (a stable sort).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

struct ValueCounts {
    std::vector<py::object> values;   // distinct values, in the order of first appearance
    std::vector<std::int64_t> counts;  // counts[i] belongs to values[i]
    // Positions into `values`, highest count first, ties in first-appearance order.
    std::vector<std::size_t> by_count() const;
};

// One pass over `values` (any iterable); an unhashable value raises Python's TypeError.
ValueCounts count_values(py::handle values);

// False when the interpreter runs with -O (assert statements are then skipped).
bool assertions_enabled();

}  // namespace zentra::py
