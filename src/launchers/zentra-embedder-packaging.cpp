// The embedder packaging program: copies a trained sequence autoencoder's checkpoint files
// and its encoder dictionaries into a package directory and writes the package's config.json.
//   zentra-embedder-packaging -packdir <dir> -feafn <fn> -modelfn <fn> -num_layers <int> ...
// Exit status 0 on success, 2 for a usage error, 1 for any other failure (with its traceback),
// 130 on Ctrl-C, 143 on SIGTERM (one line each).
#include <string>
#include <vector>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedder_packaging";

namespace zp = zentra::py;

// The libraries of a run: the HDF5 reader of the feature file.  None when the feature file or the
// dictionaries file cannot be read: the run ends on it first.
std::vector<std::string> run_libraries(py::handle options) {
    if (!zp::readable_inputs({zp::option(options, "feafn"), zp::option(options, "dicts_fn")})) return {};
    return {"h5py"};
}

int main(int argc, char **argv) {
    return zp::launch(argc, argv,
                      zp::module_program(kModule, run_libraries, [](py::module_ &packaging, py::object options) {
                          packaging.attr("_command_line")(py::arg("options") = options);
                          return 0;
                      }));
}
