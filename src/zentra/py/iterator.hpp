// Lazy iterators produced by C++ code: nothing runs until the first item is asked for,
// as with a Python generator.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace zentra::py {

namespace py = pybind11;

// An iterator whose items come from `next`, called once per requested item; a null
// object ends the iteration for good.  An error raised by `next` reaches the caller of
// next() and ends the iteration, as an exception does in a generator.  `name` names the producing function
// (shown in tracebacks), `m` is the module it belongs to.
py::object lazy_iterator(const py::module_ &m, const std::string &name, std::function<py::object()> next);

}  // namespace zentra::py
