// Preset hyper-parameter grids as data: a grid is a table of (step__parameter, values)
// rows, turned into the dictionary of lists the searches read.
//
//   ZENTRA_MODULE(m) {
//       zp::define_param_grid(m, "Preset grid for regression stages.", {
//           {"ridge__alpha", {0.1, 1.0, 10.0}},
//           {"decisiontreeregressor__max_depth", {3, 5, nullptr}},   // nullptr: None
//       });
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <variant>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// One value of a grid: None, a bool, an int, a float or a str.
class GridValue {
public:
    GridValue(std::nullptr_t) : v_(std::monostate{}) {}
    GridValue(bool b) : v_(b) {}
    GridValue(int i) : v_(static_cast<std::int64_t>(i)) {}
    GridValue(double d) : v_(d) {}
    GridValue(const char *s) : v_(s) {}

    py::object to_python() const;
    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }

private:
    std::variant<std::monostate, bool, std::int64_t, double, const char *> v_;
};

// One row of a grid: the step's parameter and the values the search tries, in order.
struct GridRow {
    const char *name;
    std::vector<GridValue> values;
};

// The grid as a dict {name: [values...]} in row order.
py::dict param_grid(std::initializer_list<GridRow> rows);

// Sets the module's doc and its PARAM_GRID.
void define_param_grid(py::module_ &m, const char *doc, std::initializer_list<GridRow> rows);

}  // namespace zentra::py
