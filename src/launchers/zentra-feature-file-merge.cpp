// The feature file merger as a program: the command line becomes sys.argv and importing the
// merger's module runs the merge (its module body is the program).
//   zentra-feature-file-merge -i <fof> -o <outfn>
// Exit status 0 on success; 1 for a fault of a file (the list file, an input, the output
// path, inputs of another window length or other features than the first), with one line
// "zentra-feature-file-merge: error: ..." that names the file and the fault and no traceback,
// and 1 for an unexpected error, after its traceback; 2 for a usage error; 130 on Ctrl-C and
// 143 on SIGTERM (one line each).
#include "zentra/py/builder.hpp"
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, {"h5py", "argparse", "shutil"}, [](py::list) {
        zentra::py::import_module(
            "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_file_merge_runner");
        return 0;
    });
}
