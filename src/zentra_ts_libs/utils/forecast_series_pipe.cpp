// The series pipeline: a chain of steps ending in a forecaster that saves the exogenous
// values of the last training row and, at prediction, builds the future exogenous rows
// its forecaster takes by the keyword `supporting_features`.
#include <cmath>

#include "zentra/py/columns.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Extends the scikit-learn pipeline so that a forecaster receives known or carried-forward values
// of the non-target columns. The constructor decides from the column lists whether the pipeline is
// exogenous; `fit` then saves the last row's values before the steps run, and `predict` joins that
// state, the new rows and the supplied future rows, fills the gaps and passes the result on. State
// saved by `fit` or given to the constructor is required for such a prediction. Unpickling adds
// settings that a stored object lacks.
const zp::LazyAttr kPipeline{"sklearn.pipeline", "Pipeline"};
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kScore{"zentra_ts_libs.utils.score", "Score"};
const zp::LazyAttr kPformat{"pprint", "pformat"};

// Filled once at module initialisation, which has to happen before `logger()` is used.
zp::Persistent g_logger;

py::object logger() { return g_logger.obj(); }

// The set of `a` differs from the set of `b` (order and repetitions do not count).
bool sets_differ(py::handle a, py::handle b) {
    // Both directions are needed. For [0] and [0, 1] this loop finds nothing missing, and the
    // second one finds 1.
    for (py::handle x : a)
        if (!zp::contains(b, x)) return true;
    for (py::handle x : b)
        if (!zp::contains(a, x)) return true;
    return false;
}

// Only the plain integer -1 stands for "same as the targets"; a list such as [-1] passes through.
// The targets object itself is returned, so the two column sets are equal and the pipeline is not
// exogenous.
py::object resolved_features(py::object features, py::object targets) {
    if (PyLong_Check(features.ptr()) && !PyBool_Check(features.ptr()) && features.cast<long long>() == -1)
        return targets;
    return features;
}

struct PipeParams {
    py::object exogenous_state_, feature_columns, prediction_horizon, steps, target_columns;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &PipeParams::steps, zp::required, "List of (name, component) pairs, transforming steps first, forecaster last.");
        d.param("feature_columns", &PipeParams::feature_columns, zp::fresh_list({}),
                "Input column positions of the series table, or -1 for the target columns.");
        d.param("target_columns", &PipeParams::target_columns, zp::fresh_list({}), "Column positions that the forecaster forecasts.");
        d.param("prediction_horizon", &PipeParams::prediction_horizon, 1, "Number of future steps of a forecast (rows of the future exogenous).");
        d.param("exogenous_state_", &PipeParams::exogenous_state_, nullptr,
                "Exogenous values of the last training row to start from (one per exogenous column), or None.");
        d.var_keyword("kwargs");
    }
};

// The two column attributes are set first because the snapshot below reads them back to decide
// whether the pipeline is exogenous.
void construct(zp::Args &a) {
    py::object self = a.self();
    py::object targets = a["target_columns"];
    self.attr("target_columns") = targets;
    self.attr("feature_columns") = resolved_features(a["feature_columns"], targets);
    self.attr("prediction_horizon") = a["prediction_horizon"];
    const auto p = zp::read<PipeParams>(self);
    // Targets [0] with features [0, 1] give true. Targets [0, 1] with features [0] give true as
    // well, although no feature is left over as exogenous; `predict` and `_get_future_exogenous`
    // handle that empty case. The flag is settled here and not recomputed when the column lists
    // change later.
    self.attr("is_exogenous_pipeline_") = py::bool_(sets_differ(p.target_columns, p.feature_columns));
    self.attr("future_exogenous_cache_") = py::none();
    self.attr("exogenous_state_") = a["exogenous_state_"];
    // imported here, at construction: the imputer catalogue is heavy and not needed to load this module
    py::dict kw;
    kw["default_value"] = py::int_(0);
    self.attr("default_exogenous_model_") = zp::import_attr("zentra_ts_libs.transforms.imputers", "previous")(**kw);
    // The base constructor gets just the steps and the extra keywords, since scikit-learn's
    // `Pipeline` raises TypeError on keywords it does not know.
    kPipeline().attr("__init__")(self, a["steps"], **a.var_kwargs());
}

// For targets [0] and features [2, 0, 1] the result is [2, 1]. This order fixes the column order
// of the saved state, of the supplied future rows and of the rows handed to the forecaster.
py::list exogenous_indices(py::object self) {
    const auto p = zp::read<PipeParams>(self);
    py::object targets = p.target_columns;
    zp::require_no_bool_position(p.feature_columns);  // read as X[:, ...] below: bools are no positions
    py::list out;
    for (py::handle f : p.feature_columns)
        if (!zp::contains(targets, f)) out.append(f);
    return out;
}
py::object exogenous_indices_method(py::object self) { return exogenous_indices(self); }
const zp::Method kExogenousIndices{"_get_exogenous_indices", "(self)", exogenous_indices_method,
                                   "The feature columns that are no target columns, in feature order."};

// The columns idx of every row of X, as a float64 table.
py::object exogenous_block(py::object X, const py::list &idx) {
    // Values that cannot become floats raise here, before any state changes.
    py::object table = zp::np().attr("asarray")(X, py::arg("dtype") = zp::np().attr("float64"));
    if (table.attr("ndim").cast<int>() != 2)
        zp::raise(PyExc_ValueError, "The series table must be two-dimensional, got shape " +
                                        std::string(py::str(table.attr("shape"))));
    // Indexing with a list copies the columns, so later steps cannot alter the caller's table
    // through the block.
    return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
}

// The stored state is replaced at the very end, so a failed check leaves the previous one in
// place.
py::object save_exogenous_state(py::object self, py::object X) {
    if (X.is_none())
        zp::raise(PyExc_ValueError,
                  "An exogenous pipeline needs the training table X: the exogenous state is its last row");
    py::list idx = exogenous_indices(self);
    py::object W = exogenous_block(X, idx);
    // A table without rows has no last row to save.
    if (py::tuple(W.attr("shape"))[0].cast<py::ssize_t>() == 0)
        zp::raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
    // The imputer runs just when the last row has a gap. If the last two rows are [5, 6] and [NaN,
    // 7], filling forward gives the state [5, 7].
    if (py::bool_(zp::np().attr("isnan")(W[py::int_(-1)]).attr("any")()) && zp::length(idx) > 0) {
        W = zp::np().attr("asarray")(self.attr("default_exogenous_model_").attr("transform")(W),
                                 py::arg("dtype") = zp::np().attr("float64"));
        // A gap that survives the fill is refused, because at prediction this row is the starting
        // point for filling the future.
        if (py::bool_(zp::np().attr("isnan")(W[py::int_(-1)]).attr("any")()))
            zp::raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
    }
    // Copies the row, so the state does not keep the whole training block in memory as a view
    // would.
    self.attr("exogenous_state_") = zp::np().attr("array")(W[py::int_(-1)], py::arg("dtype") = zp::np().attr("float64"));
    return py::none();
}
const zp::Method kSaveState{"_save_exogenous_state", "(self, X)", save_exogenous_state,
                            "Sets exogenous_state_ to the exogenous values of the last row of X, gaps filled "
                            "forward with the default exogenous model."};

// The state comes from X as given, before a step transforms it, and an unusable X fails before a
// step has been fitted.
py::object fit(py::object self, py::object X, py::object y, py::dict fit_params) {
    if (py::bool_(self.attr("is_exogenous_pipeline_"))) kSaveState(self, X);
    return kPipeline().attr("fit")(self, X, py::arg("y") = y, **fit_params);
}

// Refused for exogenous pipelines, whose saved state holds one value per exogenous column and
// would no longer fit new lists.
py::object adjust_indices(py::object self, py::object target_columns, py::object feature_columns) {
    if (py::bool_(self.attr("is_exogenous_pipeline_")))
        zp::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
    for (py::handle step : zp::read<PipeParams>(self).steps) {
        // A step is a (name, component) pair, so index 1 is the component.
        py::object component = py::reinterpret_borrow<py::object>(step)[py::int_(1)];
        // Components without the hook are passed over, which covers placeholders such as None or
        // "passthrough".
        if (!zp::has_attr(component, "_adjust_indices")) continue;
        py::object hook = component.attr("_adjust_indices");
        if (!PyCallable_Check(hook.ptr())) continue;
        hook(py::arg("target_columns") = target_columns, py::arg("feature_columns") = feature_columns);
    }
    return py::none();
}

// Returns the horizon as a checked number of at least 1. The slice that takes the last rows in
// `_get_future_exogenous` relies on this: with 0 it would return the whole table.
std::int64_t horizon(py::object self) {
    py::object h = zp::read<PipeParams>(self).prediction_horizon;
    // Python's bool is a kind of int, so True would pass as 1 without the first test.
    // `numbers.Integral` admits NumPy integers too, while 3.0 is refused.
    if (PyBool_Check(h.ptr()) || !py::isinstance(h, zp::import_attr("numbers", "Integral")))
        zp::raise(PyExc_TypeError, "prediction_horizon must be an integer, not " +
                                       std::string(py::str(py::type::of(h).attr("__name__"))));
    const auto v = py::int_(h).cast<std::int64_t>();
    if (v < 1) zp::raise(PyExc_ValueError, "prediction_horizon must be at least 1, got " + std::to_string(v));
    return v;
}

// Objects without a `shape`, such as nested lists, count as not empty and are left to
// `check_array`.
bool has_zero_dimension(py::handle S) {
    if (!zp::has_attr(S, "shape")) return false;
    for (py::handle d : S.attr("shape"))
        if (py::int_(py::reinterpret_borrow<py::object>(d)).cast<long long>() == 0) return true;
    return false;
}

// Stacks rows in time order and fills down the columns. With one exogenous column, horizon 3,
// state [5], new rows 6 and NaN and one supplied row 9, the stack is 5, 6, NaN, 9, NaN, NaN.
// Filled forward it reads 5, 6, 6, 9, 9, 9, and the last three rows, 9, 9, 9, are the result.
// Without the supplied row the result would be 6, 6, 6.
py::object future_exogenous(py::object self, py::object X, py::object S, py::object verbose) {
    py::list idx = exogenous_indices(self);
    const py::ssize_t n = zp::length(idx);
    const std::int64_t h = horizon(self);
    // An empty table means "nothing supplied"; `check_array` would reject it.
    if (!S.is_none() && has_zero_dimension(S)) S = py::none();
    if (!S.is_none()) {
        py::dict kw;
        kw["dtype"] = zp::np().attr("float64");
        // Lets NaN through, since gaps in the supplied rows are filled further down.
        kw["force_all_finite"] = false;
        S = kCheckArray()(S, **kw);
        // With horizon 3, five supplied rows are cut to the first three.
        if (py::tuple(S.attr("shape"))[0].cast<std::int64_t>() > h) {
            logger().attr("warning")("Using the first " + std::to_string(h) + " rows of provided future exogenous.");
            S = S[py::slice(0, h, 1)];
        }
        // The columns have to follow the order of `_get_exogenous_indices`; just their number can
        // be checked here.
        if (py::tuple(S.attr("shape"))[1].cast<py::ssize_t>() != n)
            zp::raise(PyExc_ValueError,
                      "Provided future exogenous value must be None or have " + std::to_string(n) + " columns.");
    }
    // Required even when future rows are supplied, because it is the first row of the stack and
    // the fallback for gaps that nothing else precedes.
    py::object state = zp::read<PipeParams>(self).exogenous_state_;
    if (state.is_none())
        zp::raise(PyExc_ValueError, "The exogenous pipeline has no exogenous state: fit it, or give "
                                    "exogenous_state_, before predicting");
    py::object state_row = zp::np().attr("asarray")(state, py::arg("dtype") = zp::np().attr("float64"));
    // A state given to the constructor has not passed through `_save_exogenous_state`, so its
    // shape is checked before it is stacked.
    if (state_row.attr("ndim").cast<int>() != 1 || zp::length(state_row) != n)
        zp::raise(PyExc_ValueError, "The exogenous state must hold one value per exogenous column (" +
                                        std::to_string(n) + "), got shape " +
                                        std::string(py::str(state_row.attr("shape"))));
    // Starts as all NaN, so horizon rows beyond the supplied ones remain gaps to be filled. The
    // cut above ensures that the supplied rows fit.
    py::object F = zp::np().attr("full")(py::make_tuple(h, n), zp::np().attr("nan"));
    if (!S.is_none()) F[py::slice(0, zp::length(S), 1)] = S;
    py::list parts;
    // The order of the parts is the order in time. Filling forward takes the nearest earlier
    // value, so moving the state row behind X would let training values override newer ones.
    parts.append(state_row.attr("reshape")(1, n));
    if (!X.is_none()) parts.append(exogenous_block(X, idx));
    parts.append(F);
    py::object stacked = zp::np().attr("vstack")(parts);
    const bool talk = py::bool_(verbose);
    if (talk) logger().attr("info")(py::str("Future exogenous in: {} dtype: {}").format(F, F.attr("dtype")));
    py::object R;
    // Reached when the features are a proper subset of the targets. The imputer is skipped, as
    // there are no columns to fill.
    if (n == 0) {
        R = zp::np().attr("empty")(py::make_tuple(h, 0), py::arg("dtype") = zp::np().attr("float64"));
    } else {
        py::object filled = zp::np().attr("asarray")(self.attr("default_exogenous_model_").attr("transform")(stacked),
                                                 py::arg("dtype") = zp::np().attr("float64"));
        // Keeps the horizon rows at the end of the stack and copies them, so the cached result
        // does not hold on to the rest.
        R = zp::np().attr("array")(filled[py::slice(py::int_(-h), py::none(), py::none())]);
    }
    self.attr("future_exogenous_cache_") = R;
    if (talk) logger().attr("info")(py::str("Future exogenous out: {} dtype: {}").format(R, R.attr("dtype")));
    return R;
}
const zp::Method kFutureExogenous{"_get_future_exogenous", "(self, X, supporting_features, verbose=False)",
                                  future_exogenous,
                                  "The prediction_horizon future exogenous rows: the supplied rows (cut to the "
                                  "horizon, padded with NaN), filled forward over the state row and the exogenous "
                                  "columns of X."};

// Rewrites the keywords for the final step and leaves the prediction itself to the base class. X
// is passed on unchanged, with its exogenous columns still in it.
py::object predict(py::object self, py::object X, py::dict params) {
    const bool exogenous = py::bool_(self.attr("is_exogenous_pipeline_"));
    if (params.contains("supporting_features")) {
        if (exogenous) {
            // The last step's component, which may be None.
            py::object last = zp::read<PipeParams>(self).steps[py::int_(-1)][py::int_(1)];
            if (!last.is_none()) {
                const std::string cls = py::str(py::type::of(last).attr("__name__"));
                // The flag is read just for classes whose name contains "Ensembler", since other
                // forecasters need not have that attribute.
                if (cls.find("Ensembler") != std::string::npos &&
                    !py::bool_(last.attr("is_future_exogenous_pipeline_")))
                    logger().attr("warning")(zp::catalogue_text("VERERIVEZIRU0010W"));
            }
        } else {
            // This branch warns and nothing more; the keyword stays in `params` and goes on to the
            // base `predict`.
            logger().attr("warning")(zp::catalogue_text("VERERIVEZIRU0011W"));
        }
    }
    if (exogenous) {
        // Taken out of `params` because the raw rows are replaced by the completed ones, which
        // have exactly as many rows as the horizon.
        py::object supplied = params.contains("supporting_features") ? params.attr("pop")("supporting_features")
                                                                     : py::object(py::none());
        // `verbose` is meant for the logging here; left in, it would reach the final step as an
        // unexpected keyword.
        py::object verbose = params.contains("verbose") ? params.attr("pop")("verbose") : py::object(py::bool_(false));
        // Runs even when there are no exogenous columns, so the horizon and the state are still
        // checked.
        py::object rows = kFutureExogenous(self, X, supplied, verbose);
        // without exogenous columns there is nothing to hand over: the forecaster gets None
        params["supporting_features"] = zp::length(exogenous_indices(self)) == 0 ? py::object(py::none()) : rows;
    }
    return kPipeline().attr("predict")(self, X, **params);
}

// The base class restores the attributes first; the checks after it can then tell which ones the
// stored object lacks.
py::object set_state(py::object self, py::object state) {
    kPipeline().attr("__setstate__")(self, state);
    if (!zp::has_attr(self, "is_exogenous_pipeline_")) {
        logger().attr("info")("Inferring parameters");
        py::dict settings;
        try {
            // Features and targets both receive the inferred list, which agrees with the flag
            // being false.
            py::object targets = kScore().attr("get_target_columns")(self);
            settings["is_exogenous_pipeline_"] = false;
            settings["feature_columns"] = targets;
            settings["target_columns"] = targets;
            settings["prediction_horizon"] = kScore().attr("get_prediction_win")(self);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger().attr("warning")("Encounter an issue inferring parameters");
            // Starts from an empty dictionary, dropping entries set before the failure. Empty
            // column lists again describe a pipeline without exogenous columns.
            settings = py::dict();
            settings["is_exogenous_pipeline_"] = false;
            settings["feature_columns"] = py::list();
            settings["target_columns"] = py::list();
            settings["prediction_horizon"] = kScore().attr("get_prediction_win")(self);
        }
        logger().attr("info")(kPformat()(settings));
        for (auto item : settings) {
            const std::string name = py::str(item.first);
            // Stored values take precedence; an inferred one just fills a gap.
            if (!zp::has_attr(self, name.c_str())) self.attr(item.first) = item.second;
        }
    }
    // Checked separately, as an object can have the flag and still lack the state. With None in
    // place, an exogenous prediction reports the missing state with its own message instead of an
    // attribute error.
    if (!zp::has_attr(self, "exogenous_state_")) self.attr("exogenous_state_") = py::none();
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The series pipeline with future exogenous values.";
    // Named after the module, so the usual `logging` configuration by module name applies to it.
    g_logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = g_logger.obj();

    zp::ClassBuilder c(m, "TSPipeline", {kPipeline()},
                       "A scikit-learn pipeline ending in a forecaster. An exogenous pipeline (feature columns "
                       "and target columns differ as sets) saves the exogenous values of the last training row at "
                       "fit and, at prediction, hands its forecaster the future exogenous rows by the keyword "
                       "supporting_features: the supplied rows, filled forward from the state and the new rows. "
                       "The further constructor keywords go to the base pipeline and are not parameters.");
    c.init<PipeParams>(construct);
    c.def("fit", "(self, X=None, y=None, **fit_params)", fit,
          "Saves the exogenous state (exogenous pipelines) before any step is fitted, then fits the steps.");
    c.def("predict", "(self, X=None, **predict_params)", predict,
          "The final step's forecast. An exogenous pipeline hands it supporting_features built from the "
          "supplied future values; `verbose` logs them and is not passed on.");
    c.def(kExogenousIndices);
    c.def(kSaveState);
    c.def(kFutureExogenous);
    c.def("_adjust_indices", "(self, target_columns=[], feature_columns=[])", adjust_indices,
          "Replaces the column lists and hands them to every step with a callable _adjust_indices; refused on an "
          "exogenous pipeline.");
    c.def("__setstate__", "(self, state)", set_state,
          "Restores a stored pipeline; older ones without the exogenous settings get them inferred from the "
          "final forecaster, without overwriting stored attributes.");
    c.finish();
}
