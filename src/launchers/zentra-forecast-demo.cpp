// The main job: a small run over the bundled sample data.
#include <pybind11/numpy.h>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, [](py::list) {
        py::module_ np = py::module_::import("numpy");
        py::object NoOp = py::module_::import("zentra_ts_libs.deps.drell.utils.pass_through").attr("NoOp");
        py::object t = np.attr("arange")(48.0);
        py::object series = np.attr("sin")(t * py::float_(2 * 3.141592653589793 / 12.0));
        py::object out = NoOp().attr("fit_transform")(series);
        py::print("sample series (first 12):", np.attr("round")(out.attr("__getitem__")(py::slice(0, 12, 1)), 3));
        return 0;
    });
}
