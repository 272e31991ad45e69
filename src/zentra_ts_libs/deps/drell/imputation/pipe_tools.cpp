// Cross-validation of imputers.  Six fold splitters hide known cells of a complete table
// under a chosen missing pattern and yield, fold by fold, the table with the holes beside
// the table that holds the hidden truth; `cross_validate_impute` and
// `cross_val_score_impute` fit a fresh clone of an imputer on every table with holes and
// score its filling against the truth.
//
// The splitters draw from the process-wide generators (the host's `random`, and numpy's
// global generator for the at-random and not-at-random masks) and reseed them from
// `random_state` whenever a pass of `split` starts: a pass repeats for the same integer
// seed, and every other user of those generators sees its stream reset.
#include "pipe_tools/pipe_tools.hpp"

#include "zentra/py/lazy_globals.hpp"

namespace pipe_tools {

zp::Globals G;

}  // namespace pipe_tools

ZENTRA_MODULE(m) {
    using namespace pipe_tools;
    m.doc() =
        "Cross-validation of imputers: fold splitters that hide known cells of a complete table (single cells at "
        "random, bands of ranks, gaps of fixed or drawn lengths) and yield the table with the holes beside the "
        "truth, and the functions that fit an imputer on every fold and score its filling.\n\n"
        "Importing this module installs its `_index_param_value` in `sklearn.model_selection._validation` for "
        "the rest of the process.  scikit-learn 1.2 no longer calls that function there (its cross-validation "
        "narrows fit parameters through `_check_fit_params`), so the assignment changes nothing in scikit-learn "
        "itself; it is kept for code that reads the name from that module.\n\n"
        "Every pass of a splitter's `split` reseeds the process-wide `random` generator (and, for the at-random "
        "and not-at-random splitters, numpy's global generator) from `random_state`: a pass repeats for the same "
        "integer seed, and other users of those generators see their streams reset.";
    G.bind(m);
    m.attr("random") = zentra::py::import_module("random");
    zp::import_names(m, "random", {"sample"});
    m.attr("math") = zentra::py::import_module("math");
    m.attr("numbers") = zentra::py::import_module("numbers");
    m.attr("time") = zentra::py::import_module("time");
    m.attr("warnings") = zentra::py::import_module("warnings");
    zp::import_names(m, "traceback", {"format_exception_only"});
    zp::import_names(m, "sklearn.model_selection._split", {"_BaseKFold"});
    py::module_ validation = zentra::py::import_module("sklearn.model_selection._validation");
    m.attr("sklearn") = zentra::py::import_module("sklearn");
    zp::import_names(m, "sklearn.utils.validation", {"_is_arraylike", "_num_samples"});
    zp::import_names(m, "sklearn.utils", {"_safe_indexing"});
    m.attr("sp") = zentra::py::import_module("scipy.sparse");
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});

    define_scoring(m);  // _index_param_value first: it is installed into scikit-learn at once
    validation.attr("_index_param_value") = m.attr("_index_param_value");

    zp::import_names(m, "sklearn.metrics", {"check_scoring"});
    zp::import_names(m, "sklearn.utils", {"indexable"});
    zp::import_names(m, "sklearn.model_selection._split", {"check_cv"});
    zp::import_names(m, "sklearn.base", {"is_classifier", "clone"});
    zp::import_names(m, "sklearn.exceptions", {"FitFailedWarning"});
    m.attr("logger") = zentra::py::import_module("joblib.logger");
    try {
        zp::import_names(m, "sklearn.utils._joblib", {"Parallel", "delayed"});
    } catch (py::error_already_set &e) {
        if (!zp::module_missing(e, PyExc_ModuleNotFoundError)) throw;
        zp::import_names(m, "joblib", {"Parallel", "delayed"});
    }
    define_splitters(m);
    define_validation(m);
}
