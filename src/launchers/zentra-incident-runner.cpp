// The incident runner of the incident example: for each task of a task file, the dropped-alert
// search on the alert window before the incident, weighted by the similarity of past incidents,
// and one JSON result file.
//   zentra-incident-runner -taskfn <fn> -outdir <dir> -incfn <fn> -alertfn <fn> -cachefn <fn> ...
// Exit status 0 on success; 1 for a fault of a file (an input that cannot be opened or an
// alert file the search cannot use, an output directory that is a file), with one line
// "zentra-incident-runner: error: ..." that names the file and the fault and no traceback,
// and 1 for an unexpected error, after its traceback; 2 for a usage error; 130 on Ctrl-C and
// 143 on SIGTERM (one line each).
#include <string>
#include <vector>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.incident_similarity_runner";

namespace zp = zentra::py;

// The libraries of a run: the frame library (the incidents) and the word stemmer of the similarity.  None when an input cannot be read: the run ends on it first.
std::vector<std::string> run_libraries(py::handle options) {
    if (!zp::readable_inputs({zp::option(options, "taskfn"), zp::option(options, "incfn"),
                              zp::option(options, "alertfn"), zp::option(options, "cachefn"),
                              zp::option(options, "packdir")}))
        return {};
    return {"pandas", "nltk.stem"};
}

int main(int argc, char **argv) {
    return zp::launch(argc, argv, zp::module_program(kModule, run_libraries, [](py::module_ &m, py::object options) {
        m.attr("_command_line")(py::arg("options") = options);
        return 0;
    }));
}
