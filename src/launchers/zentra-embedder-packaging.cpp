// The embedder packaging program: copies a trained sequence autoencoder's checkpoint files
// and its encoder dictionaries into a package directory and writes the package's config.json.
//   zentra-embedder-packaging -packdir <dir> -feafn <fn> -modelfn <fn> -num_layers <int> ...
// Exit status 0 on success, 2 for a usage error, 1 for any other failure (with its traceback),
// 130 on Ctrl-C, 143 on SIGTERM (one line each).
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedder_packaging";

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, {"h5py", kModule}, [](py::list args) {
        py::module_ packaging = py::module_::import(kModule);
        packaging.attr("_command_line")(args[py::slice(1, py::len(args), 1)]);
        return 0;
    });
}
