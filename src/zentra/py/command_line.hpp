// The command line of a program module, read apart from its run: its launcher reads the options
// first (so that --help, an option error and a missing input end the program before the libraries
// of a run load), then imports those libraries, then runs the program on the options it read.
//
//   zp::def_read_command_line(m, make_parser);        // _read_command_line(argv=None)
//   ... py::object args = zp::command_line_options(make_parser, argv, options);
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zentra::py {

namespace py = pybind11;

// Defines `_read_command_line(argv=None)` on `m`: the options of `argv` (None: sys.argv[1:]) as the
// parser that `make_parser` builds reads them (argparse's namespace); --help and an option error
// end the program there (SystemExit).
void def_read_command_line(py::module_ &m, std::function<py::object()> make_parser);

// The options of a run: `options` when given (not None: read by `_read_command_line`), else those
// that the parser of `make_parser` reads from `argv` (None: sys.argv[1:]).
py::object command_line_options(const std::function<py::object()> &make_parser, py::handle argv,
                                py::handle options);

}  // namespace zentra::py
