// The embedding database cache generator of the incident example: builds the database of an
// alert file with a packaged embedding model and writes its cache file.  Usage errors exit
// with status 2; a package configuration it cannot read or use (no JSON, not an object, a setting
// of the embedding server missing or of another kind) with 1 and one line naming the file; other
// failures with 1 and the traceback; Ctrl-C with 130 and one line, SIGTERM with 143 and one line.
#include <string>
#include <vector>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking";

namespace zp = zentra::py;

// The libraries of a run: numpy, for the embeddings.  None when the alert file or the package
// configuration cannot be read: the run ends on it first.
std::vector<std::string> run_libraries(py::handle options) {
    if (!zp::readable_inputs({zp::option(options, "alertfn"), zp::option(options, "configfn")})) return {};
    return {"numpy"};
}

int main(int argc, char **argv) {
    return zp::launch(argc, argv, zp::module_program(kModule, run_libraries, [](py::module_ &m, py::object options) {
        m.attr("_command_line")(py::arg("options") = options);
        return 0;
    }));
}
