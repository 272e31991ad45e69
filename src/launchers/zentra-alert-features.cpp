// The alert feature runner as a program: the command line becomes sys.argv and the
// runner's `main` reads it.  Usage errors exit with status 2 (argparse), every other
// failure with status 1 after its traceback, Ctrl-C with 130 after one line,
// SIGTERM with 143 after one line.
#include <string>
#include <vector>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_features_runner";

namespace zp = zentra::py;

// The libraries of a run: the word tools and the HDF5 writer of the features.  None when the file of
// files (or a dictionaries file to read) cannot be read: the run ends on it first.
std::vector<std::string> run_libraries(py::handle options) {
    if (!zp::readable_inputs({zp::option(options, "infof"), zp::option(options, "readdicts")})) return {};
    return {"nltk", "h5py"};
}

int main(int argc, char **argv) {
    return zp::launch(argc, argv, zp::module_program(kModule, run_libraries, [](py::module_ &runner, py::object options) {
        runner.attr("_command_line")(options);
        return 0;
    }));
}
