// Window-flattening imputer presets: each fixes the default imputer model of FlattenImputer.
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

void define_preset(py::module_ &m, const char *name, const char *doc, py::object flatten, py::object model) {
    // The default objects: made once, here, one of each per class.
    py::object preml = m.attr("PreMLImputer")();
    zp::ClassBuilder c(m, name, {flatten}, doc);
    c.def(
        "__init__",
        "(self, time_column=-1, missing_values=nan, enable_fillna=True, order=-1, base_imputer=@0, "
        "model_imputer=@1)",
        [flatten](zp::Args &a) {
            py::dict kw;
            for (const char *k :
                 {"time_column", "missing_values", "enable_fillna", "order", "base_imputer", "model_imputer"})
                kw[k] = a[k];
            flatten.attr("__init__")(a.self(), **kw);
        },
        "Hands the six keywords to FlattenImputer.", zp::Defaults{preml, model});
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Window-flattening imputer presets over FlattenImputer.";
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.base", {"FlattenImputer", "TSImputer"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.interpolators", {"PreMLImputer"});
    // scikit-learn's iterative imputer is importable once its experimental switch is imported
    m.attr("enable_iterative_imputer") = py::module_::import("sklearn.experimental.enable_iterative_imputer");
    zp::import_names(m, "sklearn.impute", {"IterativeImputer", "KNNImputer"});
    py::object flatten = m.attr("FlattenImputer");
    define_preset(m, "FlattenIterativeImputer", "Flatten Iterative Imputer.", flatten, m.attr("IterativeImputer")());
    define_preset(m, "FlattenKNNImputer", "Flatten KNNImputer.", flatten, m.attr("KNNImputer")());
}
