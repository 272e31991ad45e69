// TarvoForecaster: the estimator that forecasts the series of a table with the engine's
// statistical models, one engine model per target column.  Training feeds each model its
// column; prediction works on serialised copies of the trained models, so the trained
// models never move; the forecaster pickles its models one by one as engine bytes.
#include <cmath>
#include <string>
#include <vector>

#include "zentra/engine/forecasting/arimax.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/morva/engine_utils.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Bound to the module in ZENTRA_MODULE, which also sets names looked up through it such as pickle,
// logger, kx, TarvoUtils and EXOGENOUS_MODELS. A name that a new function reads through G has to
// be added there as well.
zp::Globals G;

const char *const kMissingValues =
    "The input data contains missing values that adversely affect the prediction. Enable imputation and retrain "
    "the experiment, or correct the input data and try again.";
const char *const kNotFitted =
    "Possible Reasons: Insufficient samples. Algorithm requires samples at regular intervals. Check algorithm "
    "parameters or try using a larger dataset.";

// ---- Python value helpers --------------------------------------------------------

bool is_minus_one(py::handle v) { return zp::py_eq(v, py::int_(-1)); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
std::string replace(std::string s, const std::string &what, const std::string &with) {
    const auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
    return s;
}
// Builds the index X[:, c], so X must have two dimensions. For a NumPy array the result is a view
// of the table, not a copy.
py::object column(py::handle X, py::ssize_t c) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
}
py::ssize_t columns_of(py::handle X) { return X.attr("shape")[py::int_(1)].cast<py::ssize_t>(); }
py::ssize_t rows_of(py::handle X) { return X.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }
// None is tested first because it has no length; an empty table counts as having no rows.
bool has_rows(py::handle X) { return !X.is_none() && zp::length(X) > 0; }
py::object lower(py::handle s) { return py::reinterpret_borrow<py::object>(s).attr("lower")(); }
// The algorithm in lower case ("none" for None).
std::string algorithm_of(py::handle algorithm) {
    if (algorithm.is_none()) return "none";
    return lower(algorithm).cast<std::string>();
}
// The set holds lower-case names and the test is exact, so construct and train_target pass a
// lowered name.
bool in_exogenous(py::handle name) { return zp::contains(G("EXOGENOUS_MODELS"), name); }
// For failures the caller survives: the error is logged as a warning and training goes on with the
// next size or column.
void warn(const char *what, py::error_already_set &e) { G("logger").attr("warning")(py::str("{} {}").format(what, e.value())); }

// ln(v + 2) of every value (log1p(1 + v)); false when a NaN comes out.
bool log_shift(const zp::f64_array &in, zp::f64_array &out) {
    // The pointers and the size are taken while the GIL is still held, since the loop runs without
    // it and must touch no Python object. The output needs as many elements as the input.
    const double *src = in.data();
    double *dst = out.mutable_data();
    const auto n = static_cast<std::size_t>(in.size());
    bool nan = false;
    {
        ::zentra::py::WithoutGil nogil;
        for (std::size_t i = 0; i < n; ++i) {
            // A value of 8 becomes ln(10) = 2.3026. A value below -2 puts the argument of log1p
            // below -1 and gives NaN, as does a NaN input.
            dst[i] = std::log1p(1.0 + src[i]);
            nan = nan || std::isnan(dst[i]);
        }
    }
    return !nan;
}

// expm1(p) - 1 of every forecast (the inverse of the training transform).
py::object unshift(py::object forecasts) {
    zp::f64_array a = zp::as_f64(zp::np().attr("asarray")(forecasts, py::arg("dtype") = zp::np().attr("float64")));
    // The shape is carried over, so a table of steps by targets comes back as steps by targets.
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    zp::f64_array out = zp::new_f64(shape);
    const double *src = a.data();
    double *dst = out.mutable_data();
    // Undoes log_shift: 2.3026 gives expm1 = 9 and then 8, the value it was made from.
    for (py::ssize_t i = 0; i < a.size(); ++i) dst[i] = std::expm1(src[i]) - 1.0;
    return std::move(out);
}

// Counts over all elements whatever the shape. Infinities are not counted, so the missing-value
// message is raised for NaN alone.
std::size_t count_nan(py::handle X) {
    zp::f64_array a = zp::as_f64(X);
    std::size_t n = 0;
    for (py::ssize_t i = 0; i < a.size(); ++i) n += std::isnan(a.data()[i]) ? 1 : 0;
    return n;
}

// ---- declared parameters ----------------------------------------------------------

// The parameters keep the objects given: the engine takes the algorithm names as they
// are, the column parameters are -1 or lists, and the flags are read by their truth.
struct ForecasterParams {
    py::object algorithm;
    // Looked at in train_target together with the algorithm 'hw': the exact text "multiplicative"
    // selects the search over training fractions, while any other value leads to a single pass
    // over the rows.
    py::object algorithm_type;
    py::object ts_icol_loc;             // -1 or [position]
    py::object prediction_horizon;      // the default horizon of a prediction
    py::object log_transformed;         // a fit switches it off when the transform makes a NaN
    py::object target_column_indices;   // -1 or a list of positions
    py::object feature_column_indices;  // -1 or a list of positions
    py::object debug;

    // Entries with a member pointer can be read back with zp::read. Those without one, such as
    // lookback_win and the differencing options, have no field in this struct, so code needing
    // them would have to add a member first.
    template <class D>
    static void declare(D &d) {
        using P = ForecasterParams;
        d.param("algorithm", &P::algorithm, "hw",
                "Engine algorithm: 'hw' (Holt-Winters), 'arima', 'arma', 'bats', 'autoforecaster' (the engine "
                "rates several models by their running errors and forecasts with the best), or one of the "
                "exogenous 'arimax', 'arimax_palr', 'arimax_rsar', 'arimax_rar', 'arimax_dmlr'.");
        d.param("algorithm_type", &P::algorithm_type, "additive",
                "Holt-Winters variant: 'additive' or 'multiplicative'.");
        d.param("ts_icol_loc", &P::ts_icol_loc, -1,
                "-1 (no time stamp column; rows are equally spaced) or [position of the column].");
        d.param("prediction_horizon", &P::prediction_horizon, 1, "Steps forecast when a prediction call gives none.");
        d.param("log_transformed", &P::log_transformed, true, "Train on ln(v + 2) and transform forecasts back.");
        d.param("lookback_win", 1, "Stored only.");
        d.param("target_column_indices", &P::target_column_indices, -1,
                "Columns to forecast (one engine model each); -1: every column but the time stamp column.");
        d.param("feature_column_indices", &P::feature_column_indices, -1,
                "Feature columns; those that are not targets are exogenous inputs.");
        d.param("debug", &P::debug, false, "Print diagnostic lines.");
        d.param("difference_all_data", true, "Differencing option of the exogenous algorithms.");
        d.param("disable_difference", false, "Differencing option of the exogenous algorithms.");
        d.param("diff_eta", true, "Differencing option of the exogenous algorithms.");
        // Undeclared keywords are collected here; construct copies them into all_args, from which
        // the engine models are built.
        d.var_keyword("kwargs");
    }
};

// Sets up the state that is not a declared parameter. The value -1 stands for "not given" in the
// index attributes, and an empty model list marks a forecaster that has not been trained, which is
// what fit looks at to choose between a first training and a continued one.
void construct(zp::Args &a) {
    py::object self = a.self();
    py::dict kwargs = a.var_kwargs();
    py::object fci = a["feature_column_indices"], tci = a["target_column_indices"];
    self.attr("exog_column_indices") = -1;
    self.attr("last_exogenous_values") = py::none();
    self.attr("_timestamps") = py::none();
    self.attr("_totalsamples") = py::none();
    // Holds the working copies that predict and the sliding windows feed with new rows; continued
    // training turns them into the trained models.
    self.attr("model_update_predict") = py::none();
    self.attr("model") = py::list();
    self.attr("model_dumps") = py::list();
    // The mere presence of the log_transform keyword decides, not its truth: log_transform=False
    // overrides log_transformed=True.
    self.attr("log_transformed") = kwargs.contains("log_transform") ? py::object(kwargs["log_transform"])
                                                                    : py::object(a["log_transformed"]);
    // While this is true, fit writes sizes and error lengths into all_args before it builds each
    // model.
    self.attr("compute_periodicity") = true;
    self.attr("model_description") = py::none();
    self.attr("model_id") = py::none();
    self.attr("model_family") = "statistical";
    self.attr("n_targets_") = -1;
    self.attr("n_features_") = -1;
    self.attr("is_exogenous_pipeline_") = false;
    // Exogenous columns are the feature columns that are not targets, in the order given and
    // without repeats. Features [0, 1, 2, 2] with target [0] give [1, 2] and n_features_ = 2. If
    // either parameter is -1, exog_column_indices stays -1.
    if (!is_minus_one(fci) && !is_minus_one(tci)) {
        py::list exog;
        py::set seen, targets(tci);
        for (py::handle c : fci)
            if (!targets.contains(c) && !seen.contains(c)) {
                zp::set_add(seen, c);
                exog.append(c);
            }
        self.attr("exog_column_indices") = exog;
        // An empty list leaves n_features_ at -1, so a value above zero means that there is at
        // least one exogenous column.
        if (zp::length(exog) > 0) self.attr("n_features_") = zp::length(exog);
    }
    py::object algorithm = a["algorithm"];
    self.attr("model_name") = algorithm;
    // The string test comes first because None and other objects have no lower method.
    if (py::isinstance<py::str>(algorithm) && in_exogenous(lower(algorithm))) self.attr("is_exogenous_pipeline_") = true;
    // A shallow copy, because training writes sizes such as min_training_data into all_args and
    // the keywords received must not change with it.
    py::dict all_args = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    // get_model reads the algorithm from the engine keywords and not from the parameter, so it has
    // to be stored here as well.
    all_args["algorithm"] = algorithm;
    all_args["algorithm_type"] = a["algorithm_type"];
    self.attr("all_args") = all_args;
    // The constructor's own engine keywords, reported by get_params so that a clone
    // carries them (all_args also collects the sizes that training writes back).
    self.attr("_engine_kwargs") = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
}

// ---- methods called through handles --------------------------------------------------

py::object get_last_updated(py::object self, py::object models);
py::object get_train_interval(py::object self);
py::object is_prediction_valid(py::object self, py::object t, py::object p);
py::object initialize_hw_multiplicative(py::object self, py::object col, py::object vals);
py::object set_model_fitted(py::object self);
py::object get_models_copy(py::object self, py::object verbose);
py::object exogenous_matrix(py::object self, py::object X, py::object fci, py::object ts_col, py::object future);
py::object on_history(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object sf,
                      py::object ph_offset);
py::object sliding(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object sf);
py::object multi_sliding(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object sf);
py::object predict(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object type,
                   py::object sf);

// One descriptor holds the Python name, signature, function and help text. It serves both the
// class definition at the end and the calls made from C++, so a change of signature here has to be
// matched in both the function and those calls.
const zp::Method kGetLastUpdated{"get_last_updated", "(self, inmodle_array=None)", get_last_updated,
                                 "The time stamp of the last training update (of the given models, else of the "
                                 "forecaster's), -1 when there is none."};
const zp::Method kGetTrainInterval{"get_train_interval", "(self)", get_train_interval,
                                   "The spacing of the training time stamps, -1 when unknown."};
const zp::Method kIsPredictionValid{"is_prediction_valid", "(self, true_value, predicted_value)",
                                    is_prediction_valid,
                                    "True when the adjusted SMAPE of the prediction is below 90."};
const zp::Method kInitHwMultiplicative{
    "initialize_hw_multiplicative", "(self, model_col, vals_df_array)", initialize_hw_multiplicative,
    "Trains a multiplicative Holt-Winters model for target model_col on fractions 0.99 ... 0.30 of the training "
    "rows, keeping the first model that initialises and forecasts validly."};
const zp::Method kSetModelFitted{"set_model_fitted", "(self)", set_model_fitted, "Marks the forecaster fitted."};
const zp::Method kGetModelsCopy{"get_models_copy", "(self, verbose=False)", get_models_copy,
                                "Independent copies of the trained engine models (None when there are none or a "
                                "copy fails)."};
const zp::Method kExogenousMatrix{
    "_get_exogenous_matrix", "(self, X, feature_column_indices, ts_col, future_exog=False)", exogenous_matrix,
    "The exogenous rows of X: the listed columns except ts_col (training layout), or the leading n_features_ "
    "columns (future layout, any future_exog not equal to False)."};
// The ph_offset default of -1 means the number of rows of X; the sliding windows pass the row
// position instead.
const zp::Method kOnHistory{"predict_on_history_single",
                            "(self, X, prediction_horizon=-1, ts_col_loc=-1, supporting_features=None, ph_offset=-1)",
                            on_history,
                            "Forecasts the horizon after the rows of X (fed to the working copies) or, without "
                            "rows or for an exogenous forecaster, from the trained models."};
const zp::Method kSliding{"predict_sliding_window",
                          "(self, X, prediction_horizon=1, ts_col_loc=-1, supporting_features=None)", sliding,
                          "One forecast block per row of X, each made from the training data and the rows before."};
const zp::Method kMultiSliding{"predict_multi_step_sliding_window",
                               "(self, X, prediction_horizon=1, ts_col_loc=-1, supporting_features=None)",
                               multi_sliding,
                               "One forecast block of prediction_horizon steps per window position of X."};
const zp::Method kPredict{"predict",
                          "(self, X=None, prediction_horizon=-1, ts_col_loc=-1, prediction_type='forecast', "
                          "supporting_features=None)",
                          predict,
                          "Forecasts the horizon after X (or after the training data), or over sliding windows "
                          "of X when prediction_type is 'sliding_window'; one column per target."};

// Builds one model from the keywords given, without storing it in the forecaster; the callers put
// it into the model list.
py::object get_model(py::object self, py::dict kw) {
    zm::ModelRules rules;
    rules.forecaster = true;
    rules.unknown = "KX: Algorithm Name not found";
    py::object algorithm = kw.contains("algorithm") ? py::object(kw["algorithm"]) : py::object(py::none());
    // Raised only when the algorithm key is present and None. A missing key is passed on to
    // create_engine_model as it is.
    if (kw.contains("algorithm") && algorithm.is_none()) zp::raise(PyExc_ValueError, rules.unknown);
    // Imported when a model is built, not when this module is loaded.
    py::object forecasters = zentra::py::import_module("zentra_ts_libs.deps.morva.forecasters");
    return zm::create_engine_model(self, G("TarvoForecaster"), forecasters, kw, rules);
}

const zp::Method kGetModel{"_getModel", "(self, **kw_args)", get_model, "A new engine model from the engine keywords."};

py::object build_model(py::handle self) {
    // Reads all_args at the moment of the call, so a size written just before, as the retry loops
    // do, takes effect in the new model.
    py::dict all_args = py::reinterpret_borrow<py::object>(self).attr("all_args");
    return kGetModel(self, all_args);
}

// ---- training -------------------------------------------------------------------------

void continued_training(py::object self, py::object X) {
    // Prediction is used for its side effect: it copies the trained models and, for a
    // non-exogenous forecaster, feeds the newer rows of X to the copies. The forecasts are
    // dropped. If it raises, the next line is not reached and the trained models stay as they
    // were.
    kPredict(self, X, py::int_(-1), py::int_(-1), py::str("forecast"), py::none());
    self.attr("model") = self.attr("model_update_predict");
}

// Feeds one target: the ARIMA/ARMA retries, the exogenous batch, the multiplicative
// Holt-Winters search or one pass over the rows.
void train_target(py::object self, py::ssize_t col, py::list &vals, py::object exog_matrix) {
    // read per target, after the models of the fit were built
    const auto p = zp::read<ForecasterParams>(self);
    // Lower case, so 'ARIMA' and 'arima' take the same branch below.
    const std::string alg = algorithm_of(p.algorithm);
    py::list models = self.attr("model");
    py::object stamps = self.attr("_timestamps");
    const py::ssize_t ts_l = zp::length(stamps);
    py::object values = vals[col].attr("tolist")();
    // With 50 stamps or fewer these two algorithms fall through to the last branch and get a
    // single update with the model that fit built.
    if ((alg == "arima" || alg == "arma") && ts_l > 50) {
        bool initialized = false;
        py::object utils = G("TarvoUtils");
        // At most five attempts, itr 0 to 4, each with another initial size. The counter is raised
        // before the try block, so an attempt that throws is counted too and the loop ends.
        for (int itr = 0; !initialized && itr < 5;) {
            py::object size = utils.attr("get_arima_init_size")(itr, ts_l);
            ++itr;
            try {
                // Must precede build_model, which takes the size from all_args. The last size
                // tried stays there and is visible through get_model_params.
                self.attr("all_args")["min_training_data"] = size;
                // Each attempt replaces the model at this position with a new one, so rows fed in
                // a failed attempt do not carry over. If no attempt initialises, the last model
                // stays and the check at the end of fit sees it.
                models[py::int_(col)] = build_model(self);
                py::object m = models[py::int_(col)];
                m.attr("update_model")(stamps, values);
                initialized = zp::py_truth(m.attr("is_initialized")());
            } catch (py::error_already_set &e) {
                // Errors outside Exception, such as KeyboardInterrupt, must leave the loop and not
                // count as a failed attempt.
                if (!e.matches(PyExc_Exception)) throw;
                warn("Failed to train/update Model.", e);
            }
        }
    } else if (in_exogenous(py::str(alg))) {
        // Exogenous models take no time stamps: the series and the matrix are matched by position,
        // row i of the matrix going with value i. Without exogenous columns the matrix is an empty
        // list.
        models[py::int_(col)].attr("update_model")(values, exog_matrix);
        // From now on predict_on_history_single takes the path that does not feed rows of X to the
        // models.
        self.attr("is_exogenous_pipeline_") = true;
    } else if (alg == G("kx").attr("Forecasters").attr("hw").cast<std::string>() &&
               zp::py_eq(p.algorithm_type, py::str("multiplicative"))) {
        // The search builds its own models and replaces the one fit placed at this position. It
        // needs the whole list because it picks the column by the same index.
        kInitHwMultiplicative(self, py::int_(col), vals);
    } else {
        models[py::int_(col)].attr("update_model")(stamps, values);
    }
}

// Takes one of three ways: with no models it trains from the start, with models and reset true it
// resets them and trains from the start, and otherwise it carries them forward over X and returns
// early. A full training collects stamps, columns and models first, then transforms, then trains
// target by target.
py::object fit(py::object self, py::object X, py::object y, py::object reset) {
    auto p = zp::read<ForecasterParams>(self);
    // Serves an object whose attributes lack n_targets_, for example one restored from a state
    // without it. The values set here let the code below run; n_targets_ and n_features_ are
    // computed again further down.
    if (!zp::has_attr(self, "n_targets_")) {
        py::object tci = p.target_column_indices;
        self.attr("n_targets_") = !is_minus_one(tci) ? zp::length(tci) : zp::length(X[py::int_(0)]);
        self.attr("n_features_") = -1;
        self.attr("exog_column_indices") = py::list();
        self.attr("last_exogenous_values") = py::list();
        self.attr("feature_column_indices") = py::list();
        p = zp::read<ForecasterParams>(self);  // feature_column_indices was replaced
    }
    py::object model = self.attr("model");
    if (model.is_none() || zp::length(model) == 0) {
        self.attr("model") = py::list();
    } else if (zp::py_truth(reset)) {
        for (py::handle m : model) m.attr("reset_model")();
        self.attr("model") = py::list();
    } else {
        // Gets X as the caller passed it, because predict does its own conversion and refuses NaN.
        continued_training(self, X);
        return self;
    }
    const bool debug = zp::py_truth(p.debug);
    if (debug) {
        py::print(text(py::type::of(self)) + " fit \n X==" + text(X));
        py::print("Y=" + text(y));
    }
    // NaN is let through here, unlike in predict; it makes log_shift fail below, and training then
    // goes on with the untransformed values.
    X = G("check_array")(X, py::arg("accept_sparse") = true, py::arg("force_all_finite") = false);
    if (zp::has_attr(X, "toarray")) X = X.attr("toarray")();
    py::object fci = p.feature_column_indices, tci = p.target_column_indices;
    py::object ts_loc = p.ts_icol_loc;
    const py::ssize_t ncols = columns_of(X), nrows = rows_of(X);
    // Reset before the exogenous list is rebuilt, since only a non-empty list sets it. The rebuild
    // uses the column parameters as they are now, which may differ from those seen by the
    // constructor.
    self.attr("n_features_") = -1;
    if (!is_minus_one(fci) && !is_minus_one(tci)) {
        py::list exog;
        py::set seen, targets(tci);
        for (py::handle c : fci)
            if (!targets.contains(c) && !seen.contains(c)) {
                zp::set_add(seen, c);
                exog.append(c);
            }
        self.attr("exog_column_indices") = exog;
        if (zp::length(exog) > 0) self.attr("n_features_") = zp::length(exog);
    }
    py::list stamps;
    // The attribute and the local variable are the same list, so the stamps appended below reach
    // _timestamps without another assignment.
    self.attr("_timestamps") = stamps;
    // A table of 5 columns with a time stamp column gives 4 targets, without one 5; a list of 2
    // target positions gives 2. The training loop below runs over this number.
    self.attr("n_targets_") = !is_minus_one(tci) ? zp::length(tci) : ncols - (is_minus_one(ts_loc) ? 0 : 1);
    py::ssize_t ts_col = -1;
    if (is_minus_one(ts_loc) || zp::length(ts_loc) == 0) {
        // Without a time column the row numbers 0, 1, 2 and so on are the stamps, which gives a
        // spacing of 1.
        for (py::ssize_t r = 0; r < nrows; ++r) stamps.append(r);
    } else {
        py::object first = ts_loc[py::int_(0)];
        const auto t = first.cast<py::ssize_t>();
        // The position must lie in 0 to ncols - 1. Negative positions counted from the end, as
        // Python allows, are refused.
        if (t < 0 || t >= ncols)
            zp::raise(PyExc_RuntimeError, "Improper timestamp column (< 0 or > number of features) for input data "
                                          "input time series column (" + text(first) + ").");
        ts_col = t;
        // Stamps are stored as Python integers, so the engine gets whole numbers even though the
        // table may hold floats.
        for (py::handle v : column(X, ts_col)) stamps.append(zp::py_int(v));
    }
    py::list vals;
    py::object exog_matrix = py::list();
    self.attr("_totalsamples") = zp::length(stamps);
    self.attr("last_exogenous_values") = py::none();
    py::object exog = self.attr("exog_column_indices");
    // The test for -1 has to come first because an integer has no length.
    if (!is_minus_one(exog) && zp::length(exog) > 0 && zp::length(fci) > 0) {
        exog_matrix = kExogenousMatrix(self, X, exog, py::int_(ts_col), py::bool_(false));
        // The last training row is kept as the fallback for forecasts: without supporting features
        // and without rows in X, each step uses it.
        self.attr("last_exogenous_values") = exog_matrix[py::int_(-1)];
    }
    const std::string alg = algorithm_of(p.algorithm);
    py::list models = self.attr("model");
    py::dict all_args = self.attr("all_args");
    for (py::ssize_t c = 0; c < ncols; ++c) {
        // Columns are taken in table order, not in the order of the parameter: targets [3, 1] put
        // column 1 at position 0 and column 3 at position 1. on_history collects its columns the
        // same way, and models and values match only while both loops agree. Without a time column
        // ts_col is -1 and excludes nothing.
        const bool target = is_minus_one(tci) ? c != ts_col : zp::contains(tci, py::int_(c));
        if (!target) continue;
        py::object v = column(X, c);
        vals.append(v);
        const py::ssize_t ts_l = zp::length(stamps);
        if (zp::py_truth(self.attr("compute_periodicity"))) {
            // For these two algorithms the season and sample sizes are derived from the column
            // itself; the others keep the sizes given as keywords.
            const bool sized = alg == "autoforecaster" || alg == "bats";
            py::object bats_samps;
            if (sized) {
                py::object init = G("TarvoUtils").attr("get_init_samples")(v.attr("tolist")(), py::arg("upper_limit") = 200,
                                                                           py::arg("lower_limit") = 8);
                py::object per = init[py::int_(1)];
                bats_samps = init[py::int_(2)];
                all_args["samples_per_season"] = per;
                // Whole seasons in the training data, rounded down: 120 stamps with a season of 12
                // give 10, and 130 stamps also give 10.
                all_args["initial_training_seasons"] = zp::py_int(py::float_(double(ts_l)).attr("__truediv__")(per));
            }
            // Written for every algorithm, also over a keyword of the same name given to the
            // constructor. _engine_kwargs still holds the caller's value.
            all_args["error_history_length"] = 2;
            all_args["error_horizon_length"] = 2;
            if (sized) {
                all_args["min_training_data"] = bats_samps;
                all_args["training_sample_size"] = bats_samps;
            }
        }
        try {
            // Appended in step with vals, so models[j] belongs to vals[j].
            models.append(build_model(self));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn("Failed to instantiate Model.", e);
            models.append(py::none());  // the column keeps its position
        }
        // Taken again from the object, so that the sizes of the next target go into the dictionary
        // build_model reads, even if the attribute was bound to another one while the model was
        // built.
        all_args = self.attr("all_args");
    }
    if (zp::py_truth(p.log_transformed) && zp::length(vals) > 0) {
        // One row per target. The block is transformed as a whole, so a NaN in a single target
        // leaves all of them untransformed and the targets never end up on different scales.
        zp::f64_array block = zp::as_f64(zp::np().attr("vstack")(vals));
        zp::f64_array logged = zp::new_f64({block.shape(0), block.shape(1)});
        if (!log_shift(block, logged)) {
            self.attr("log_transformed") = false;  // the fit reads it no more; predictions see False
        } else {
            // Replaced only after the entire block has passed; before that vals still holds the
            // original columns.
            for (py::ssize_t j = 0; j < zp::length(vals); ++j) vals[j] = logged[py::int_(j)];
        }
    } else if (zp::py_truth(p.log_transformed)) {
        // no target: nothing to transform
    }
    if (debug) py::print(text(py::type::of(self)) + " fit \n X==" + text(X) + "\n y=" + text(y));
    const auto n_targets = self.attr("n_targets_").cast<py::ssize_t>();
    for (py::ssize_t col = 0; col < n_targets; ++col) {
        try {
            if (col >= zp::length(vals)) {
                py::list(self.attr("model"))[py::int_(col)];  // no model and no values: IndexError
            }
            train_target(self, col, vals, exog_matrix);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // One target that fails ends the whole fit. The engine's error is chained as the
            // cause, so the traceback still shows it.
            zp::raise_from(e, PyExc_Exception, "Failed to Fit Model." + text(self.attr("model_name")));
        }
        // Lets go of the trained column but keeps the list length, so the index of the next target
        // still points at its own values.
        if (col < zp::length(vals)) vals[col] = py::none();
    }
    // One missing or uninitialised model is enough to leave the forecaster unfitted; fit itself
    // then returns normally, without an error.
    bool fitted = true;
    for (py::handle m : py::list(self.attr("model")))
        if (m.is_none() || !zp::py_truth(m.attr("is_initialized")())) fitted = false;
    if (fitted) {
        kSetModelFitted(self);
    } else if (zp::has_attr(self, "is_fitted_")) {
        // A mark left by an earlier fit has to go, or check_is_fitted would let predictions run on
        // models that did not initialise.
        py::delattr(self, "is_fitted_");
    }
    return self;
}

// Tries training fractions from large to small and stops at the first model that both initialises
// and passes the check on its last value. Each attempt puts a new model at position col, so the
// accepted one is in place when the loop ends.
py::object initialize_hw_multiplicative(py::object self, py::object col_obj, py::object vals) {
    // The loop bound of 7 below is the length of this table; change both together.
    static const double sizes[] = {0.99, 0.90, 0.80, 0.70, 0.50, 0.40, 0.30};
    const auto col = col_obj.cast<py::ssize_t>();
    const auto p = zp::read<ForecasterParams>(self);
    bool initialized = false, valid = false;
    py::list models = self.attr("model");
    for (int itr = 0; !initialized && itr < 7;) {
        const double size = sizes[itr++];
        try {
            self.attr("all_args")["min_training_data"] = size;
            models[py::int_(col)] = build_model(self);
            py::object m = models[py::int_(col)];
            py::object series = vals[py::int_(col)];
            m.attr("update_model")(self.attr("_timestamps"), series.attr("tolist")());
            initialized = zp::py_truth(m.attr("is_initialized")());
            if (initialized) {
                // Asks for the value at the time of the last update, so the result can be compared
                // with the last training value.
                py::object prediction = m.attr("forecast_at")(kGetLastUpdated(self, py::none()));
                // When the log transform is on, both the series and the prediction are on the log
                // scale here, so the comparison is made on that scale.
                py::object last = series[py::int_(-1)];
                if (zp::py_truth(p.debug))
                    py::print("Predictions == ", prediction, "Last value==", last, "min_training_data", size);
                // Cannot be left over from an earlier attempt: a true value together with an
                // initialised model ends the loop.
                valid = zp::py_truth(kIsPredictionValid(self, last, prediction));
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn("Failed to train/update Model.", e);
        }
        // A model that initialised but forecasts badly counts as a failure, so the next smaller
        // fraction is tried.
        initialized = initialized && valid;
    }
    if (!initialized) {
        // Reached after all seven fractions failed. The last model built is reset and a warning
        // logged instead of an error; the check at the end of fit decides whether the forecaster
        // counts as fitted.
        models[py::int_(col)].attr("reset_model")();
        G("logger").attr("warning")("Failed to train/update HW Multiplicative Model.");
    }
    return py::none();
}

// ---- prediction -------------------------------------------------------------------------

py::object predict(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object type,
                   py::object sf) {
    // The conversion lets NaN pass so that the check after it can raise the message about
    // imputation. One-dimensional and empty input also passes; empty input is later treated as a
    // forecast from the training data.
    if (!X.is_none()) {
        X = G("check_array")(X, py::arg("dtype") = zp::np().attr("float64"), py::arg("force_all_finite") = false,
                             py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
        if (count_nan(X) > 0) zp::raise(PyExc_Exception, kMissingValues);
    }
    const std::string mode = lower(type).cast<std::string>();
    if (mode == G("TarvoUtils").attr("PREDICT_SLIDING_WINDOW").cast<std::string>()) {
        // Horizons of 1 or less, including the default -1, go to the single-step windows, and 2 or
        // more to the multi-step ones. Both make their own working copies, so this branch returns
        // before the copies below are made.
        if (!zp::py_lt(py::int_(1), ph)) return kSliding(self, X, ph, ts_col_loc, sf);
        return kMultiSliding(self, X, ph, ts_col_loc, sf);
    }
    // New copies on each call, so rows fed during one prediction affect neither the trained models
    // nor the next prediction.
    self.attr("model_update_predict") = kGetModelsCopy(self, py::bool_(false));
    return kOnHistory(self, X, ph, ts_col_loc, sf, py::int_(-1));
}

py::object sliding_windows(py::object self, py::object X, py::object ph, py::object ts_col_loc, bool multi) {
    if (!X.is_none() && count_nan(X) > 0) zp::raise(PyExc_Exception, kMissingValues);
    py::list result;
    X = zp::np().attr("asarray")(X);
    py::object ts_loc = zp::read<ForecasterParams>(self).ts_icol_loc;
    // When the call names no time column, the one used in training applies.
    if (is_minus_one(ts_col_loc) && !is_minus_one(ts_loc)) ts_col_loc = ts_loc[py::int_(0)];
    // One set of copies serves all windows. Each row fed stays in them, which is how later blocks
    // come to know the earlier rows.
    self.attr("model_update_predict") = kGetModelsCopy(self, py::bool_(false));
    const bool exogenous = zp::py_truth(self.attr("is_exogenous_pipeline_"));
    // Adds the steps of a block as separate rows, so the result has one row per step and not one
    // per window: 8 windows of 3 steps give 24 rows.
    auto append = [&](py::object block) {
        for (py::handle row : block) result.append(py::reinterpret_borrow<py::object>(row).attr("tolist")());
    };
    // The first block comes from the training data alone, before any row of X is seen. Exogenous
    // models need the inputs of the row, so their first block is made in the loop.
    if (!exogenous) append(kOnHistory(self, py::none(), ph, ts_col_loc, py::none(), py::int_(-1)));
    const py::ssize_t n = zp::length(X);
    if (n >= 1) {
        // Multi-step windows stop where a full horizon no longer fits in X: 10 rows with horizon 3
        // give 10 - 3 + 1 = 8 positions.
        const py::ssize_t limit = multi ? n - ph.cast<py::ssize_t>() + 1 : n;
        for (py::ssize_t count = 0; count < limit; ++count) {
            zp::check_interrupt();
            // The block made before the loop already fills one position, so the last row is not
            // fed: with 8 positions the loop adds 7 blocks, 8 in total. Exogenous models had no
            // such block and use every position.
            if (count + 1 == limit && !exogenous) continue;
            py::list one;
            // Wrapped in a list to form a table of one row, because on_history expects two
            // dimensions.
            one.append(X[py::int_(count)]);
            // The row position is the offset for exogenous models, which count steps from the end
            // of training: row 4 makes the first step ask for 5 steps ahead. Positions start at 0
            // and so cannot be mistaken for the -1 marker.
            append(kOnHistory(self, one, ph, ts_col_loc, py::none(), py::int_(count)));
        }
    }
    return zp::np().attr("asarray")(result, py::arg("dtype") = zp::np().attr("float64"));
}

py::object sliding(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object) {
    return sliding_windows(self, X, ph, ts_col_loc, false);
}
py::object multi_sliding(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object) {
    return sliding_windows(self, X, ph, ts_col_loc, true);
}

// The forecasts as an array, transformed back when the training values were.
py::object as_result(const ForecasterParams &p, py::list forecasts) {
    // A horizon of 0 gives an empty one-dimensional array, with nothing to transform back.
    if (zp::length(forecasts) == 0) return zp::np().attr("asarray")(py::list(), py::arg("dtype") = zp::np().attr("float64"));
    py::object out = zp::np().attr("asarray")(forecasts, py::arg("dtype") = zp::np().attr("float64"));
    // The flag is the one stored on the object, so a fit that gave up the transform also gets its
    // forecasts back unchanged.
    if (zp::py_truth(p.log_transformed)) out = unshift(out);
    return out;
}

// The engine answers no forecast more than ForecastingModel::kMaxStep intervals after the last
// update.  A longer horizon is refused before the forecasts are made: the models are asked
// first for the first step they refuse, at the time the loop reaches there by the same
// additions, so the error is the one that step gives.  Nothing is asked when the interval does
// not advance the time (the loop then never reaches such a step).
void refuse_far_times(py::object self, py::handle models, py::object prev_ts, py::ssize_t h) {
    constexpr std::int64_t kMax = zentra::engine::ForecastingModel::kMaxStep;
    // Within this limit the loop cannot reach a refused time, so the ordinary case costs one
    // comparison.
    if (h <= kMax) return;
    py::object interval = kGetTrainInterval(self);
    if (!zp::py_gt(interval, py::int_(0))) return;
    // Runs kMax + 1 times, which puts the time one interval past the last one allowed. Adding step
    // by step, and not multiplying, gives the same rounding as the forecast loop when the stamps
    // are floats.
    for (std::int64_t i = 0; i <= kMax; ++i) prev_ts = zp::py_add(prev_ts, interval);
    // The calls are made for the error they raise; returned values are dropped.
    for (py::handle m : models) m.attr("forecast_at")(prev_ts);
}

// The same for the exogenous models, which refuse more than kMaxExogenousSteps steps ahead:
// step i asks for i + 1 + x_offset steps, with the exogenous row the loop gives it.
void refuse_far_steps(py::handle models, py::handle x_offset, const py::list &exog_features, py::ssize_t h) {
    constexpr std::int64_t kMax = zentra::engine::kMaxExogenousSteps;
    // With an offset that is not an integer, or no exogenous row, nothing is checked here and the
    // forecast loop runs into whatever error there is.
    if (!py::isinstance<py::int_>(x_offset) || zp::length(exog_features) == 0) return;
    py::object first = zp::py_sub(py::int_(kMax), x_offset);  // the first step asking for more than kMax
    // If the very first step is already too far, the loop meets the error at once by itself; if
    // the first refused step lies at or beyond the horizon, the loop never gets there.
    if (zp::py_lt(first, py::int_(1)) || zp::py_ge(first, py::int_(h))) return;
    const auto i = first.cast<std::int64_t>();
    // Must pick the row by the same rule as the forecast loop, with the last row standing in for
    // missing ones.
    const py::ssize_t k = i < zp::length(exog_features) ? static_cast<py::ssize_t>(i) : zp::length(exog_features) - 1;
    for (py::handle m : models)
        m.attr("forecast_ahead")(zp::py_add(py::int_(i + 1), x_offset), exog_features[py::int_(k)]);
}

py::object on_history(py::object self, py::object X, py::object ph, py::object ts_col_loc, py::object sf,
                      py::object ph_offset) {
    // Two paths follow. Without rows, or for an exogenous forecaster, the trained models answer
    // directly; otherwise the working copies are first fed the rows of X and then asked.
    bool skip_update = !has_rows(X);
    py::object x_offset = py::int_(0);
    if (!skip_update) {
        X = G("check_array")(X, py::arg("accept_sparse") = true);
        if (zp::has_attr(X, "toarray")) X = X.attr("toarray")();
        // Five rows in X with the default offset make an exogenous forecast start 6 steps after
        // training.
        x_offset = is_minus_one(ph_offset) ? py::object(py::int_(rows_of(X))) : ph_offset;
    }
    if (!zp::has_attr(self, "last_exogenous_values")) {
        self.attr("last_exogenous_values") = py::none();
        self.attr("exog_column_indices") = py::none();
    }
    const auto p = zp::read<ForecasterParams>(self);
    if (!zp::has_attr(self, "n_targets_")) self.attr("n_targets_") = zp::length(p.target_column_indices);
    py::list exog_features;
    // The starting choice is a single row, the last one seen in training; supporting features or
    // rows of X replace it below.
    exog_features.append(self.attr("last_exogenous_values"));
    py::object own_horizon = p.prediction_horizon;
    if (zp::py_truth(self.attr("is_exogenous_pipeline_"))) {
        py::object ts_loc = p.ts_icol_loc;
        py::object ts_c = ts_col_loc;
        if (is_minus_one(ts_col_loc)) {
            if (py::isinstance<py::int_>(ts_loc)) ts_c = ts_loc;
            else ts_c = zp::length(ts_loc) > 0 ? py::object(ts_loc[py::int_(0)]) : py::object(py::int_(-1));
        }
        // Number of exogenous rows worth keeping: the horizon asked for when it is positive, else
        // the default one.
        const py::ssize_t keep = (zp::py_lt(py::int_(0), ph) ? ph : own_horizon).cast<py::ssize_t>();
        py::object ex_matrix = py::none();
        if (!sf.is_none() && zp::length(sf) > 0) {
            // Supporting features are future inputs and take precedence over X; they are read in
            // the future layout, and the first rows count because they belong to the first steps.
            py::object checked = G("check_array")(sf, py::arg("accept_sparse") = true);
            ex_matrix = kExogenousMatrix(self, checked, self.attr("exog_column_indices"), ts_c, py::bool_(true));
            if (!ex_matrix.is_none() && zp::length(ex_matrix) > 0)
                exog_features = py::list(ex_matrix[py::slice(0, keep, 1)]);
        }
        if (ex_matrix.is_none() && has_rows(X)) {
            ex_matrix = kExogenousMatrix(self, X, self.attr("exog_column_indices"), ts_c, py::bool_(false));
            if (!ex_matrix.is_none() && zp::length(ex_matrix) > 0) {
                const py::ssize_t m = zp::length(ex_matrix);
                // Without supporting features the most recent rows of X serve as inputs: of 10
                // rows with a horizon of 3, rows 7 to 9 are used.
                exog_features = py::list(m >= keep ? ex_matrix[py::slice(m - keep, m, 1)] : ex_matrix);
            }
        }
        // Exogenous models are not updated from X; its rows serve as inputs and set the step
        // offset.
        skip_update = true;
    }
    if (zp::py_truth(p.debug)) py::print(text(py::type::of(self)) + " predict \n X==" + text(X));
    try {
        G("check_is_fitted")(self, "is_fitted_", py::arg("msg") = kNotFitted);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        zp::raise_from(e, PyExc_Exception, text(e.value()));
    }
    // Only -1 selects the default horizon; a horizon of 0 yields no steps.
    const py::ssize_t h = (is_minus_one(ph) ? own_horizon : ph).cast<py::ssize_t>();
    const bool exog_name = in_exogenous(self.attr("model_name"));
    py::list forecasts;
    if (skip_update) {
        py::object prev_ts = kGetLastUpdated(self, py::none());
        py::list models = self.attr("model");
        try {
            // Exogenous models are asked by number of steps and the others by time, so each kind
            // has its own limit check, made before any forecast is computed.
            if (exog_name) refuse_far_steps(models, x_offset, exog_features, h);
            else refuse_far_times(self, models, prev_ts, h);
            for (py::ssize_t i = 0; i < h; ++i) {
                zp::check_interrupt();  // the horizon is the caller's; the engine models run no Python code
                py::object ahead = zp::py_add(py::int_(i + 1), x_offset);
                if (!exog_name) prev_ts = zp::py_add(prev_ts, kGetTrainInterval(self));
                py::list step;
                for (py::handle m : models) {
                    py::object value;
                    if (exog_name) {
                        // When there are fewer exogenous rows than steps, the last row is
                        // repeated: 2 rows with a horizon of 4 use rows 0, 1, 1, 1.
                        const py::ssize_t k = i < zp::length(exog_features) ? i : zp::length(exog_features) - 1;
                        value = m.attr("forecast_ahead")(ahead, exog_features[py::int_(k)]);
                    } else {
                        value = m.attr("forecast_at")(prev_ts);
                    }
                    // Forecasts without update answer with a finite value: NaN and infinities become 0.
                    const double d = value.cast<double>();
                    step.append(std::isfinite(d) ? value : py::object(py::int_(0)));
                }
                forecasts.append(step);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            G("logger").attr("warning")(e.value());
            throw;
        }
        return as_result(p, forecasts);
    }
    // Update the working copies with the rows newer than their last update, then forecast.
    py::object copies = self.attr("model_update_predict");
    py::object ts_loc = p.ts_icol_loc;
    py::object tci = p.target_column_indices;
    const py::ssize_t ncols = columns_of(X), nrows = rows_of(X);
    py::list pred_timestamps;
    py::object ts_col = py::int_(-1);
    const bool no_stamps = (is_minus_one(ts_col_loc) && is_minus_one(ts_loc)) ||
                           (!py::isinstance<py::int_>(ts_loc) && zp::length(ts_loc) == 0);
    py::object stamps_column;
    if (no_stamps) {
        // Numbers the rows on from the last update of the copies: after stamp 99, three rows
        // become 100, 101 and 102, so all of them count as newer.
        py::object last = zp::py_add(kGetLastUpdated(self, copies), py::int_(1));
        for (py::ssize_t r = 0; r < nrows; ++r) pred_timestamps.append(zp::py_add(last, py::int_(r)));
    } else {
        const py::ssize_t pred_cols = !is_minus_one(tci) ? zp::length(tci) : ncols - 1;
        ts_col = is_minus_one(ts_col_loc) ? ts_loc : ts_col_loc;
        // The parameter is a list with one position, while the argument of the call is a plain
        // position; both end up as a plain position here.
        if (py::isinstance<py::list>(ts_col)) ts_col = ts_col[py::int_(0)];
        const auto t = ts_col.cast<py::ssize_t>();
        if (t < 0 || t >= ncols)
            zp::raise(PyExc_RuntimeError, "Improper timestamp column (< 0 or > number of features) for input data "
                                          "input time series column (" + text(ts_col) + ").");
        const auto n_targets = self.attr("n_targets_").cast<py::ssize_t>();
        // Fewer series than models is an error. With more, the update loop uses the first
        // n_targets of them.
        if (pred_cols < n_targets)
            zp::raise(PyExc_RuntimeError, "Number of time series provided (" + std::to_string(pred_cols) +
                                              ") to predict does not match with number of time series in trained "
                                              "model (" + std::to_string(n_targets) + ").");
        for (py::handle v : column(X, t)) pred_timestamps.append(v);
    }
    py::list vals;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        // Has to select and order the columns as fit does, because values[j] is fed to the model
        // at position j.
        const bool target = is_minus_one(tci) ? !zp::py_eq(py::int_(c), ts_col) : zp::contains(tci, py::int_(c));
        if (target) vals.append(column(X, c));
    }
    py::object values = vals;
    if (zp::py_truth(p.log_transformed) && zp::length(vals) > 0) {
        zp::f64_array block = zp::as_f64(zp::np().attr("vstack")(vals));
        zp::f64_array logged = zp::new_f64({block.shape(0), block.shape(1)});
        // Unlike in fit, the transform cannot be given up here: the models were trained on the log
        // scale and untransformed values would not fit them.
        if (!log_shift(block, logged)) zp::raise(PyExc_Warning, "'nan' value detected in the input to predict.");
        values = logged;
    }
    if (zp::py_truth(p.debug)) py::print(text(py::type::of(self)) + " fit \n X==" + text(X));
    py::object prev_ts = kGetLastUpdated(self, copies);
    const auto n_targets = self.attr("n_targets_").cast<py::ssize_t>();
    py::list copy_list = copies;
    for (py::ssize_t r = 0; r < nrows; ++r) {
        py::object stamp = pred_timestamps[py::int_(r)];
        // Only strictly newer rows are fed. With a last update at 99, rows stamped 98 and 99 are
        // skipped and 100 is used; a repeated stamp within X is skipped too, since prev_ts moves
        // along with each row fed.
        if (zp::py_lt(prev_ts, stamp)) {
            py::object t = zp::py_int(stamp);
            std::string failure;
            for (py::ssize_t j = 0; j < n_targets; ++j) {
                py::object v = values[py::int_(j)][py::int_(r)];
                try {
                    copy_list[py::int_(j)].attr("update_model")(t, py::float_(v.cast<double>()));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    py::print("Skipping Update model, current Timestamp", stamp, "Current Value ", v);
                    // Every model gets its chance at the row before the error is raised, and the
                    // text of the first failure is the one reported.
                    if (failure.empty()) failure = text(e.value());
                }
            }
            if (!failure.empty())
                zp::raise(PyExc_Exception, "Failed to update the models at time stamp " + text(stamp) + ": " + failure);
            prev_ts = stamp;
        } else {
            py::print("Skipping Update model, current timestamp is older than previous one.");
            py::print("Current Timestamp", stamp, "Previous Timestamp was ", prev_ts);
        }
    }
    // Read again from the copies, because the rows fed above have moved their last update forward.
    prev_ts = kGetLastUpdated(self, copies);
    refuse_far_times(self, copy_list, prev_ts, h);
    for (py::ssize_t i = 0; i < h; ++i) {
        zp::check_interrupt();
        // The start comes from the copies but the spacing from the trained models, so rows fed for
        // this prediction do not change the step width.
        prev_ts = zp::py_add(prev_ts, kGetTrainInterval(self));
        py::list step;
        for (py::handle m : copy_list) step.append(m.attr("forecast_at")(prev_ts));
        forecasts.append(step);
    }
    return as_result(p, forecasts);
}

// Returns one list per time row, or an empty list when there is no exogenous column. Callers test
// the length, not None, for that case.
py::object exogenous_matrix(py::object self, py::object X, py::object fci, py::object ts_col, py::object future) {
    if (zp::length(fci) == 0) return py::list();
    py::object table = zp::np().attr("asarray")(X);
    py::list cols;
    // The training layout is the full table, where the listed positions apply and the time column
    // is left out.
    if (zp::py_eq(future, py::bool_(false))) {
        for (py::handle p : fci)
            if (!zp::py_eq(p, ts_col)) cols.append(column(table, p.cast<py::ssize_t>()));
    } else {
        // The future layout holds the exogenous columns themselves, side by side from position 0,
        // so the training positions do not apply. Columns beyond n_features_ are ignored.
        const py::ssize_t n = columns_of(table);
        py::object n_features = self.attr("n_features_");
        for (py::ssize_t p = 0; p < n; ++p)
            if (zp::py_lt(py::int_(p), n_features)) cols.append(column(table, p));
    }
    if (zp::length(cols) == 0) return py::list();
    // The columns are gathered as rows and then turned: 2 columns of 3 values form a 2 by 3 array
    // and come out as 3 lists of 2.
    return zp::np().attr("array")(cols, py::arg("dtype") = zp::np().attr("float64")).attr("T").attr("tolist")();
}

// ---- state queries --------------------------------------------------------------------

py::object get_last_updated(py::object self, py::object models) {
    py::object result = py::int_(-1);
    // For exogenous models the training stamps answer, as these models are trained without stamps.
    if (in_exogenous(self.attr("model_name"))) {
        py::object stamps = self.attr("_timestamps");
        if (zp::length(stamps) > 0) result = stamps[py::int_(-1)];
        return result;
    }
    // The loop does not stop at the first hit, so the last initialised model decides. Missing and
    // uninitialised models are passed over.
    for (py::handle m : models.is_none() ? self.attr("model") : models)
        if (!m.is_none() && zp::py_truth(m.attr("is_initialized")())) result = m.attr("last_time_updated");
    return result;
}

py::object get_train_interval(py::object self) {
    py::object result = py::int_(-1);
    if (in_exogenous(self.attr("model_name"))) {
        py::object stamps = self.attr("_timestamps");
        if (zp::length(stamps) >= 2) {
            // The distance between the last two stamps, not an average: stamps 0, 10, 30 give 20.
            // A single stamp gives no spacing and leaves -1.
            result = zp::py_sub(py::object(stamps[py::int_(-1)]), py::object(stamps[py::int_(-2)]));
        }
        return result;
    }
    // Reads the trained models, also while a prediction is working on the copies.
    for (py::handle m : self.attr("model"))
        if (!m.is_none() && zp::py_truth(m.attr("is_initialized")())) result = m.attr("average_interval");
    return result;
}

py::object is_prediction_valid(py::object, py::object t, py::object p) {
    py::object error = G("TarvoUtils").attr("adjusted_smape")(t, p);
    // A NaN error compares as false, so such a prediction counts as not valid.
    return py::bool_(zp::py_lt(error, py::int_(90)));
}

py::object set_model_fitted(py::object self) {
    self.attr("is_fitted_") = true;
    return py::none();
}

py::object get_train_size(py::object self) {
    for (py::handle m : self.attr("model"))
        if (!m.is_none() && zp::py_truth(m.attr("is_initialized")()))
            self.attr("_totalsamples") = zp::py_add(m.attr("last_time_updated"), py::int_(1));
    return self.attr("_totalsamples");
}

// ---- persistence ----------------------------------------------------------------------

py::object get_models_copy(py::object self, py::object) {
    py::object model = self.attr("model");
    if (model.is_none() || zp::py_eq(model, py::list())) {
        py::print("No model defined");
        return py::none();
    }
    py::object pickle = G("pickle");
    try {
        py::list dumps, copies;
        // The round trip through pickle makes the copies independent of the trained models. One
        // model that fails makes the whole result None, so a caller never gets a partial list.
        for (py::handle m : model) dumps.append(pickle.attr("dumps")(m));
        for (py::handle d : dumps) copies.append(pickle.attr("loads")(d));
        return std::move(copies);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print("Model Copy failed");
        return py::none();
    }
}

py::object get_state(py::object self) {
    py::list dumps;
    // The empty list is attached before the dictionary is copied. The copy shares the list, so the
    // byte strings appended below also appear in the state.
    self.attr("model_dumps") = dumps;
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
    py::object pickle = G("pickle");
    for (py::handle m : self.attr("model")) dumps.append(pickle.attr("dumps")(m));
    // Set in the copied dictionary, so the attribute of the live object is left alone.
    state["kxts_context"] = py::none();
    return std::move(state);
}

py::object set_state(py::object self, py::dict state) {
    py::dict d = self.attr("__dict__");
    // Written straight into the instance dictionary, without going through attribute setters or
    // the constructor.
    for (auto item : state) d[item.first] = item.second;
    // Defaults for states that lack these entries. They are filled after the state is applied, so
    // a stored value wins.
    if (!d.contains("is_exogenous_pipeline_")) d["is_exogenous_pipeline_"] = false;
    if (!d.contains("feature_column_indices")) d["feature_column_indices"] = py::list();
    if (!d.contains("difference_all_data")) d["difference_all_data"] = true;
    if (!d.contains("diff_eta")) d["diff_eta"] = true;
    if (!d.contains("disable_difference")) d["disable_difference"] = false;
    py::list models;
    py::object pickle = G("pickle");
    // Needs model_dumps in the state. The rebuilt list replaces whatever model entry the state
    // brought along, in the same order, so positions still match the targets.
    for (py::handle b : self.attr("model_dumps")) models.append(pickle.attr("loads")(b));
    self.attr("model") = models;
    return py::none();
}

// ---- parameters and presets -----------------------------------------------------------

py::list bool_pair() {
    py::list l;
    l.append(true);
    l.append(false);
    return l;
}
py::list names(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return l;
}

py::object param_dist(py::object) {
    py::dict d;
    d["algorithm"] = names({"hw", "arima", "arma", "bats", "autoforecaster"});
    d["algorithm_type"] = names({"additive", "multiplicative"});
    for (const char *k : {"use_full_error_history", "force_model", "box_cox_transform", "compute_seasonality"})
        d[k] = bool_pair();
    py::object arange = zp::np().attr("arange");
    // Gives the two values 0.40 and 0.86, as the next step would pass 1.
    d["error_horizon_length"] = arange(0.40, 1, 0.46);
    // Gives 20 values, from 0.01 to 0.96.
    d["samples_per_season"] = arange(0.01, 1, 0.05);
    d["error_history_length"] = arange(0.40, 1, 0.46);
    return std::move(d);
}

py::object param_ranges() {
    py::dict r, idx;
    r["algorithm"] = names({"hw", "arima", "arma", "bats", "autoforecaster"});
    r["algorithm_type"] = names({"additive", "multiplicative"});
    for (const char *k : {"use_full_error_history", "force_model", "box_cox_transform", "compute_seasonality"})
        r[k] = bool_pair();
    // The same ranges as in param_dist, but as (start, stop, step) and not expanded; keep the two
    // functions in step.
    r["error_horizon_length"] = py::make_tuple(0.40, 1.0, 0.46);
    r["samples_per_season"] = py::make_tuple(0.01, 1.0, 0.05);
    r["error_history_length"] = py::make_tuple(0.40, 1.0, 0.46);
    idx["algorithm"] = py::make_tuple(0, 3, 0);
    for (const char *k :
         {"algorithm_type", "use_full_error_history", "force_model", "box_cox_transform", "compute_seasonality"})
        idx[k] = py::make_tuple(0, 1, 0);
    return py::make_tuple(r, idx);
}

py::object estimators(py::object, py::object tci, py::object time_col, py::object ph, py::object lookback) {
    py::object cls = G("TarvoForecaster");
    py::object names_cls = G("kx").attr("Forecasters");
    // Writes the shared settings into the dictionary it is given, so each preset needs a
    // dictionary of its own.
    auto make = [&](py::object algorithm, py::dict extra) {
        extra["algorithm"] = algorithm;
        extra["prediction_horizon"] = ph;
        extra["lookback_win"] = lookback;
        extra["target_column_indices"] = tci;
        extra["ts_icol_loc"] = time_col;
        // Passed as an engine keyword, which construct lets override the log_transformed default
        // of true.
        extra["log_transform"] = false;
        return cls(**extra);
    };
    py::list out;
    py::dict a, b, c, d;
    a["algorithm_type"] = "additive";
    a["min_training_data"] = 0.99;
    b["algorithm_type"] = "multiplicative";
    b["min_training_data"] = 0.99;
    c["use_full_error_history"] = true;
    c["force_model"] = false;
    c["min_training_data"] = -1;
    d["training_sample_size"] = 0.25;
    d["box_cox_transform"] = false;
    out.append(make(names_cls.attr("hw"), a));
    out.append(make(names_cls.attr("hw"), b));
    out.append(make(names_cls.attr("arima"), c));
    out.append(make(names_cls.attr("bats"), d));
    return std::move(out);
}

py::object get_params(py::object self, py::object deep) {
    // Yields the declared parameters; the engine keywords are added below, because a clone made
    // from this result would otherwise lose them.
    py::dict params = zp::super(G("TarvoForecaster"), self).attr("get_params")(py::arg("deep") = deep);
    py::object extra;
    if (zp::has_attr(self, "_engine_kwargs")) {
        extra = self.attr("_engine_kwargs");
    } else {
        // For an object without _engine_kwargs the keywords are recovered from all_args. The two
        // algorithm keys are left out because they are declared parameters, and sizes written by
        // training are included.
        py::dict all_args = self.attr("all_args"), rest;
        for (auto item : all_args) {
            const std::string k = text(item.first);
            if (k != "algorithm" && k != "algorithm_type") rest[item.first] = item.second;
        }
        extra = rest;
    }
    for (auto item : py::dict(extra))
        if (!params.contains(item.first)) params[item.first] = item.second;
    return std::move(params);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The engine forecaster: statistical forecasting models of the engine as an estimator.";
    G.bind(m);
    // These names are registered with the module and the attribute they stand for, and are reached
    // through G or zp::np().
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"check_array", "sklearn.utils.validation", "check_array"},
                         {"check_is_fitted", "sklearn.utils.validation", "check_is_fitted"}});
    m.attr("pickle") = zentra::py::import_module("pickle");
    m.attr("os") = zentra::py::import_module("os");
    m.attr("logging") = zentra::py::import_module("logging");
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;
    // The client must not start the engine at import: it starts at its first use.
    m.attr("os").attr("environ")["MORVA_LAZY_JVM"] = "true";
    zentra::py::import_module("zentra_ts_libs.deps.morva");
    m.attr("zentra_ts_libs") = zentra::py::import_module("zentra_ts_libs");
    zp::import_names(m, "zentra_ts_libs.deps.morva.sklearn_wrappers.utils.engine_forecast_tools", {"TarvoUtils"});
    m.attr("kx") = zentra::py::import_module("zentra_ts_libs.deps.morva.sklearn_wrappers.utils.tarvo");
    py::set exogenous;
    for (const char *name : {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"})
        zp::set_add(exogenous, name);
    // One set shared by in_exogenous and get_exogenous_modelnames, so a caller that changes the
    // returned set changes which algorithms are treated as exogenous.
    m.attr("EXOGENOUS_MODELS") = exogenous;

    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "TarvoForecaster", {base.attr("BaseEstimator")},
                       "Forecaster using the Tarvo library: exposes the engine's forecasters through the estimator's "
                       "methods, one engine model per target column.  Extra keywords are the engine parameters "
                       "(kept in all_args): use_full_error_history, error_horizon_length, force_model, "
                       "min_training_data, p_min, p_max, q_min, q_max (arima); samples_per_season, "
                       "initial_training_seasons, compute_seasonality, error_history_length (hw); "
                       "training_sample_size, box_cox_transform (bats); log_transform (in place of "
                       "log_transformed); sizes below 1 are fractions of the training rows.\n\n"
                       "Season length: Holt-Winters (algorithm 'hw', the default) without samples_per_season "
                       "takes a quarter of the training rows as the season length and, unless "
                       "compute_seasonality=True is given, does not compute the seasonality, so a monthly series "
                       "gets no yearly season (252 monthly rows: a season of 63 rows).  For a seasonal forecast "
                       "give compute_seasonality=True (the season length is found, at most samples_per_season or "
                       "that quarter of the rows) or samples_per_season=12 for monthly data.");
    c.init<ForecasterParams>(construct);
    c.def("get_params", "(self, deep=True)", get_params,
          "The named parameters and the engine keywords given to the constructor.");
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("all_args"); },
          "The engine keywords (all_args itself, with what model building wrote into it).");
    c.def(kIsPredictionValid);
    c.def(kInitHwMultiplicative);
    c.def("name", "(self)", [](py::object) { return py::str("TarvoForecaster"); }, "'TarvoForecaster'.");
    c.def("get_train_size", "(self)", get_train_size,
          "The number of training rows: one after the last update of the last initialised model.");
    c.def(kGetLastUpdated);
    c.def(kGetTrainInterval);
    c.def_static("get_param_dist", "(size=None)", param_dist, "Candidate values of the tunable engine parameters.");
    c.def_static("get_param_ranges", "()", param_ranges,
                 "(value lists and (start, stop, step) ranges, integer triples of the categorical parameters).");
    c.def(
        "set_params", "(self, **params)",
        [](py::object self, py::dict params) {
            // Only all_args is replaced: the declared parameters, _engine_kwargs and any trained
            // models keep their values. The copy keeps later training from writing into the
            // caller's keywords.
            self.attr("all_args") = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
            return self;
        },
        "Replaces all_args by exactly the given engine keywords (\"algorithm\" among them for a later fit).");
    c.def(kGetModel);
    c.def("fit", "(self, X, y=None, _reset_model=False)", fit,
          "Trains one engine model per target column of X; with models already trained (and _reset_model "
          "false) carries them forward over the rows of X.");
    c.def(kPredict);
    c.def(kSliding);
    c.def(kMultiSliding);
    c.def(kExogenousMatrix);
    c.def(kOnHistory);
    c.def_classmethod("get_exogenous_modelnames", "(cls)", [](py::object) { return G("EXOGENOUS_MODELS"); },
                      "The set of exogenous algorithm names (the module's set itself).");
    c.def_classmethod(
        "get_model_id", "(cls, algorithm_name, **params)",
        [](py::object, py::object name, py::dict params) { return zm::model_id(name, params); },
        "The short id (\"st_\" and digits) of an algorithm configuration.");
    c.def("__getstate__", "(self)", get_state,
          "The attributes, with one engine byte string per model in model_dumps and kxts_context None.");
    c.def("__setstate__", "(self, state)", set_state, "Restores the attributes and rebuilds the models from model_dumps.");
    c.def(kSetModelFitted);
    c.def_static("get_estimators",
                 "(log_transform=False, target_column_indices=-1, time_column_index=-1, prediction_horizon=-1, "
                 "lookback_win=1)",
                 estimators, "Four preset forecasters: additive and multiplicative Holt-Winters, ARIMA and BATS.");
    c.def(kGetModelsCopy);
    c.finish();
}
