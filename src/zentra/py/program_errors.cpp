#include "zentra/py/program_errors.hpp"

#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {

const LazyModule kOs{"os"};
const LazyModule kSys{"sys"};

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

std::string program() {
    py::object argv = kSys().attr("argv");
    if (py::len(argv) == 0) return "python";
    return text(kOs().attr("path").attr("basename")(argv[py::int_(0)]));
}

}  // namespace

void exit_with_error(const std::string &message) {
    PyErr_SetObject(PyExc_SystemExit, py::str(program() + ": error: " + message).ptr());
    throw py::error_already_set();
}

std::string warning_line(const std::string &message) { return program() + ": warning: " + message + "\n"; }

void warn(const std::string &message) { kSys().attr("stderr").attr("write")(py::str(warning_line(message))); }

void check_output_file(py::handle path, const std::string &what) {
    py::object os_path = kOs().attr("path");
    py::object target = kOs().attr("fspath")(path);
    if (py::len(target) == 0) exit_with_error("cannot write " + what + ": the output path is empty");
    const std::string start = "cannot write " + what + " to " + text(target) + ": ";
    if (os_path.attr("isdir")(target).cast<bool>()) exit_with_error(start + "it is a directory");
    py::object folder = os_path.attr("dirname")(target);
    if (py::len(folder) == 0 || os_path.attr("isdir")(folder).cast<bool>()) return;
    if (os_path.attr("exists")(folder).cast<bool>()) exit_with_error(start + text(folder) + " is not a directory");
    exit_with_error(start + "the directory " + text(folder) + " does not exist");
}

std::string file_error_reason(py::error_already_set &e) {
    std::string reason;
    py::object strerror = e.matches(PyExc_OSError) ? py::object(e.value().attr("strerror")) : py::object(py::none());
    if (!strerror.is_none())
        reason = text(strerror);
    else
        reason = text(py::type::of(e.value()).attr("__name__")) + ": " + text(e.value());
    // one line: a library's text may hold line breaks
    return text(py::str(" ").attr("join")(py::str(reason).attr("split")()));
}

}  // namespace zentra::py
