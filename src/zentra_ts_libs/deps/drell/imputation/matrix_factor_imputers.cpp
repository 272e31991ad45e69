// Matrix-factorisation imputer presets: each fixes the decomposition that
// DecompositionImputer works with, built from the preset's own keywords.
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns a table of presets into Python classes that subclass DecompositionImputer. For each row,
// define_preset resolves the scikit-learn class once, assembles the constructor signature from the
// common and the preset's own keywords, and registers an __init__ that builds the decomposer and
// passes it on to the base constructor. The base class has to be imported before the presets are
// defined, because it is both their parent and the target of that call.
const char *kCommon =
    "self, time_column=-1, missing_values=nan, enable_fillna=True, order=-1, base_imputer=@0, scaler=@1, "
    "max_iter=10, tol=0.001";

struct Preset {
    const char *name;
    const char *own_signature;             // the preset's own keywords, after the common ones
    // These names must match own_signature, since the constructor looks each one up among its
    // arguments, and also the keywords of the scikit-learn class, since they are passed on
    // unchanged.
    std::vector<const char *> own;         // their names, in order
    const char *decomposition;             // scikit-learn class of sklearn.decomposition
    bool fit_inverse_transform = false;    // KernelPCA's fixed setting
    bool min_max_scaler = false;           // NMF's default scaler
    std::string doc;
};

void define_preset(py::module_ &m, py::object decomposition_imputer, const Preset &p) {
    py::object decomposition = zentra::py::import_module("sklearn.decomposition").attr(p.decomposition);
    // The default objects: made once, here, one of each per class.
    py::object simple = zentra::py::import_module("sklearn.impute").attr("SimpleImputer")();
    py::object scaler = p.min_max_scaler ? zentra::py::import_module("sklearn.preprocessing").attr("MinMaxScaler")()
                                         : py::none();
    zp::ClassBuilder c(m, p.name, {decomposition_imputer}, p.doc);
    // The placeholders @0 and @1 in the common part refer by position to the Defaults list below:
    // the SimpleImputer first, then the scaler or None.
    const std::string sig = std::string("(") + kCommon + ", " + p.own_signature + ")";
    std::vector<std::string> own(p.own.begin(), p.own.end());
    const bool inverse = p.fit_inverse_transform;
    c.def(
        "__init__", sig,
        [own, inverse, decomposition, decomposition_imputer](zp::Args &a) {
            py::object self = a.self();
            py::dict settings;
            // Each own keyword goes to two places: an attribute of the imputer and a constructor
            // argument of the decomposition. For TruncatedSVDImputer these are n_components and
            // algorithm.
            for (const auto &k : own) {
                self.attr(k.c_str()) = a[k];
                settings[k.c_str()] = a[k];
            }
            // Added to the decomposer's settings alone; the imputer gets no attribute or keyword
            // for it.
            if (inverse) settings["fit_inverse_transform"] = true;
            py::object decomposer = decomposition(**settings);
            py::dict kw;
            for (const char *k : {"time_column", "missing_values", "enable_fillna", "order", "base_imputer", "scaler"})
                kw[k] = a[k];
            kw["decomposer"] = decomposer;
            kw["max_iter"] = a["max_iter"];
            kw["tol"] = a["tol"];
            // The base constructor is called through the class with self given explicitly, because
            // the class's own __init__ is the one running here.
            decomposition_imputer.attr("__init__")(self, **kw);
        },
        "Stores the preset's own keywords, creates its decomposer from them and hands the common keywords with "
        "that decomposer to DecompositionImputer.",
        zp::Defaults{simple, scaler});
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Matrix-factorisation imputer presets over DecompositionImputer.";
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.base", {"DecompositionImputer"});
    py::object base = m.attr("DecompositionImputer");
    const std::vector<Preset> presets = {
        {"PCAImputer", "n_components=None, whiten=False, svd_solver='auto', random_state=42",
         {"n_components", "whiten", "svd_solver", "random_state"}, "PCA", false, false, "Imputer using PCA."},
        {"KernelPCAImputer", "n_components=None, kernel='linear', random_state=42",
         {"n_components", "kernel", "random_state"}, "KernelPCA", true, false, "Imputer using KernelPCA."},
        {"TruncatedSVDImputer", "n_components=None, algorithm='randomized'", {"n_components", "algorithm"},
         "TruncatedSVD", false, false, "Imputer using TruncatedSVD."},
        {"NMFImputer", "n_components=None, l1_ratio=0.2", {"n_components", "l1_ratio"}, "NMF", false, true,
         "Imputer using NMF. The default scaler is a MinMaxScaler, so that the values the decomposition sees are "
         "not negative."},
        {"IncrementalPCAImputer", "n_components=None, whiten=False, batch_size=None",
         {"n_components", "whiten", "batch_size"}, "IncrementalPCA", false, false, "Imputer using IncrementalPCA."},
    };
    for (const auto &p : presets) define_preset(m, base, p);
}
