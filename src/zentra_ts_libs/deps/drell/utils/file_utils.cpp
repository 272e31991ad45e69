// File helpers: the temporary directory and joins of one name inside a folder.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

[[noreturn]] void refuse(py::handle name, const char *why) {
    py::object text = py::str("Refusing to join {!r} to a directory: {}").format(name, why);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "File helpers: `gettempdir` and `possibly_unsafe_join`.";
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object fspath = os.attr("fspath");
    py::object tempdir = zp::import_attr("tempfile", "gettempdir");

    zp::def(m, "gettempdir", "()", [tempdir]() { return py::str(tempdir()); },
            "The temporary directory (tempfile.gettempdir()) as a str.");
    zp::def(
        m, "possibly_unsafe_join", "(directory, name)",
        [os, os_path, fspath](py::object directory, py::object name) -> py::object {
            py::object dir = fspath(directory);
            py::object entry = fspath(name);
            if (!py::isinstance<py::str>(dir) || !py::isinstance<py::str>(entry))
                throw py::type_error("possibly_unsafe_join() takes a str directory and a str name");
            py::str text(entry);
            if (text.equal(py::str(".")) || text.equal(py::str("..")))
                refuse(name, "the name must not be '.' or '..'");
            std::vector<py::object> separators{py::str("/"), os.attr("sep")};
            if (!os.attr("altsep").is_none()) separators.push_back(os.attr("altsep"));
            for (const auto &sep : separators)
                if (text.attr("__contains__")(sep).cast<bool>())
                    refuse(name, "the name must not contain a path separator");
            if (os_path.attr("isabs")(text).cast<bool>() ||
                py::len(os_path.attr("splitdrive")(text)[py::int_(0)]) > 0)
                refuse(name, "the name must not be an absolute path");
            return os_path.attr("join")(dir, text);
        },
        "directory joined with name, a single path component; ValueError for a name that is '.', "
        "'..', holds a path separator or is absolute (so the result stays inside directory).");
}
