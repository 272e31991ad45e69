// The multi-target trend-to-residual forecaster: one per-target forecaster per target
// column, fitted and queried one after the other or in a joblib pool, with the results
// assembled into one column per target.
#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kPerTarget{"zentra_ts_libs.drell.estimators.time_series.models.TrendToResidualForecaster",
                              "TrendToResidualForecaster"};
const zp::LazyAttr kCheckArray{"sklearn.utils", "check_array"};
const zp::LazyAttr kScore{"zentra_ts_libs.utils.score", "Score"};

// Set at the end of module initialisation from the finished class; set_state needs it to reach the
// base class through super.
zp::Persistent g_class;

// `time_column` and `lookback_win` are declared without a member, so reading Params does not fetch
// them. The look-back is held in the attributes `lookback_window_` and `is_auto_lookback_win_`
// instead.
struct Params {
    py::object feature_columns, n_jobs, prediction_win, residual, target_columns, trend;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Time column position, -1 for none; stored.").shown_as("int");
        d.param("feature_columns", &Params::feature_columns, nullptr, "Input column positions, or None (each target alone).")
            .shown_as("list of int or None");
        d.param("target_columns", &Params::target_columns, zp::fresh_list({0}), "Target column positions, one model each.")
            .shown_as("list of int");
        d.param("trend", &Params::trend, "Linear", "Trend model of every target.").shown_as("str");
        d.param("residual", &Params::residual, "Linear", "Residual model of every target.").shown_as("str");
        d.param("lookback_win", "auto", "Look-back window: \"auto\" or an integer.").shown_as("int or 'auto'");
        d.param("prediction_win", &Params::prediction_win, 12, "Forecast horizon in rows.").shown_as("int");
        d.param("n_jobs", &Params::n_jobs, -1, "Workers (-1: processors minus one), at most one per target.").shown_as("int");
    }
};

// The type is tested before the comparison, so equality with "auto" is evaluated for strings alone
// and not for, say, an array, whose comparison has no single truth value.
bool is_auto(py::handle v) { return py::isinstance<py::str>(v) && zp::py_eq(v, py::str("auto")); }
// PyIndex_Check asks whether the type has `__index__`: Python and numpy integers pass, while a
// float such as 12.0 does not.
bool is_integer(py::handle v) { return PyIndex_Check(v.ptr()) && !py::isinstance<py::str>(v); }

// The catalogue entry of a look-back that is neither "auto" nor an integer.
constexpr const char *kLookbackError = "VERERIVEZIRU0086E";

// ------------------------------------------------------------------ construction and metadata

py::object lookback_window(py::object self) {
    // A getter that may write: an object restored without look-back state is given the automatic
    // setting here, which is why fit calls it before reading `lookback_window_` directly.
    if (!zp::has_attr(self, "lookback_window_")) {
        self.attr("lookback_window_") = "auto";
        self.attr("is_auto_lookback_win_") = true;
    }
    // In automatic mode the answer depends on the models: "auto" while there are none, otherwise
    // the largest of their look-backs, so models with 7, 14 and 12 give 14.
    if (zp::py_truth(self.attr("is_auto_lookback_win_"))) {
        py::list models = self.attr("trained_models");
        if (models.empty()) return self.attr("lookback_window_");
        py::list values;
        for (py::handle model : models) values.append(model.attr("i_lookback_win"));
        return zp::lib::builtins().attr("max")(values);
    }
    py::object value = self.attr("lookback_window_");
    // A fixed look-back is returned as it was set, whatever the models hold. The setter does not
    // check its value, so one that is neither "auto" nor an integer is reported here on reading.
    if (is_integer(value)) return value;
    zp::raise_catalogue(kLookbackError);
}

// Keeps the flag and the value in step: "auto" sets the flag true, 24 sets it false. Writing
// `lookback_window_` alone would leave the getter following the old mode.
void set_lookback_window(py::object self, py::object value) {
    self.attr("is_auto_lookback_win_") = py::bool_(is_auto(value));
    self.attr("lookback_window_") = value;
}

// Besides storing the parameters it derives the state that fit builds on: an empty model list, the
// template `base_model` and a resolved worker count.
void construct(py::object self, py::object time_column, py::object feature_columns, py::object target_columns,
               py::object trend, py::object residual, py::object lookback_win, py::object prediction_win,
               py::object n_jobs) {
    self.attr("time_column") = time_column;
    self.attr("feature_columns") = feature_columns;
    self.attr("target_columns") = target_columns;
    // Must be set before `base_model` is built below, because lookback_window reads this list in
    // automatic mode and returns "auto" when it is empty.
    self.attr("trained_models") = py::list();
    self.attr("trend") = trend;
    self.attr("residual") = residual;
    // Checked before the setter stores the value, so a bad look-back fails in the constructor and
    // not at a later read.
    if (!is_auto(lookback_win) && !is_integer(lookback_win)) zp::raise_catalogue(kLookbackError);
    set_lookback_window(self, lookback_win);
    self.attr("prediction_win") = prediction_win;
    // The template that fit clones once per target when there are no feature columns; it is not
    // itself fitted here.
    self.attr("base_model") = kPerTarget()(py::arg("trend") = trend, py::arg("residual") = residual,
                                           py::arg("lookback_win") = lookback_window(self),
                                           py::arg("prediction_win") = prediction_win);
    std::int64_t jobs = zp::worker_count_of(n_jobs, zp::Where::parameter_of("MultiTrendToResidualForecaster", "n_jobs"));
    if (jobs == -1) {
        py::object cpus = zentra::py::import_module("os").attr("cpu_count")();
        // os.cpu_count may return None, which counts as one worker. One processor is left free
        // otherwise, so a single-processor machine gives 0 and is raised to 1 below.
        jobs = cpus.is_none() ? 1 : cpus.cast<std::int64_t>() - 1;
    }
    if (jobs < 1) jobs = 1;
    const std::int64_t targets = zp::length(target_columns);
    // `n_jobs` now holds the resolved count and not the value passed in: -1 on 8 processors with 3
    // targets gives min(7, 3) = 3.
    self.attr("n_jobs") = py::int_(std::min(jobs, targets));
}

// Targets [2, 0] and features [0, 1, 2, 3] give [1, 3]. `feature_columns` must not be None, as it
// is iterated directly; fit and column_list test for that first.
py::list exogenous_cols(py::object self) {
    const auto p = zp::read<Params>(self);
    py::object targets = p.target_columns;
    py::list out;
    for (py::handle c : p.feature_columns)
        if (!zp::contains(targets, c)) out.append(c);
    return out;
}
const zp::Method kExogenous{"_get_exogenous_cols", "(self)", exogenous_cols,
                            "The feature columns that are not targets, in feature order."};

py::object check_meta_data(py::object self) {
    py::object builtins = zp::lib::builtins();
    const auto p = zp::read<Params>(self);
    // Comparing as sets makes order and repeated entries irrelevant. None cannot be turned into a
    // set, so fit calls this only when feature columns are given.
    py::object targets = builtins.attr("set")(p.target_columns);
    py::object features = builtins.attr("set")(p.feature_columns);
    if (!zp::py_truth(targets.attr("issubset")(features)))
        zp::raise(PyExc_Exception, "1 or more `target_col_index` are not present in `feature_col_index`");
    return py::none();
}
const zp::Method kCheckMeta{"_check_meta_data", "(self)", check_meta_data,
                            "Raises when a target column is not among the feature columns."};

bool exogenous_pipeline(py::object self) {
    const auto p = zp::read<Params>(self);
    py::object features = p.feature_columns;
    if (features.is_none()) return false;
    py::object targets = p.target_columns;
    // Equal lengths are taken to mean that no extra column exists, before membership is looked at.
    // Targets [0] with features [0, 1, 2] pass both tests and give true; targets [3] with the same
    // features fail the loop below.
    if (zp::length(features) == zp::length(targets)) return false;
    for (py::handle t : targets)
        if (!zp::contains(features, t)) return false;
    return true;
}

py::object adjust_indices(py::object self, py::object target_columns, py::object feature_columns) {
    // The test looks at the lists held now, not at the new ones. The new lists are stored as
    // given; their entries are checked by check_params at the next fit or prediction.
    if (exogenous_pipeline(self))
        zp::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
    return py::none();
}

py::object set_state(py::object self, py::object state) {
    // The base class restores the saved attributes first, so the lines below fill in only what the
    // state lacks. The look-back attributes are supplied later, by lookback_window.
    zp::super(g_class.obj(), self).attr("__setstate__")(state);
    if (!zp::has_attr(self, "feature_columns")) self.attr("feature_columns") = py::none();
    if (!zp::has_attr(self, "time_column")) self.attr("time_column") = py::int_(-1);
    return py::none();
}

// ------------------------------------------------------------------ shared pieces

// [t] followed by the exogenous columns (none when feature_columns is None).
py::list column_list(py::object self, py::handle target) {
    // The target comes first, so every per-target model finds its own target at column 0 and the
    // exogenous columns after it. With targets [0, 2] and features [0, 1, 2, 3], target 2 gives
    // [2, 1, 3]; the other target is left out. fit builds its models for this layout, so the order
    // here and the positions there must change together.
    py::list cols;
    cols.append(target);
    if (!zp::read<Params>(self).feature_columns.is_none())
        for (py::handle c : kExogenous(self)) cols.append(c);
    return cols;
}

// Equivalent to X[:, cols]. A list of columns keeps the result two-dimensional even for one
// column, so 100 rows and [2] give shape (100, 1); X itself must have two dimensions.
py::object select(py::object X, py::object cols) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
}

// Reads the current parameter and not the constructor's result, so a later set_params decides
// between the pool and the plain loop.
std::int64_t jobs_of(py::object self) {
    return zp::worker_count_of(zp::read<Params>(self).n_jobs, zp::Where::parameter_of("MultiTrendToResidualForecaster", "n_jobs"));
}

// joblib's Parallel(n_jobs) over one delayed task per target, results in target order.
py::list run_pool(py::object self, py::object method, const std::vector<py::tuple> &args) {
    // `method` is a bound method, so the forecaster travels with each task. Under process workers
    // a task acts on a copy, and what it changes is lost unless it is returned.
    py::object joblib = zp::lib::joblib();
    py::object task = joblib.attr("delayed")(method);
    py::list tasks;
    for (const py::tuple &a : args) tasks.append(task(*a));
    // Declared before the Parallel call and held until the function returns, so it spans the whole
    // run of the pool.
    zp::PackagePools pools;
    return joblib.attr("Parallel")(py::arg("n_jobs") = zp::capped_workers(
                                       zp::read<Params>(self).n_jobs,
                                       zp::Where::parameter_of("MultiTrendToResidualForecaster", "n_jobs"),
                                       zp::TakesNone::no))(tasks);
}

// ------------------------------------------------------------------ checks

constexpr const char *kClass = "MultiTrendToResidualForecaster";

// The column lists index the table in every per-target task: each entry must be an integer
// position that numpy can index with (within 64 bits), refused here, before any model or pool,
// rather than by numpy inside the workers.
void require_positions(py::handle columns, const char *name) {
    // None: each target alone; a value that is no list fails as before
    if (columns.is_none() || PyUnicode_Check(columns.ptr()) || !py::isinstance<py::iterable>(columns)) return;
    const zp::Where w = zp::Where::parameter_of(kClass, name);
    for (py::handle c : py::reinterpret_borrow<py::iterable>(columns)) {
        // An array is refused even where numpy would let it act as an index, so each entry is a
        // scalar position.
        if (!zp::is_column_position(c) || py::isinstance<py::array>(c))
            zp::raise_wrong_value(w, "a list of int column positions", columns);
        py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr()));
        if (!n) throw py::error_already_set();
        int overflow = 0;
        // A return of -1 is ambiguous: it is the value of a valid position -1 as well as the error
        // mark, so the pending exception decides. Overflow raises no exception; 2**63 merely sets
        // `overflow`, which the next line tests.
        if (PyLong_AsLongLongAndOverflow(n.ptr(), &overflow) == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) zp::raise_wrong_value(w, "a list of int column positions that fit in 64 bits", columns);
    }
}

// What every fit and prediction reads first: the column positions, a horizon that can be
// forecast (finite, its per-target forecasts within memory), named as this class's parameter
// rather than as the per-target forecaster's, and a worker count a pool can be sized from.
void check_params(py::object self) {
    const auto p = zp::read<Params>(self);
    require_positions(p.target_columns, "target_columns");
    require_positions(p.feature_columns, "feature_columns");
    py::handle h = p.prediction_win;
    // A horizon that is not a real number is passed over here, with no error raised by this
    // function.
    if (zp::is_real_number(h)) {
        // The number of targets scales the size test, since each target has its own forecast. None
        // or an empty list counts as one: three targets give 3.0, no targets 1.0.
        const double targets = p.target_columns.is_none() ? 1.0 : static_cast<double>(zp::length(p.target_columns));
        zp::require_horizon_fits(h, std::max(targets, 1.0), zp::Where::parameter_of(kClass, "prediction_win"));
    }
    // set_params skips the constructor, whose reading takes an integer
    zp::require_worker_count(p.n_jobs, zp::Where::parameter_of(kClass, "n_jobs"), zp::TakesNone::no);
}

// ------------------------------------------------------------------ fitting

py::object fit_single_model(py::object self, py::object X, py::object idx, py::object i) {
    // `idx` is the position in `trained_models`, not a column number. The model is returned
    // because, in a process pool, the fitted copy exists only in the worker; parallel_fit stores
    // what comes back.
    py::object model = py::list(self.attr("trained_models"))[idx];
    model.attr("fit")(select(X, i));
    return model;
}
const zp::Method kFitSingle{"_fit_single_model", "(self, X, idx, i)", fit_single_model,
                            "Fits model idx on the columns i of X and returns it."};

// Fits the models in place, the k-th model with the k-th target. That pairing needs at least as
// many models as targets, which fit arranges before calling; `y` is not used.
py::object sequential_fit(py::object self, py::object X, py::object) {
    py::list models = self.attr("trained_models");
    std::size_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns) models[k++].attr("fit")(select(X, column_list(self, t)));
    return py::none();
}
const zp::Method kSequentialFit{"_sequential_fit", "(self, X, y=None)", sequential_fit,
                                "Fits the per-target models one after the other."};

py::object parallel_fit(py::object self, py::object X, py::object) {
    std::vector<py::tuple> args;
    std::int64_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns) args.push_back(py::make_tuple(X, k++, column_list(self, t)));
    // The results come in target order, so replacing the list keeps model k with target k, as the
    // prediction methods expect. Dropping this assignment would leave unfitted models behind when
    // the workers are processes.
    self.attr("trained_models") = run_pool(self, kFitSingle.bound(self), args);
    return py::none();
}
const zp::Method kParallelFit{"_parallel_fit", "(self, X, y=None)", parallel_fit,
                              "Fits the per-target models in a joblib pool and keeps the returned models."};

// True when `model` was made with the forecaster's current trend, residual, horizon,
// look-back setting and column layout `features` (models of another configuration are
// made anew by fit, so a changed parameter reaches them).
bool made_for(py::object self, py::handle model, py::object features) {
    const auto p = zp::read<Params>(self);
    const std::pair<const char *, py::object> expected[] = {
        {"trend", p.trend},
        {"residual", p.residual},
        {"prediction_win", p.prediction_win},
        {"lookback_win", self.attr("lookback_window_")},
        {"feature_columns", features}};
    for (const auto &[name, value] : expected) {
        auto have = zp::try_getattr(model, name);
        // An attribute that the model does not have is skipped, so its absence alone does not make
        // the model stale.
        if (have && !zp::py_eq(*have, value)) return false;
    }
    return true;
}

// The layout [0] of a model that sees its target alone, used for the comparison in made_for.
py::list single_column() {
    py::list l;
    l.append(0);
    return l;
}

// One mismatch discards the whole list, and so does a change in the number of targets. A change of
// positions alone, such as [0, 1] to [2, 3], keeps the models: each still sees its target at
// column 0, and fit trains it again on the new columns.
void drop_stale_models(py::object self, py::object features) {
    py::list models = self.attr("trained_models");
    if (models.empty()) return;
    bool stale = zp::length(models) != zp::length(zp::read<Params>(self).target_columns);
    for (py::handle model : models) stale = stale || !made_for(self, model, features);
    // Assigns a new list and does not empty the old one, so a reference taken earlier still points
    // at the discarded models; fit therefore reads the attribute again after this call.
    if (stale) self.attr("trained_models") = py::list();
}

// Three stages that must keep their order: check the parameters, make sure there is one model per
// target with the current configuration, then train them in a pool or a loop. Models that are
// still current are reused and trained again.
py::object fit(py::object self, py::object X, py::object y) {
    check_params(self);
    lookback_window(self);  // supplies the look-back state of an old pickle
    if (zp::read<Params>(self).feature_columns.is_none()) {
        // `base_model` was built by the constructor, so a parameter changed since then has not
        // reached it. It is rebuilt before the clones below are taken from it.
        if (!made_for(self, self.attr("base_model"), single_column()))
            self.attr("base_model") = kPerTarget()(py::arg("trend") = zp::read<Params>(self).trend,
                                                   py::arg("residual") = zp::read<Params>(self).residual,
                                                   py::arg("lookback_win") = self.attr("lookback_window_"),
                                                   py::arg("prediction_win") = zp::read<Params>(self).prediction_win);
        drop_stale_models(self, single_column());
    }
    // Refers to the same Python list as the attribute, so the appends below are what the fitting
    // methods see. It has to be read after the stale models were dropped.
    py::list models = self.attr("trained_models");
    if (!zp::read<Params>(self).feature_columns.is_none()) {
        kCheckMeta(self);
        const std::int64_t k = static_cast<std::int64_t>(py::len(kExogenous(self)));
        py::list features;
        // Positions within the columns that column_list selects, not within X: two exogenous
        // columns give [0, 1, 2], and none gives [0].
        for (std::int64_t j = 0; j <= (k ? k : 0); ++j) features.append(j);
        drop_stale_models(self, features);
        models = self.attr("trained_models");
        if (models.empty())
            for (py::handle t : zp::read<Params>(self).target_columns) {
                (void)t;
                // The target's own position is not needed, since select has moved the target to
                // column 0 by the time the model sees its data.
                py::list targets;
                targets.append(0);
                models.append(kPerTarget()(py::arg("trend") = zp::read<Params>(self).trend, py::arg("target_columns") = targets,
                                           py::arg("feature_columns") = py::list(features),
                                           py::arg("residual") = zp::read<Params>(self).residual,
                                           py::arg("lookback_win") = lookback_window(self),
                                           py::arg("prediction_win") = zp::read<Params>(self).prediction_win));
            }
    } else if (models.empty()) {
        py::object clone = zp::lib::sklearn_base().attr("clone");
        for (py::handle t : zp::read<Params>(self).target_columns) {
            (void)t;
            // Each target needs its own object; sklearn's clone gives an unfitted one with the
            // same parameters, so fitting one target does not overwrite another.
            models.append(clone(self.attr("base_model")));
        }
    }
    // With one worker the loop fits the models in this process and no pool is started.
    if (jobs_of(self) > 1)
        kParallelFit(self, X, y);
    else
        kSequentialFit(self, X, y);
    return self;
}

// ------------------------------------------------------------------ point prediction

py::dict forecast_kwargs(py::object self, py::object supporting_features) {
    py::dict kw;
    // The keyword is passed whenever feature columns are set, even if its value is None, and is
    // left out entirely when each target stands alone.
    if (!zp::read<Params>(self).feature_columns.is_none()) kw["supporting_features"] = supporting_features;
    return kw;
}

py::object predict_one(py::object self, py::object X, py::object idx, py::object index, py::object supporting) {
    py::dict kw = forecast_kwargs(self, supporting);
    py::object model = py::list(self.attr("trained_models"))[idx];
    // Without X the keyword is omitted, not passed as None, so the model's own default for it
    // applies.
    if (!X.is_none()) kw["X"] = select(X, index);
    return model.attr("predict")(**kw);
}
const zp::Method kPredictOne{"_predict", "(self, X, idx, index, supporting_features=None)", predict_one,
                             "The forecast of model idx from the columns index of X."};

py::object assemble_forecasts(const std::vector<py::object> &preds) {
    py::object np = zp::lib::numpy();
    const std::size_t n = preds.size();
    // Must come before the single-model case, which reads preds[0], and before the final reshape,
    // which needs a nonzero column count.
    if (n == 0) zp::raise(PyExc_ValueError, "the forecaster has no per-target models to predict with");
    py::object result;
    if (n <= 1) {
        result = preds[0];
    } else {
        py::list cols;
        // Each forecast becomes a column before joining: two forecasts of 12 steps give two (12,
        // 1) arrays and a (12, 2) result. Forecasts of unequal length make concatenate raise.
        for (const py::object &p : preds) cols.append(np.attr("reshape")(p, py::make_tuple(-1, 1)));
        result = np.attr("concatenate")(cols, py::arg("axis") = 1);
    }
    // Fixes the shape for the single-model case too, where (12,) becomes (12, 1). For several
    // models ravel and reshape both go row by row, so the joined values keep their places.
    return np.attr("reshape")(np.attr("ravel")(result), py::make_tuple(-1, static_cast<py::ssize_t>(n)));
}

py::object sequential_predict(py::object self, py::object X, py::object supporting) {
    py::dict kw = forecast_kwargs(self, supporting);
    py::list models = self.attr("trained_models");
    std::vector<py::object> preds;
    std::size_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns) {
        py::object model = models[k++];
        // Without X the call stands outside the try block, so an error from the model reaches the
        // caller unchanged.
        if (X.is_none()) {
            preds.push_back(model.attr("predict")(**kw));
            continue;
        }
        try {
            // Copying a py::dict copies the reference, so `call` and `kw` are one dict. Each turn
            // replaces "X" with its own target's columns before the model is called.
            py::dict call = kw;
            call["X"] = select(X, column_list(self, t));
            preds.push_back(model.attr("predict")(**call));
        } catch (py::error_already_set &e) {
            // What zp::is_exception turns down is rethrown untouched; the rest is raised as a
            // catalogue entry that carries the text of the caught error.
            if (!zp::is_exception(e)) throw;
            zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0055E", py::make_tuple(py::str(e.value())));
        }
    }
    return assemble_forecasts(preds);
}
const zp::Method kSequentialPredict{"_sequential_predict", "(self, X=None, supporting_features=None)",
                                    sequential_predict, "The forecast of every target, one after the other."};

py::object parallel_predict(py::object self, py::object X, py::object supporting) {
    std::vector<py::tuple> args;
    std::int64_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns)
        args.push_back(py::make_tuple(X, k++, column_list(self, t), supporting));
    py::list results = run_pool(self, kPredictOne.bound(self), args);
    std::vector<py::object> preds;
    for (py::handle r : results) preds.push_back(py::reinterpret_borrow<py::object>(r));
    return assemble_forecasts(preds);
}
const zp::Method kParallelPredict{"_parallel_predict", "(self, X=None, supporting_features=None)", parallel_predict,
                                  "The forecast of every target in a joblib pool."};

py::object predict_single_model(py::object self, py::object X, py::object idx, py::object i) {
    py::object model = py::list(self.attr("trained_models"))[idx];
    // The width is stated from the column list, so the model receives one row per row of X and one
    // column per selected position.
    return model.attr("predict_sliding_window")(select(X, i).attr("reshape")(-1, zp::length(i)));
}
const zp::Method kSlidingOne{"_predict_single_model", "(self, X, idx, i)", predict_single_model,
                             "The sliding-window prediction of model idx from the columns i of X."};

// Goes through run_pool whatever the worker count is; the choice between loop and pool applies to
// forecasts and intervals, not to sliding windows.
py::object predict_sliding_window(py::object self, py::object X) {
    std::vector<py::tuple> args;
    std::int64_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns) args.push_back(py::make_tuple(X, k++, column_list(self, t)));
    py::list results = run_pool(self, kSlidingOne.bound(self), args);
    // The raw per-target results stay on the forecaster, and are stored before the checks below,
    // so they are there even when one of these raises.
    self.attr("ret_ans") = results;
    const std::size_t n = py::len(results);
    if (n == 0) zp::raise(PyExc_ValueError, "the forecaster has no per-target models to predict with");
    py::object np = zp::lib::numpy();
    py::list cols;
    // -1 means that no length has been seen yet, so the first target sets the length that the
    // others must match.
    py::ssize_t windows = -1;
    for (py::handle r : results) {
        py::object flat = np.attr("ravel")(np.attr("asarray")(r, py::arg("dtype") = np.attr("float64")));
        const py::ssize_t len = static_cast<py::ssize_t>(zp::length(flat));
        // Tested before stacking so that the error names both lengths. Two targets with 89 windows
        // each end as an (89, 2) array.
        if (windows >= 0 && len != windows)
            zp::raise(PyExc_ValueError, "the per-target sliding-window predictions differ in length (" +
                                            std::to_string(windows) + " and " + std::to_string(len) + ")");
        windows = len;
        cols.append(flat);
    }
    return np.attr("reshape")(np.attr("column_stack")(cols), py::make_tuple(-1, static_cast<py::ssize_t>(n)));
}
const zp::Method kSliding{"predict_sliding_window", "(self, X)", predict_sliding_window,
                          "One prediction per window of X and target: rows are windows, columns targets."};

py::object predict_single_multi_step(py::object self, py::object X, py::object idx, py::object i, py::object h) {
    py::object model = py::list(self.attr("trained_models"))[idx];
    // Unlike the one-step variant it passes the horizon on, so the caller's `h` applies and not a
    // value read from this forecaster.
    return model.attr("predict_multi_step_sliding_window")(select(X, i), h);
}
const zp::Method kMultiStepOne{"_predict_single_multi_step_model", "(self, X, idx, i, prediction_win)",
                               predict_single_multi_step, "The multi-step sliding-window prediction of model idx."};

py::object predict_multi_step_sliding_window(py::object self, py::object X, py::object h_obj) {
    std::vector<py::tuple> args;
    std::int64_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns)
        args.push_back(py::make_tuple(X, k++, column_list(self, t), h_obj));
    // One array per target, expected as (windows, steps); the loop below checks each before any
    // value is copied.
    py::list results = run_pool(self, kMultiStepOne.bound(self), args);
    self.attr("ret_ans") = results;
    const std::size_t n = py::len(results);
    if (n == 0) zp::raise(PyExc_ValueError, "the forecaster has no per-target models to predict with");
    const std::int64_t h = zp::as_integer(h_obj, "prediction_win");
    std::vector<zp::f64_array> parts;
    py::ssize_t R = -1;
    for (py::handle r : results) {
        zp::f64_array a = zp::as_f64(r);
        // Has to precede the other checks, since they read shape(0) and shape(1).
        if (a.ndim() != 2) zp::raise(PyExc_ValueError, "a multi-step sliding-window prediction must be two-dimensional");
        if (R >= 0 && a.shape(0) != R)
            zp::raise(PyExc_ValueError, "the per-target multi-step predictions differ in windows (" + std::to_string(R) +
                                            " and " + std::to_string(a.shape(0)) + ")");
        // A model may return more steps than asked for; the surplus is ignored when copying. Fewer
        // would make the copy loop read past the end of a row.
        if (a.shape(1) < h)
            zp::raise(PyExc_ValueError, "a multi-step sliding-window prediction has " + std::to_string(a.shape(1)) +
                                            " steps, fewer than " + std::to_string(h));
        R = a.shape(0);
        // Keeps a reference to each array, so the raw pointers taken in the copy loop stay valid.
        parts.push_back(a);
    }
    // Y[r, s * n + k] = target k at [r, s]; rows of the result are (window, step) pairs
    zp::f64_array out = zp::new_f64({R * static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(n)});
    double *o = out.mutable_data();
    for (std::size_t k2 = 0; k2 < n; ++k2) {
        const double *a = parts[k2].data();
        // The source row length can exceed `h`, so it is the stride for reading while `h` is the
        // stride for writing.
        const py::ssize_t width = parts[k2].shape(1);
        for (py::ssize_t r = 0; r < R; ++r)
            for (std::int64_t s = 0; s < h; ++s) o[(r * h + s) * static_cast<py::ssize_t>(n) + k2] = a[r * width + s];
    }
    return out;
}
const zp::Method kMultiStep{"predict_multi_step_sliding_window", "(self, X, prediction_win)",
                            predict_multi_step_sliding_window,
                            "`prediction_win` rows per window of X (one per step), one column per target."};

py::object predict(py::object self, py::object X, py::object supporting, py::object prediction_type) {
    check_params(self);
    // None is a valid X and means a forecast without new data, so the array checks are skipped for
    // it.
    if (!X.is_none()) {
        py::object np = zp::lib::numpy();
        // check_array is used mainly for the conversion to float64: one-dimensional and empty
        // input pass, and so do non-finite values.
        X = kCheckArray()(X, py::arg("dtype") = np.attr("float64"), py::arg("force_all_finite") = false,
                          py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
        // check_array was told to let NaN through, so it is refused here with the catalogue's own
        // entry. Infinities are not caught by this test.
        if (np.attr("isnan")(X).attr("sum")().cast<std::int64_t>() > 0) zp::raise_catalogue("VERERIVEZIRU0067E");
    }
    if (!prediction_type.is_none()) {
        // The comparison ignores case because both constants are matched against the lowered text;
        // the error entries still receive the value as the caller wrote it.
        py::object lower = prediction_type.attr("lower")();
        py::object score = kScore();
        if (zp::py_eq(lower, score.attr("PREDICT_SLIDING_WINDOW"))) {
            py::object h = zp::read<Params>(self).prediction_win;
            // A horizon of 1 gives one row per window, a larger one gives `h` rows per window, and
            // anything else falls through to the error. Supporting features are not passed on in
            // either case.
            if (zp::py_eq(h, py::int_(1))) return kSliding(self, X);
            if (zp::py_gt(h, py::int_(1))) return kMultiStep(self, X, h);
            zp::raise_catalogue("VERERIVEZIRU0046E", prediction_type);
        }
        if (!zp::py_eq(lower, score.attr("PREDICT_FORECAST"))) zp::raise_catalogue("VERERIVEZIRU0046E", prediction_type);
    }
    // Reached for a prediction type of None or the forecast constant; both paths end in
    // assemble_forecasts, so the result has the same shape.
    if (jobs_of(self) > 1) return kParallelPredict(self, X, supporting);
    return kSequentialPredict(self, X, supporting);
}

// ------------------------------------------------------------------ intervals

py::object predict_proba_one(py::object self, py::object X, py::object idx, py::object index) {
    // `index` is a single position here and not a list, so the model gets the target as a
    // one-dimensional column, without exogenous columns.
    py::object model = py::list(self.attr("trained_models"))[idx];
    if (X.is_none()) return model.attr("predict_interval")();
    return model.attr("predict_interval")(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)]);
}
const zp::Method kProbaOne{"_predict_proba", "(self, X, idx, index)", predict_proba_one,
                           "The interval of model idx from column index of X (the target column alone)."};

py::object join_blocks(const std::vector<py::object> &intervals) {
    py::object np = zp::lib::numpy();
    if (intervals.empty()) zp::raise(PyExc_ValueError, "the forecaster has no per-target models to predict with");
    py::list blocks;
    // The last axis holds the two values of an interval, so (12, 2) becomes (12, 1, 2). Joining
    // along axis 1 then puts the targets side by side: three of them give (12, 3, 2).
    for (const py::object &iv : intervals) blocks.append(np.attr("reshape")(iv, py::make_tuple(-1, 1, 2)));
    // A single block already has the final three-dimensional shape, with one target on the middle
    // axis.
    if (blocks.size() == 1) return blocks[0];
    return np.attr("concatenate")(blocks, py::arg("axis") = 1);
}

py::object sequential_proba(py::object self, py::object X) {
    std::vector<py::object> out;
    std::int64_t k = 0;
    // The target's own position is passed, not column_list, because predict_proba_one indexes X
    // with one integer.
    for (py::handle t : zp::read<Params>(self).target_columns)
        out.push_back(kProbaOne(self, X, py::int_(k++), py::reinterpret_borrow<py::object>(t)));
    return join_blocks(out);
}
const zp::Method kSequentialProba{"_sequential_predict_proba", "(self, X)", sequential_proba,
                                  "The intervals of every target, one after the other: (steps, targets, 2)."};

py::object parallel_proba(py::object self, py::object X) {
    std::vector<py::tuple> args;
    std::int64_t k = 0;
    for (py::handle t : zp::read<Params>(self).target_columns) args.push_back(py::make_tuple(X, k++, t));
    std::vector<py::object> out;
    // The pool returns the intervals in target order, which join_blocks turns into the order of
    // the middle axis.
    for (py::handle r : run_pool(self, kProbaOne.bound(self), args)) out.push_back(py::reinterpret_borrow<py::object>(r));
    return join_blocks(out);
}
const zp::Method kParallelProba{"_parallel_predict_proba", "(self, X)", parallel_proba,
                                "The intervals of every target in a joblib pool: (steps, targets, 2)."};

py::object predict_proba(py::object self, py::object X) {
    // Repeated here because set_params may have changed the column lists, the horizon or the
    // worker count since fit.
    check_params(self);
    if (jobs_of(self) > 1) return kParallelProba(self, X);
    return kSequentialProba(self, X);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Multi-target trend-to-residual forecaster: one per-target forecaster per target column.";
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");
    py::object marker =
        zp::import_attr("zentra_ts_libs.drell.estimators.time_series.models.base", "DRELLTimeSeriesForecaster");
    zp::ClassBuilder c(m, "MultiTrendToResidualForecaster", {base, marker},
                       "Trend-to-Residual Multi-Step Multi-Variate Singal Predictor.\n\nOne trend-to-residual "
                       "forecaster per target column, each fitted on its target followed by the exogenous "
                       "columns; with n_jobs above 1 they are fitted and queried in a joblib pool.");
    // A custom constructor is needed because construct derives state and resolves `n_jobs`, where
    // StackRegressor's plain init has nothing to derive.
    c.init_custom<Params>(construct);
    c.property("lookback_window", lookback_window, set_lookback_window,
               "The look-back: after an automatic fit the largest look-back of the per-target models.");
    // sklearn's get_params reads an attribute for each constructor parameter name, and the
    // look-back is stored under another name, so this property supplies it.
    c.property("lookback_win", lookback_window, "The value of lookback_window (read only).");
    c.property("is_exogenous_pipeline_", [](py::object self) { return py::bool_(exogenous_pipeline(self)); },
               "True when some feature columns are not targets and every target is a feature column.");
    c.property("is_future_exogenous_pipeline_", [](py::object self) { return py::bool_(exogenous_pipeline(self)); },
               "The value of is_exogenous_pipeline_.");
    c.def("name", "(self)", [](py::object) { return py::str("MultiTrendToResidualForecaster"); },
          "The text \"MultiTrendToResidualForecaster\".");
    c.def(kExogenous);
    c.def(kCheckMeta);
    c.def("_adjust_indices", "(self, target_columns=[], feature_columns=[])", adjust_indices,
          "Replaces the column lists of a forecaster that is not exogenous.");
    c.def("__setstate__", "(self, state)", set_state,
          "Restores a pickled forecaster; older states get feature_columns None and time_column -1.");
    c.def("fit", "(self, X, y=None)", fit, "Fits one per-target forecaster per target column; returns self.");
    c.def(kSequentialFit);
    c.def(kParallelFit);
    c.def(kFitSingle);
    c.def("predict", "(self, X=None, supporting_features=None, prediction_type=None)", predict,
          "The forecast (prediction_type None or \"forecast\"), or with \"sliding_window\" the sliding-window "
          "predictions (prediction_win 1) or the multi-step ones (prediction_win above 1); one column per target.");
    c.def(kSequentialPredict);
    c.def(kParallelPredict);
    c.def(kPredictOne);
    c.def(kSliding);
    // The same function under a second name; both use the pool.
    c.def("_parallel_predict_sliding_window", "(self, X)", predict_sliding_window,
          "The sliding-window predictions of every target in a joblib pool.");
    c.def(kSlidingOne);
    c.def(kMultiStep);
    // Also bound twice, so a change to the function alters both names.
    c.def("_parallel_predict_multi_step_sliding_window", "(self, X, prediction_win)",
          predict_multi_step_sliding_window, "The multi-step predictions of every target in a joblib pool.");
    c.def(kMultiStepOne);
    c.def("predict_proba", "(self, X=None)", predict_proba,
          "The prediction intervals of every target: an array (steps, targets, 2).");
    c.def(kSequentialProba);
    c.def(kParallelProba);
    c.def(kProbaOne);
    // Done last, when the class exists; unpickling goes through this reference to find the base
    // class's `__setstate__`.
    g_class = c.finish();
}
