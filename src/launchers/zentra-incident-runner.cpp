// The incident runner of the incident example: for each task of a task file, the dropped-alert
// search on the alert window before the incident, weighted by the similarity of past incidents,
// and one JSON result file.
//   zentra-incident-runner -taskfn <fn> -outdir <dir> -incfn <fn> -alertfn <fn> -cachefn <fn> ...
// Exit status 0 on success; 1 for a fault of a file (an input that cannot be opened or an
// alert file the search cannot use, an output directory that is a file), with one line
// "zentra-incident-runner: error: ..." that names the file and the fault and no traceback,
// and 1 for an unexpected error, after its traceback; 2 for a usage error; 130 on Ctrl-C and
// 143 on SIGTERM (one line each).
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.incident_similarity_runner";

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, {"pandas", "openpyxl", "nltk.stem", kModule}, [](py::list args) {
        py::module_ m = py::module_::import(kModule);
        m.attr("_command_line")(py::none());
        return 0;
    });
}
