/*
 * Builds the program's argument parser on demand and reads the command line with it, either as a
 * module function or inside a run that was given no options.
 */
#include "zentra/py/command_line.hpp"

#include "zentra/py/builder.hpp"

namespace zentra::py {

py::object command_line_options(const std::function<py::object()> &make_parser, py::handle argv,
                                py::handle options) {
    // Options already read return before make_parser is called; a null handle counts as None here.
    if (options && !options.is_none()) return py::reinterpret_borrow<py::object>(options);
    return make_parser().attr("parse_args")(argv ? argv : py::none());
}

void def_read_command_line(py::module_ &m, std::function<py::object()> make_parser) {
    def(
        m, "_read_command_line", "(argv=None)",
        [make_parser = std::move(make_parser)](py::object argv) { return make_parser().attr("parse_args")(argv); },
        "The options of the program's command line `argv` (None: sys.argv[1:]), as its parser reads them; its "
        "launcher reads them before it imports the libraries of the run.");
}

}  // namespace zentra::py
