// A module used only by the tests of the replacing writers (zentra/py/replace_file.hpp): the path
// writer with a writer that the test gives, which gets the file object of the temporary file, so
// that a test can do with it what a library may do (keep a file of it open, raise an error of its
// own after a write that was lost).
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "zp::write_replacing_path with a writer given from Python, for the tests of the replacing writers.";
    zp::def(
        m, "write_replacing_path", "(path, write)",
        [](py::object path, py::object write) { zp::write_replacing_path(path, [&](py::handle tmp) { write(tmp); }); },
        "Writes `path` through zp::write_replacing_path: `write(tmp)` gets the file object of the temporary file.");
}
