// Shared declarations of the parts of the embedding search module.
#pragma once

#include <pybind11/numpy.h>

#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace esr {

namespace py = pybind11;
namespace zp = zentra::py;

// The module's attributes read at call time (the sibling classes, filter_alerts, mmd, np...).
extern zp::Globals G;

// AssertionError() without text; skipped when the interpreter runs with -O.
void check(bool ok);
// print(*args) on the current sys.stdout.
void say(const py::object &text);
// `fmt % args` with Python's formatting.
py::str format(const char *fmt, const py::object &args);

py::object find_window(py::object self, py::object timearray, py::object end_time, py::object win_len_secs,
                       py::object win_len_tol);
extern const zp::Method<py::object(py::object, py::object, py::object, py::object, py::object)> kFindWindow;

// The Function behind the class's own `_mmd_v2` (set when the class is built).
extern zp::Persistent own_mmd_v2;

// Part: the two searches.
void define_search(zp::ClassBuilder &c);
// Part: the command line.
void define_command_line(py::module_ &m);

}  // namespace esr
