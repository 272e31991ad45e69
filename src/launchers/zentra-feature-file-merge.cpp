// The feature file merger as a program: the command line becomes sys.argv and importing the
// merger's module runs the merge (its module body is the program).
//   zentra-feature-file-merge -i <fof> -o <outfn>
// Exit status 0 on success, 2 for a usage error, 1 for any other failure (with its traceback),
// 130 on Ctrl-C, 143 on SIGTERM (one line each).
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, [](py::list) {
        py::module_::import(
            "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_file_merge_runner");
        return 0;
    });
}
