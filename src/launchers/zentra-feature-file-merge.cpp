// The feature file merger as a program: the command line becomes sys.argv and importing the
// merger's module runs the merge (its module body is the program).
//   zentra-feature-file-merge -i <fof> -o <outfn>
// Exit status 0 on success; 1 for a fault of a file (the list file, an input, the output
// path, inputs of another window length or other features than the first), with one line
// "zentra-feature-file-merge: error: ..." that names the file and the fault and no traceback,
// and 1 for an unexpected error, after its traceback; 2 for a usage error; 130 on Ctrl-C and
// 143 on SIGTERM (one line each).
//
// The options are read first, by the merger's own parser (importing the module would run the
// merge), so that --help, an option error and a list file that cannot be read end the program
// before the HDF5 library loads; the module reads them again from sys.argv as it runs.
#include <string>
#include <vector>

#include "zentra/domain/feature_file_merge_options.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/launcher.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_file_merge_runner";

// The libraries of a run: the HDF5 reader and writer (numpy with it).  None when the list file
// cannot be read: the run ends on it first.
std::vector<std::string> run_libraries(py::handle options) {
    if (!zp::readable_inputs({zp::option(options, "foffn")})) return {};
    return {"h5py"};
}

int main(int argc, char **argv) {
    return zp::launch(argc, argv,
                      zp::Program{[](py::list) { return zp::feature_file_merge_parser().attr("parse_args")(); },
                                  run_libraries, [](py::object) {
                                      zentra::py::import_module(kModule);
                                      return 0;
                                  }});
}
