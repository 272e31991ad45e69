// The feature file merger of the incident example: pools the alert feature files listed in a
// list file into one feature file.
//   zentra-feature-file-merge -i <fof> -o <outfn>
// Exit status 0 on success, 2 for a usage error, 1 for any other failure (with its traceback).
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, [](py::list) {
        // Importing the module runs the merge on sys.argv (set by the launcher).
        py::module_::import("zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
                            ".feature_file_merge_runner");
        return 0;
    });
}
