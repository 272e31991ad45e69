// What the two embedding servers of the incident example share: assertions that follow the
// interpreter's -O setting, the marker-aware whole-array lookup of window positions and the
// stable softmax of model outputs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zentra::py {

namespace py = pybind11;

// str(o) as a C++ string.
std::string text(py::handle o);

// `assert condition`: AssertionError() when false, unless the interpreter runs with -O.
void check_assertion(bool condition);

// numpy.append(values, marker)[where marker -> len(values)] for an index array `positions`
// whose entries are positions in `values` or `marker`: one array of one element type (text
// values give the marker as text).
py::object append_marker_and_take(py::handle values, py::handle marker, py::handle positions);

// exp(x - max) / sum over the last axis: the probabilities of output logits, finite for
// any finite logits.
py::object softmax_last_axis(py::handle logits);

// What keeps the package configuration `config`, read as JSON from the file `fn`, from building
// the windowed embedding server `server` (its class), or "" when nothing does: not a JSON object, a
// setting without a default in the server's constructor missing, a setting of another JSON kind
// than the packager writes, or the verbosity, which the programs set themselves.  The text names
// the file, for the programs' one error line.
std::string embedding_config_fault(py::handle config, py::handle server, py::handle fn);

// import_attr for a module named by a std::string.
py::object import_attr(const std::string &module, const char *name);

}  // namespace zentra::py
