// The best-imputer search, the skip-fit parameters of imputer steps, the missing-value
// check and previous-value gap filling of lists and columns.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;
// Largest number of rows a search scores on; a longer table makes search_best_imputer ask for a
// sample of this size.
constexpr py::ssize_t kRowLimit = 3000;

// Gives the bare class name without its module, so a comparison with it matches a class of that
// name from anywhere.
py::str class_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// The shape is tried first because some tables, such as scipy sparse matrices, have one but refuse
// len(). An object without a shape, or with an empty one, falls through to len(), which raises if
// it has no length.
py::ssize_t rows_of(py::handle X) {
    py::object x = py::reinterpret_borrow<py::object>(X);
    if (zp::attr_readable(x, "shape")) {
        py::tuple shape = py::tuple(x.attr("shape"));
        if (shape.size() > 0) return shape[0].cast<py::ssize_t>();
    }
    return static_cast<py::ssize_t>(py::len(x));
}

// Settles the best candidate first, then looks at imputer_params. The parameters lead to warnings
// at most: they change neither the choice nor the scores, and keys other than the two fill
// settings are ignored.
py::object search_best_imputer(py::object X, py::object imputers, py::dict imputer_params) {
    const py::ssize_t count = static_cast<py::ssize_t>(py::len(imputers));
    if (count == 0) zp::raise_catalogue("VERERIVEZIRU0061E");
    py::object best, best_score;
    py::object scores;
    // X is not read in this branch. The score list still holds one (imputer, score) pair, so
    // callers can treat the result like that of a real search.
    if (count == 1) {
        best = imputers[py::int_(0)];
        best_score = py::float_(0.0);
        py::list only;
        only.append(py::make_tuple(best, best_score));
        scores = only;
    } else {
        // The limit itself still counts as small: 3000 rows pass None, 3001 rows pass 3000.
        py::object size = rows_of(X) > kRowLimit ? py::object(py::int_(kRowLimit)) : py::object(py::none());
        py::object selector = G("PreMLImputer")(py::arg("random_sample_size") = size);
        // The candidates are set as an attribute before transform runs, and the winner and the
        // scores are read from the selector after it.
        selector.attr("default_options") = imputers;
        // the selector works on a copy: the caller's table is never changed
        selector.attr("transform")(G("deepcopy")(X));
        py::tuple chosen = selector.attr("get_best_imputer")();
        best = chosen[0];
        best_score = chosen[1];
        scores = selector.attr("get_performance_score")();
        // No candidate could fill the masked sample: there is no best imputer to report.
        if (std::isnan(py::float_(best_score).cast<double>()))
            zp::raise(PyExc_Exception, "search_best_imputer: every candidate imputer failed on the scoring sample, "
                                       "so none can be chosen");
    }
    // Tests for the key, not the value, so imputer_fill_type=None counts as given.
    const bool has_type = imputer_params.contains("imputer_fill_type");
    const bool has_value = imputer_params.contains("imputer_fill_value");
    py::object logger = G("logger");
    // An imputer whose class is not named fill gets a warning if either setting was passed. For
    // fill itself, a warning needs both settings and a type of mean or median; mean without a
    // value stays silent.
    if (!class_name(best).equal(py::str("fill"))) {
        if (has_type || has_value) logger.attr("warning")(zp::catalogue_text("VERERIVEZIRU0003W"));
    } else if (has_type && has_value) {
        py::object kind = imputer_params["imputer_fill_type"];
        if (kind.equal(py::str("mean")) || kind.equal(py::str("median")))
            logger.attr("warning")(zp::catalogue_text("VERERIVEZIRU0002W"));
    }
    return py::make_tuple(best, best_score, scores);
}

// Builds keys in scikit-learn's step__parameter form, which a Pipeline's fit uses to route an
// argument to one step. A step named a_imputer yields a_imputer__skip_fit.
py::dict skip_imputer_params(py::object pipeline) {
    py::dict out;
    if (!G.is_instance(pipeline, "Pipeline")) return out;
    py::object signature = G("inspect").attr("signature");
    py::dict steps = pipeline.attr("named_steps");
    for (auto item : steps) {
        py::str name = py::str(item.first);
        if (!py::bool_(name.attr("endswith")("_imputer"))) continue;
        py::object step = py::reinterpret_borrow<py::object>(item.second);
        // A pipeline step can be None or the text passthrough, neither of which has a fit method;
        // such steps are passed over.
        py::object fit = zp::callable_attr_or_null(step, "fit");
        if (!fit) continue;
        py::object params;
        try {
            params = signature(fit).attr("parameters");
        } catch (py::error_already_set &e) {
            // inspect.signature reports a callable it cannot describe with these two error types.
            // Other errors are passed on to the caller.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            continue;  // a fit without a signature declares nothing
        }
        // The parameters are listed without their asterisks, so **fit_params is found under this
        // name. A fit that collects its extras as **kwargs is not.
        if (params.contains("fit_params")) out[py::str(std::string(name) + "__skip_fit")] = true;
    }
    return out;
}

// Counts the marked cells per column in one pass, then answers from the counts. The threshold
// matters only when only_detect is false.
py::object examine_missing_values(py::object X, py::object marker, py::object threshold, zp::Truth only_detect,
                                  py::object names) {
    if (X.is_none()) return py::bool_(false);
    py::object np = zp::lib::numpy();
    // NaN does not equal itself, so it needs its own test in the loop. np.isnan raises for a text
    // marker, which makes a number or NaN the accepted kinds.
    const bool nan_marker = py::bool_(np.attr("isnan")(marker));
    zp::f64_array table(np.attr("asarray")(X, py::arg("dtype") = np.attr("float64")));
    // The 0.0 is a filler that the loop does not compare when the marker is NaN. With a numeric
    // marker such as -1, NaN cells do not count as missing.
    const double mv = nan_marker ? 0.0 : py::float_(marker).cast<double>();
    const double *v = table.data();
    const py::ssize_t size = table.size();
    // Input that is not two-dimensional is counted as a single column. A table with no columns
    // gives 0 here, but it has no cells either, so the loop does not reach the modulo.
    const py::ssize_t cols = table.ndim() == 2 ? table.shape(1) : 1;
    std::vector<std::int64_t> per_column(static_cast<std::size_t>(cols), 0);
    std::int64_t marked = 0;
    {
        ::zentra::py::WithoutGil unlocked;
        // This loop runs without the interpreter lock, so it may touch the raw cells and the C++
        // counters but no Python object. The column is i % cols, which holds while the cells lie
        // row by row: with 3 columns, cell 7 is row 2, column 1.
        for (py::ssize_t i = 0; i < size; ++i) {
            const bool hit = nan_marker ? std::isnan(v[i]) : v[i] == mv;
            if (hit) ++marked, ++per_column[static_cast<std::size_t>(i % cols)];
        }
    }
    // An empty table also leaves here, so the division by the row count further down cannot meet
    // zero rows.
    if (marked == 0) return py::bool_(false);
    if (only_detect.value) return py::bool_(true);
    // A plain list can be checked for missing cells, but shares per column need a real table. This
    // is raised only once a missing cell was found.
    if (table.ndim() != 2)
        zp::raise(PyExc_ValueError, "examine_missing_values needs a two-dimensional table to take the shares of "
                                    "missing cells per column, got " + std::to_string(table.ndim()) + " dimension(s)");
    const double rows = static_cast<double>(table.shape(0));
    const double limit = py::float_(threshold).cast<double>();
    for (py::ssize_t j = 0; j < cols; ++j) {
        const double share = static_cast<double>(per_column[static_cast<std::size_t>(j)]) / rows;
        // A share equal to the threshold is accepted: 50 missing cells in 200 rows give 0.25,
        // which passes at 0.25 and raises at 0.2. The comparison uses the exact share; rounding is
        // for the message.
        if (share > limit) {
            py::object rounded = zentra::py::import_module("builtins").attr("round")(share, 3);
            // Without names the column is reported by its number counted from 1, so position 0
            // appears as "1". Given names are indexed by position and must cover each column.
            py::object name = names.is_none() ? py::object(py::str(std::to_string(j + 1))) : py::object(names[py::int_(j)]);
            zp::raise_catalogue("VERERIVEZIRU0060E", rounded, name, threshold);
        }
    }
    // Missing cells exist, but no column is over the limit.
    return py::bool_(true);
}

// Turns the values into a one-column table for the interpolator and flattens its output again. A
// two-dimensional x would be strung row by row into one series, so impute_multi_array passes one
// column at a time.
py::object impute_list(py::object x, py::object default_value, py::object marker, py::object ts_icol_loc) {
    py::object np = zp::lib::numpy();
    py::object table = np.attr("asarray")(x).attr("reshape")(-1, 1);
    py::object interpolator = G("TarvoInterpolator")(
        py::arg("interpolator_type") = "prev", py::arg("missing_val_identifier") = marker,
        py::arg("default_value") = default_value, py::arg("ts_icol_loc") = ts_icol_loc, py::arg("debug") = false);
    return np.attr("asarray")(interpolator.attr("transform")(table)).attr("flatten")();
}

// Fills the listed columns one by one and passes the others through. With columns [3, 1] and
// defaults [10, 20], column 1 gets 10 and column 3 gets 20. Positions count from 0 upwards, so -1
// does not select the last column.
py::object impute_multi_array(py::object X, py::object default_values, py::object columns, py::object marker) {
    // Compares the number of positions with the number of defaults. A column matches at most once,
    // so next_default cannot run past the end of default_values.
    if (py::len(columns) != py::len(default_values))
        zp::raise(PyExc_Exception, "Function impute_multi_array: Length of X is not same as default values for "
                                   "interpolation");
    py::object np = zp::lib::numpy();
    py::object table = np.attr("asarray")(X);
    if (py::len(table.attr("shape")) != 2)
        zp::raise(PyExc_ValueError, "impute_multi_array needs a two-dimensional table");
    const auto cols = py::tuple(table.attr("shape"))[1].cast<py::ssize_t>();
    // np.column_stack raises on an empty list, so a table without columns is returned as a copy.
    if (cols == 0) return np.attr("array")(table);
    py::object wanted = py::list(columns);
    // Fetches the function registered on the module instead of calling the C++ one, so its
    // declared default supplies the ts_icol_loc that is not passed below.
    py::object impute = G("impute_list");
    py::list parts;
    std::size_t next_default = 0;
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object column = table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
        // defaults are taken in the order the filled columns are met (ascending position)
        if (wanted.contains(py::int_(j)))
            column = impute(column, py::arg("default_value") = default_values[py::int_(next_default++)],
                            py::arg("missing_val_identifier") = marker);
        parts.append(column);
    }
    // Stacking brings the columns to one common dtype, so an untouched integer column comes out as
    // float64 beside a filled one.
    return np.attr("column_stack")(parts);
}

}  // namespace

// Besides the imports, the lookups through G rely on a definition made here: impute_multi_array
// finds impute_list under the name it is registered with.
ZENTRA_MODULE(m) {
    m.doc() = "The best-imputer search, skip-fit parameters of imputer steps, and missing-value checks and fills.";
    G.bind(m);
    m.attr("logging") = zentra::py::import_module("logging");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("deepcopy") = zentra::py::import_module("copy").attr("deepcopy");
    m.attr("inspect") = zentra::py::import_module("inspect");
    m.attr("np") = zentra::py::import_module("numpy");
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    zp::import_names(m, "zentra_ts_libs.drell.imputers.interpolators", {"PreMLImputer"});
    zp::import_names(m, "zentra_ts_libs.tarvo.engine_interpolator", {"TarvoInterpolator"});
    zp::import_names(m, "sklearn.pipeline", {"Pipeline"});
    zp::def(m, "search_best_imputer", "(X, imputers, **imputer_params)", search_best_imputer,
            "(best_imputer, best_imputer_score, [(imputer, score), ...]): the candidate that best restores a tenth "
            "of the known cells hidden in (at most the last 3000 rows of) X, chosen by PreMLImputer, which also "
            "fits every candidate (the caller's objects) and the chosen one on the whole table. A lone candidate "
            "is returned unevaluated with the score 0.0; when every candidate fails on the scoring sample, the search raises "
            "instead of returning one. The selector seeds Python's process-wide `random` "
            "generator. X is not changed.");
    zp::def(m, "get_skip_imputer_params", "(pipeline)", skip_imputer_params,
            "{step name + '__skip_fit': True} for the steps of a Pipeline named '..._imputer' whose fit declares "
            "fit_params; {} for anything that is not a Pipeline.");
    // The Python argument names differ from the C++ ones, for instance missing_val_identifier for
    // marker, so the two lists correspond by order.
    zp::def(m, "examine_missing_values",
            "(X, missing_val_identifier, imputation_threshold, only_detect=True, X_column_name=None)",
            examine_missing_values,
            "Whether X has missing cells (NaN, or cells equal to the identifier); with only_detect false, raises "
            "VERERIVEZIRU0060E for the first column whose share of missing cells is over the threshold.");
    zp::def(m, "impute_list", "(x, default_value=0, missing_val_identifier=nan, ts_icol_loc=-1)", impute_list,
            "The values of x (float64, one-dimensional) with each gap filled by the previous observed value "
            "(default_value before the first), by the engine interpolator 'prev'.");
    zp::def(m, "impute_multi_array", "(X, default_values, impute_column_indices, missing_val_identifier=nan)",
            impute_multi_array,
            "X with the columns at impute_column_indices filled by impute_list; the default values are taken in "
            "ascending column order of the filled columns, not in the order of impute_column_indices.");
}
