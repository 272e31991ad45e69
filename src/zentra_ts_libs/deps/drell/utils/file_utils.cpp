// File helpers: the temporary directory and joins of one name inside a folder.
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyModule kOs{"os"};
const zp::LazyAttr kTempDir{"tempfile", "gettempdir"};

// repr() puts the name in quotes and escapes control characters, so it stays readable within the
// message.
std::string refusal(py::handle name, const char *why) {
    return "Refusing to join " + py::repr(name).cast<std::string>() + " to a directory: " + std::string(why);
}

py::str gettempdir() { return py::str(kTempDir()()); }

py::object possibly_unsafe_join(py::object directory, py::object name) {
    py::object os = kOs();
    py::object os_path = os.attr("path");
    // fspath turns path objects into text and raises TypeError for unrelated types. Bytes pass
    // through it unchanged and are rejected by the check that follows.
    py::object dir = os.attr("fspath")(directory);
    py::object entry = os.attr("fspath")(name);
    if (!py::isinstance<py::str>(dir) || !py::isinstance<py::str>(entry))
        zp::raise(PyExc_TypeError, "possibly_unsafe_join() takes a str directory and a str name");
    const py::str text(entry);
    // These two names contain no separator, so the later tests would let them through. Only exact
    // matches are refused; "..a" is accepted.
    if (text.equal(py::str(".")) || text.equal(py::str(".."))) zp::raise(PyExc_ValueError, refusal(name, "the name must not be '.' or '..'"));
    py::list separators;
    // "/" is refused on every platform. On Windows `sep` adds the backslash; on POSIX `altsep` is
    // None and must be skipped.
    separators.append("/");
    separators.append(os.attr("sep"));
    if (!os.attr("altsep").is_none()) separators.append(os.attr("altsep"));
    for (py::handle sep : separators)
        if (zp::contains(text, sep)) zp::raise(PyExc_ValueError, refusal(name, "the name must not contain a path separator"));
    // Catches Windows names such as "C:x": no separator and not absolute, yet the drive part "C:"
    // could make join discard the directory.
    if (zp::py_truth(os_path.attr("isabs")(text)) || zp::length(os_path.attr("splitdrive")(text)[py::int_(0)]) > 0)
        zp::raise(PyExc_ValueError, refusal(name, "the name must not be an absolute path"));
    return os_path.attr("join")(dir, text);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "File helpers: `gettempdir` and `possibly_unsafe_join`.";
    zp::def(m, "gettempdir", "()", gettempdir, "The temporary directory (tempfile.gettempdir()) as a str.");
    zp::def(m, "possibly_unsafe_join", "(directory, name)", possibly_unsafe_join,
            "directory joined with name, a single path component; ValueError for a name that is '.', "
            "'..', holds a path separator or is absolute (so the result stays inside directory).");
}
