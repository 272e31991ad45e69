/*
 * Turns file faults into a SystemExit whose text is one line headed by the program's name.
 * check_output_file looks at the path before any work is done, while on_output_error wraps the
 * writing itself and catches what only shows up then. Both build their line with file_error_reason
 * and leave through exit_with_error, which always throws.
 */
#include "zentra/py/program_errors.hpp"

#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {

const LazyModule kOs{"os"};
const LazyModule kSys{"sys"};

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// sys.argv is read at each call, so "/opt/bin/train.py" gives "train.py"; an empty argv gives
// "python".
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
    py::object os = kOs(), os_path = os.attr("path");
    py::object target = os.attr("fspath")(path);
    if (py::len(target) == 0) exit_with_error("cannot write " + what + ": the output path is empty");
    const std::string start = "cannot write " + what + " to " + text(target) + ": ";
    if (os_path.attr("isdir")(target).cast<bool>()) exit_with_error(start + "it is a directory");
    py::object folder = os_path.attr("dirname")(target);
    // A bare "pool.h5" has an empty dirname, meaning the current directory, so there is no folder
    // to check.
    if (py::len(folder) != 0 && !os_path.attr("isdir")(folder).cast<bool>()) {
        if (os_path.attr("exists")(folder).cast<bool>()) exit_with_error(start + text(folder) + " is not a directory");
        exit_with_error(start + "the directory " + text(folder) + " does not exist");
    }
    if (!os_path.attr("islink")(target).cast<bool>()) return;
    // a link: the file it finally names, as the system finds it (open()'s words for a loop, or for
    // a link into a directory that does not exist)
    try {
        os.attr("stat")(target);
    } catch (py::error_already_set &e) {
        // A link whose file does not exist yet is accepted if that file's directory exists, since
        // opening it for writing can create it. Other OSErrors, such as a link loop, end the
        // program here.
        if (!e.matches(PyExc_FileNotFoundError)) {
            if (!e.matches(PyExc_OSError)) throw;
            exit_with_error(start + file_error_reason(e));
        }
        py::object real_folder = os_path.attr("dirname")(os_path.attr("realpath")(target));
        if (!os_path.attr("isdir")(real_folder).cast<bool>()) exit_with_error(start + file_error_reason(e));
    }
}

void on_output_error(py::handle path, const std::string &what, const std::function<void()> &run) {
    try {
        run();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) || is_interrupt_error(e)) throw;
        py::object os = kOs();
        py::object name = os.attr("fspath")(path), filename = e.value().attr("filename");
        // An OSError that names no file has None here and cannot be tied to this output, so it
        // goes on unchanged.
        if (!py::isinstance<py::str>(filename) && !py::isinstance<py::bytes>(filename)) throw;
        // Both sides are decoded so that b"pool.h5" and "pool.h5" compare equal.
        if (!os.attr("fsdecode")(filename).equal(os.attr("fsdecode")(name))) throw;
        exit_with_error("cannot write " + what + " to " + text(os.attr("fsdecode")(name)) + ": " +
                        file_error_reason(e));
    }
}

std::string file_error_reason(py::error_already_set &e) {
    std::string reason;
    // strerror is None for an OSError made from a text alone: OSError("bad header") becomes
    // "OSError: bad header".
    py::object strerror = e.matches(PyExc_OSError) ? py::object(e.value().attr("strerror")) : py::object(py::none());
    if (!strerror.is_none())
        reason = text(strerror);
    else
        reason = text(py::type::of(e.value()).attr("__name__")) + ": " + text(e.value());
    // one line: a library's text may hold line breaks
    return text(py::str(" ").attr("join")(py::str(reason).attr("split")()));
}

}  // namespace zentra::py
