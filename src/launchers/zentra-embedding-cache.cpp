// The embedding database cache generator of the incident example: builds the database of an
// alert file with a packaged embedding model and writes its cache file.  Usage errors exit
// with status 2; a package configuration it cannot read or use (no JSON, not an object, a setting
// of the embedding server missing or of another kind) with 1 and one line naming the file; other
// failures with 1 and the traceback; Ctrl-C with 130 and one line, SIGTERM with 143 and one line.
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking";

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, {"numpy", kModule}, [](py::list args) {
        py::module_ m = py::module_::import(kModule);
        m.attr("_command_line")(args[py::slice(py::int_(1), py::none(), py::none())]);
        return 0;
    });
}
