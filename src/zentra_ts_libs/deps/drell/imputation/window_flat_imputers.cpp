// Window-flattening imputer presets: each fixes the default imputer model of FlattenImputer.
// Each class, with its default objects, is made on its first read (scikit-learn's imputers
// load then).
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::object define_preset(py::module_ m, const char *name, const char *doc, const char *model_class) {
    py::object flatten = m.attr("FlattenImputer");
    py::object model = m.attr(model_class)();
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
    return c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Window-flattening imputer presets over FlattenImputer.";
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.base", {"FlattenImputer", "TSImputer"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.interpolators", {"PreMLImputer"});
    py::module_ mod = m;
    zp::lazy_globals(
        m, {// scikit-learn's iterative imputer is importable once its experimental switch is imported
            {"enable_iterative_imputer", "sklearn.experimental.enable_iterative_imputer"},
            {"IterativeImputer",
             [mod] {
                 py::object(mod.attr("enable_iterative_imputer"));
                 return zp::import_attr("sklearn.impute", "IterativeImputer");
             }},
            {"KNNImputer", "sklearn.impute", "KNNImputer"},
            {"FlattenIterativeImputer",
             [mod] { return define_preset(mod, "FlattenIterativeImputer", "Flatten Iterative Imputer.", "IterativeImputer"); }},
            {"FlattenKNNImputer",
             [mod] { return define_preset(mod, "FlattenKNNImputer", "Flatten KNNImputer.", "KNNImputer"); }}});
}
