// The imputer catalogue: seventeen named imputers over the engine interpolator and the
// series imputers, their display names, and the facade that builds and filters lists of them.
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The facade's functions import the module by this name when called and read its attributes then,
// so it has to match the path under which the module is installed.
const char *kModule = "zentra_ts_libs.transforms.imputers";

// The catalogue classes in the order of the default list, with their display names.
const std::vector<std::pair<const char *, const char *>> kDisplay = {
    {"previous", "Previous"},         {"fill", "Fill"},           {"next", "Next"},
    {"flatten_iterative", "FlattenIterative"}, {"cubic", "Cubic"}, {"linear", "Linear"},
    {"kernel_pca", "KernelPCA"},      {"pca", "PCA"},             {"truncated_svd", "TruncatedSVD"},
    {"incremental_pca", "IncrementalPCA"}, {"flatten_knn", "FlattenKNN"}, {"akima", "Akima"},
    {"barycentric", "Barycentric"},   {"polynomial", "Polynomial"}, {"predictive", "Predictive"},
    {"quadratic", "Quadratic"},       {"spline", "Spline"},
};

// An engine interpolator of a fixed type; every keyword goes to the base under its own name.
void define_engine(py::module_ &m, const char *name, const char *type, bool fill_keywords) {
    // Read from the module, so the import of `TarvoInterpolator` has to come before the first call
    // of this function.
    py::object base = m.attr("TarvoInterpolator");
    std::string sig = "(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1, missing_val_identifier=nan, "
                      "default_value=0.0";
    // Only 'fill' may offer these two: the base constructor raises an error when it gets either of
    // them with another type. Since `fill` passes both on each construction, its values go through
    // the base's checks even when they are the defaults.
    sig += fill_keywords ? ", imputer_fill_type='value', imputer_fill_value=0.0)" : ")";
    zp::ClassBuilder c(m, name, {base},
                       std::string("Engine interpolator of type '") + type + "' (" + name + " in the catalogue).");
    // The lambda below runs after this function has returned, so it captures a string of its own.
    std::string kind = type;
    c.def(
        "__init__", sig,
        [base, kind](zp::Args &a) {
            py::dict kw;
            kw["interpolator_type"] = kind;
            // Starts at 1 because entry 0 is self. For previous(ts_icol_loc=[0]) the dictionary
            // holds interpolator_type 'prev', ts_icol_loc [0] and the remaining parameters of the
            // signature with their defaults.
            for (std::size_t i = 1; i < a.size(); ++i) kw[py::str(a.name(i))] = a[i];
            base.attr("__init__")(a.self(), **kw);
        },
        std::string("Builds the engine interpolator with interpolator_type '") + type + "' and these keywords.");
    c.finish();
}

// A series imputer: ts_icol_loc and missing_val_identifier reach the base as time_column and
// missing_values, the other keywords under their own names; the two are stored afterwards.
void define_series(py::module_ &m, const char *name, const char *base_name, const std::string &own,
                   zp::Defaults defaults = {}) {
    py::object base = m.attr(base_name);
    // `own` is either empty or starts with a comma, as it is joined straight onto the common part:
    // ", order=3" gives "(self, ts_icol_loc=-1, missing_val_identifier=nan, enable_fillna=True,
    // order=3)".
    const std::string sig = "(self, ts_icol_loc=-1, missing_val_identifier=nan, enable_fillna=True" + own + ")";
    zp::ClassBuilder c(m, name, {base}, std::string(base_name) + " with the catalogue's defaults (" + name + ").");
    c.def(
        "__init__", sig,
        [base](zp::Args &a) {
            py::dict kw;
            // The indices follow the signature above: 0 is self, 1 is ts_icol_loc, 2 is
            // missing_val_identifier, and from 3 on come enable_fillna and the parameters in
            // `own`. Reordering the signature without changing these lines would send values to
            // the wrong keyword.
            kw["time_column"] = a[1];
            kw["missing_values"] = a[2];
            for (std::size_t i = 3; i < a.size(); ++i) kw[py::str(a.name(i))] = a[i];
            base.attr("__init__")(a.self(), **kw);
            // The base received these two values under other names. scikit-learn's `get_params`,
            // and through it `clone`, reads each constructor parameter from an attribute of the
            // same name, so both must exist on the instance.
            a.self().attr("ts_icol_loc") = a[1];
            a.self().attr("missing_val_identifier") = a[2];
        },
        std::string("Builds the ") + base_name +
            " with time_column = ts_icol_loc, missing_values = missing_val_identifier and the other keywords, then "
            "stores ts_icol_loc and missing_val_identifier.",
        defaults);
    c.finish();
}

// Creates a new object on each call, so two catalogue classes do not share one default
// base_imputer.
py::object preml(py::module_ &m) { return m.attr("PreMLImputer")(); }

// ------------------------------------------------------------ the facade

py::object default_list(py::dict given) {
    // Hands out a dictionary that shrinks on the way, because each constructor accepts only the
    // names in its signature. Given ts_icol_loc, default_value and imputer_fill_type, `fill` gets
    // all three, `previous` and `next` the first two, and `pca` just ts_icol_loc. The work is done
    // on a copy, so the caller's keywords stay whole.
    py::module_ m = zentra::py::import_module(kModule);
    py::dict parameters = py::reinterpret_steal<py::dict>(PyDict_Copy(given.ptr()));
    // Has to be taken before the loop below removes the two keys that only `fill` understands.
    py::dict fill_parameters = m.attr("deepcopy")(parameters);
    // The check for presence comes first, as deleting an absent key would raise KeyError.
    for (const char *k : {"imputer_fill_type", "imputer_fill_value"})
        if (parameters.contains(k) && PyDict_DelItemString(parameters.ptr(), k) != 0) throw py::error_already_set();
    py::list out;
    out.append(m.attr("previous")(**parameters));
    out.append(m.attr("fill")(**fill_parameters));
    out.append(m.attr("next")(**parameters));
    // Removed only now, after `previous` and `next` are built, because the series imputers do not
    // take these two names.
    for (const char *k : {"ts_ocol_loc", "default_value"})
        if (parameters.contains(k) && PyDict_DelItemString(parameters.ptr(), k) != 0) throw py::error_already_set();
    // The order of the returned list is set by this sequence and the three appends before it, not
    // by the table of display names.
    for (const char *cls : {"pca", "kernel_pca", "truncated_svd", "incremental_pca", "flatten_iterative",
                            "flatten_knn", "predictive", "polynomial", "spline", "cubic", "akima", "linear",
                            "barycentric", "quadratic"})
        out.append(m.attr(cls)(**parameters));
    return out;
}

py::str class_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

py::object filtered(py::object available, py::object valid) {
    // The names are walked again for each imputer, so they are first copied to a list; a generator
    // would be used up after the first imputer.
    py::list names;
    for (py::handle v : valid) names.append(v);
    py::list out;
    for (py::handle imputer : available) {
        // The exact class name is compared, so an instance of a subclass of `pca` is not selected
        // by 'pca'. Entries that are not strings, such as a class object, match nothing.
        py::str own = class_name(imputer);
        for (py::handle v : names)
            if (PyUnicode_Check(v.ptr()) && own.equal(v)) {
                out.append(imputer);
                // Stops at the first match, so a repeated name does not add an imputer twice. For
                // imputers [previous, fill, pca] and names ['pca', 'previous', 'pca'] the result
                // is [previous, pca].
                break;
            }
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The imputer catalogue: seventeen named imputers, their display names and the ZentraTSImputer facade.";
    // `default_list` fetches this function from the module when called, so the attribute must
    // stay.
    m.attr("deepcopy") = zentra::py::import_module("copy").attr("deepcopy");
    m.attr("np") = zentra::py::import_module("numpy");
    // This and the imports below must come before the class definitions further down, which look
    // up their base classes and default objects as attributes of the module.
    zp::import_names(m, "zentra_ts_libs.tarvo.engine_interpolator", {"TarvoInterpolator"});
    zp::import_names(m, "zentra_ts_libs.drell.imputers.matrix_factor_imputers",
                     {"PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer", "NMFImputer", "IncrementalPCAImputer"});
    zp::import_names(m, "zentra_ts_libs.drell.imputers.window_flat_imputers",
                     {"FlattenIterativeImputer", "FlattenKNNImputer"});
    zp::import_names(m, "zentra_ts_libs.drell.imputers.model_based_imputer", {"PredictiveImputer"});
    zp::import_names(m, "zentra_ts_libs.drell.imputers.interpolators",
                     {"PolynomialImputer", "SplineImputer", "CubicImputer", "QuadraticImputer", "AkimaImputer",
                      "LinearImputer", "BaryCentricImputer", "PreMLImputer"});
    zp::import_names(m, "zentra_ts_libs.drell.imputers.iterative_imputer_extension", {"ExtendedIterativeImputer"});
    zp::import_names(m, "sklearn.ensemble", {"RandomForestRegressor"});
    zp::import_names(m, "sklearn.impute", {"KNNImputer"});

    py::dict display;
    // The keys must equal the class names defined below, because `get_display_name` looks up the
    // name of the imputer's class here.
    for (const auto &[k, v] : kDisplay) display[k] = v;
    m.attr("IMPUTER_DISPLAY_NAMES") = display;

    zp::ClassBuilder f(m, "ZentraTSImputer", {},
                       "The catalogue's facade: the default candidate list, its filtering, display and step names.");
    f.def_static("get_default_imputer_list", "(**parameters)", default_list,
                 "A new list of one new instance of each of the seventeen catalogue classes. ts_icol_loc and "
                 "missing_val_identifier reach all; ts_ocol_loc and default_value only previous, fill and next; "
                 "imputer_fill_type and imputer_fill_value only fill, which receives deep copies of the values.");
    f.def_static("filtered_imputer_list", "(available_imputers, valid_imputers)", filtered,
                 "The imputers (the same objects, in their order) whose own class name is one of valid_imputers.");
    f.def_static(
        "get_display_name", "(imputer)",
        [](py::object imputer) {
            return zentra::py::import_module(kModule).attr("IMPUTER_DISPLAY_NAMES")[class_name(imputer)];
        },
        "The display name of the imputer's class (KeyError outside the catalogue).");
    f.def_static(
        "get_imputer_name", "(imputer)",
        [](py::object imputer) { return py::str(std::string(class_name(imputer)) + "_imputer"); },
        "The pipeline step name of the imputer: its class name followed by '_imputer'.");
    f.finish();

    // The object defaults are made here, once, one of each per class and keyword.
    define_engine(m, "previous", "prev", false);
    define_engine(m, "fill", "fill", true);
    define_engine(m, "next", "next", false);
    // @0 refers to the first object in the zp::Defaults passed along with the signature, here a
    // PreMLImputer, so each class that uses this text has to supply one.
    const std::string common = ", order=5, base_imputer=@0, scaler=None, max_iter=10, tol=0.001, n_components=3";
    define_series(m, "pca", "PCAImputer", common + ", whiten=False, svd_solver='auto', random_state=42",
                  zp::Defaults{preml(m)});
    define_series(m, "kernel_pca", "KernelPCAImputer", common + ", kernel='linear', random_state=42",
                  zp::Defaults{preml(m)});
    define_series(m, "truncated_svd", "TruncatedSVDImputer", common + ", algorithm='randomized'",
                  zp::Defaults{preml(m)});
    define_series(m, "incremental_pca", "IncrementalPCAImputer", common + ", whiten=False, batch_size=None",
                  zp::Defaults{preml(m)});
    // The order inside zp::Defaults counts: the first object is @0 and becomes base_imputer, the
    // second is @1 and becomes model_imputer.
    define_series(m, "flatten_iterative", "FlattenIterativeImputer", ", order=5, base_imputer=@0, model_imputer=@1",
                  zp::Defaults{preml(m), m.attr("ExtendedIterativeImputer")(py::arg("random_state") = 1)});
    define_series(m, "flatten_knn", "FlattenKNNImputer", ", order=5, base_imputer=@0, model_imputer=@1",
                  zp::Defaults{preml(m), m.attr("KNNImputer")()});
    // In the default forest, n_jobs=-1 uses all processors and the fixed random_state makes
    // training on the same data repeatable.
    define_series(m, "predictive", "PredictiveImputer",
                  ", order=5, max_iter=10, tol=0.001, base_imputer=@0, base_model=@1",
                  zp::Defaults{preml(m), m.attr("RandomForestRegressor")(py::arg("n_estimators") = 10,
                                                                         py::arg("n_jobs") = -1,
                                                                         py::arg("random_state") = 33)});
    define_series(m, "polynomial", "PolynomialImputer", ", order=5");
    define_series(m, "spline", "SplineImputer", ", order=3");
    // With an empty `own` the class takes only ts_icol_loc, missing_val_identifier and
    // enable_fillna. No zp::Defaults is needed, as the signature holds no @ entry.
    define_series(m, "cubic", "CubicImputer", "");
    define_series(m, "quadratic", "QuadraticImputer", "");
    define_series(m, "akima", "AkimaImputer", "");
    define_series(m, "linear", "LinearImputer", "");
    define_series(m, "barycentric", "BaryCentricImputer", "");
}
