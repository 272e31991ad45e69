// The alert feature runner as a program: the command line becomes sys.argv and the
// runner's `main` reads it.  Usage errors exit with status 2 (argparse), every other
// failure with status 1 after its traceback, Ctrl-C with 130 after one line,
// SIGTERM with 143 after one line.
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_features_runner";

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, {"nltk", "h5py", kModule}, [](py::list) {
        py::module_::import(kModule).attr("main")();
        return 0;
    });
}
