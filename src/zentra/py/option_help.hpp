// The help text of a command-line option with the value it takes when it is not given, as
// every program's --help shows it:
//
//   parser.attr("add_argument")("-tfield", "--tfield", py::arg("default") = dflt,
//                               py::arg("help") = zp::help_with_default("Key within alert carrying timestamp", dflt));
//
// prints "Key within alert carrying timestamp (default: updateTime)".
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zentra::py {

namespace py = pybind11;

// `help` followed by " (default: <value>)", or `help` alone when `value` is None (an option
// with no default).  The value is shown as a user types it: a text as it stands ('' for the
// empty text), a list or tuple as its items separated by blanks, an enumeration member by its
// name (the text that selects it), a number as Python writes it; '%' is doubled for argparse's
// own formatting of help texts.
std::string help_with_default(const std::string &help, py::handle value);

}  // namespace zentra::py
