// Builders of engine objects: forecasting models, exogenous algorithms, detectors and
// season selectors.  A builder binds its arguments, takes the context afresh, reaches
// its engine class under `packages`, constructs it with its arguments unchanged and in
// a fixed order, and wraps the result.  Nothing is checked, converted or cached here:
// errors of the client and of the engine reach the caller as they are.  The context and
// the wrapper classes are read from this module's namespace at every call, so a caller
// that replaces them (a recording context) sees every call.
#include <array>
#include <string>

#include "zentra/py/module.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/domain/morva/engine_walk.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Bound to the module in the module body, so a lookup such as G("ForecastingModel") finds what the
// module holds at that moment. Every name looked up this way must therefore be set there, either
// as an attribute or through zp::def, as season_selector and _build_hws are.
zp::Globals G;

// Ends with a dot because wrapper_class appends the submodule's name directly.
constexpr const char *kForecastingPkg = "zentra_ts_libs.deps.morva.data_structures.forecasting.";

py::object context() { return G("_get_context")(); }

py::object engine(py::handle ctx, const std::string &path) { return zm::engine_class(ctx, path); }

// ForecastingModel(ctx, algorithm, interpolator=...): the keyword is always given.
py::object wrap_model(py::handle ctx, py::handle algorithm, py::handle interpolator) {
    return G("ForecastingModel")(ctx, algorithm, py::arg("interpolator") = interpolator);
}

// Serves ForecastingAlgorithm and SeasonSelector, whose submodule and class share one name. They
// are imported at the call and are not attributes of this module, so a replacement has to be set
// on their own submodule, unlike the three wrapper classes read through G.
py::object wrapper_class(const char *name) {
    return zentra::py::import_module((std::string(kForecastingPkg) + name).c_str()).attr(name);
}

// `op` is a rich-comparison code of the Python C API such as Py_LE. The comparison goes through
// Python, so `a` need not be an int.
bool compare(py::handle a, long b, int op) { return zp::py_compare(a, py::int_(b), op); }

// kwargs.get(key, fallback)
py::object get(const py::dict &kw, const char *key, py::object fallback) {
    // Only a missing key gives the fallback: a keyword passed explicitly as None comes back as
    // None.
    return kw.contains(key) ? py::reinterpret_borrow<py::object>(kw[key]) : fallback;
}

// ---- forecasting models and algorithms ----------------------------------------------

py::object load(py::object path) {
    py::object ctx = context();
    py::object fm = engine(ctx, "time_series.transforms.forecastors.PythonConnector").attr("readForecastingModel")(path);
    // The algorithm slot is None because the model already exists; it goes in as the third
    // argument instead. This is why load does not use wrap_model, which supplies an algorithm.
    return G("ForecastingModel")(ctx, py::none(), fm);
}

// The interpolator is not an argument of the engine algorithm: it goes to the ForecastingModel
// wrapper. The same holds for arima, arma, auto and hws.
py::object bats(py::object training_sample_size, py::object box_cox_transform, py::object interpolator) {
    py::object ctx = context();
    py::object alg = engine(ctx, "time_series.forecasting.algorithms.BATS.BATSAlgorithm")(training_sample_size,
                                                                                         box_cox_transform);
    return wrap_model(ctx, alg, interpolator);
}

py::object arima(zp::Args &a) {
    py::object ctx = context();
    py::tuple args(9);
    // Arguments are taken by position in the signature given to zp::def: 0 to 8
    // (error_horizon_length to q_max) go to the engine in that order, and 9 is the interpolator.
    // Reordering that signature would silently reorder the engine's arguments.
    for (std::size_t i = 0; i < 9; ++i) args[i] = a[i];
    py::object alg = engine(ctx, "time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm")(*args);
    return wrap_model(ctx, alg, a[9]);
}

py::object arma(py::object min_training_data, py::object p_min, py::object p_max, py::object q_min,
                py::object q_max, py::object interpolator) {
    py::object ctx = context();
    py::object alg = engine(ctx, "time_series.forecasting.algorithms.arima.RegularARMAAlgorithm")(
        min_training_data, p_min, p_max, q_min, q_max);
    return wrap_model(ctx, alg, interpolator);
}

py::object auto_selection(py::object min_training_data, py::object error_history_length, py::object interpolator) {
    py::object ctx = context();
    // The engine takes the two numbers in the opposite order to the Python signature: auto(50, 3)
    // has min_training_data 50 and error_history_length 3, and constructs the algorithm with (3,
    // 50).
    py::object alg = engine(ctx, "time_series.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm")(
        error_history_length, min_training_data);
    return wrap_model(ctx, alg, interpolator);
}

py::object var(py::object history_length) {
    py::object ctx = context();
    py::object op = engine(ctx, "time_series.transforms.forecastors.Forecasters").attr("var");
    // None selects the call without arguments, so it is never passed on as a history length.
    return history_length.is_none() ? op() : op(history_length);
}

py::object exogenous(const char *cls, py::object difference_all_data, py::object disable_difference,
                     py::object diff_eta) {
    py::object ctx = context();
    py::object klass = engine(ctx, std::string("time_series.forecasting.algorithms.arimax.") + cls);
    // The number of arguments selects the engine constructor. With the defaults the call is
    // klass(True, True); with disable_difference=True it is klass(True), and difference_all_data
    // and diff_eta are dropped without notice. The flag is tested by Python truth but passed on as
    // the caller gave it.
    py::object alg = zp::py_truth(disable_difference) ? klass(disable_difference) : klass(difference_all_data, diff_eta);
    return wrapper_class("ForecastingAlgorithm")(ctx, alg);
}

// ---- Holt-Winters --------------------------------------------------------------------

constexpr std::array<const char *, 8> kMetricNames{"mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape"};
// Parallel to kMetricNames: entry i here is the enum member for text i there, so both arrays must
// change together.
constexpr std::array<const char *, 8> kMetricMembers{"MAE", "MAPE", "MAPES", "MASE", "MSE", "NRMSE", "RMSE", "SMAPE"};

// Arguments are read by their names in the zp::def signature, so renaming one there means renaming
// it here. The result is the bare algorithm; hws adds the ForecastingModel wrapper.
py::object build_hws(zp::Args &a) {
    py::object ctx = context();
    py::object builder = engine(ctx, "time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder")();
    // Each setter in a chain is called on what the previous one returned, while the later
    // statements start from `builder` again and discard the results. The code thus relies on the
    // setters changing the builder in place as well as returning an object to chain on.
    builder.attr("setErrorHorizonLength")(a["error_history_length"])
        .attr("setUseFullErrorHistory")(a["use_full_error_history"])
        .attr("setNumHeldOut")(a["num_held_out"]);
    const py::object &selector = a["season_selector"];
    // samples_per_season has two roles. With a selector it is passed as the maximum season length,
    // without one as the season length itself, so exactly one of the two setters is called.
    if (!selector.is_none()) {
        builder.attr("setSeasonSelector")(selector);
        builder.attr("setMaxSamplesPerSeason")(a["samples_per_season"]);
    } else {
        builder.attr("setSamplesPerSeason")(a["samples_per_season"]);
    }
    py::object metric = a["training_error_metric"];
    // Text is translated into the engine's enum member; anything else, such as the engine's own
    // default constant that hws passes, goes to the builder untouched. The match is
    // case-sensitive, so "MAE" is rejected here although hws accepts it by lowering it first.
    if (py::isinstance<py::str>(metric)) {
        const std::string text = metric.cast<std::string>();
        py::object member;
        // The dollar sign is Java's binary name for a nested class: ErrorMetric is declared inside
        // ErrorMetricBuilder.
        py::object enumeration = ctx.attr("java_bridge").attr("jclass")(
            "com.nexo.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric");
        for (std::size_t i = 0; i < kMetricNames.size(); ++i)
            if (text == kMetricNames[i]) member = enumeration.attr(kMetricMembers[i]);
        // A default-constructed py::object is a null handle, not None, so this test is true
        // exactly when no name matched. The exception class is imported only on this path.
        if (!member) {
            py::object error = zp::import_attr("zentra_ts_libs.deps.morva.exceptions", "TSErrorWithMessage");
            zp::raise_instance(error, py::make_tuple("training error metric must be one of mae, mape, mapes, mase, "
                                                     "mse, nrmse, rmse, or smape"));
        }
        metric = member;
    }
    builder.attr("setMultiplicative")(a["is_multiplicative"])
        .attr("setTrainingSeasonCount")(a["initial_training_seasons"])
        .attr("setTrainingSampleCount")(a["initial_training_samples"])
        .attr("setForcedInitialization")(a["force_initialization"])
        .attr("setDamped")(a["is_damp"])
        .attr("setVarianceScaleOptimizationThresholdPercent")(a["variance_scale_optimization"])
        .attr("setTrainingErrorMetric")(metric)
        .attr("setLimitParameterSearch")(a["limit_parameter_search"]);
    return builder.attr("build")();
}

// Goes through the module's own season_selector with its defaults, then unwraps the result,
// because the engine builder takes the bare selector and not the Python wrapper.
py::object default_selector() { return G("season_selector")().attr("_j_season_selector"); }

// Turns the keywords into the positional arguments of _build_hws and wraps the algorithm it
// returns. Both ways of giving the season end in the same six values: error history length, full
// history flag, selector, season length, training seasons and training samples.
py::object hws(py::object interpolator, py::dict kw) {
    py::object ctx = context();
    py::object hw = engine(ctx, "time_series.forecasting.algorithms.HW.HWSAlgorithm");
    // Any value other than exactly "multiplicative", including a misspelt one or one in capitals,
    // gives an additive model without an error.
    const bool multiplicative = get(kw, "algorithm_type", py::str("additive")).equal(py::str("multiplicative"));
    // The fallbacks are C++ arguments, so the engine constants are read from the class even when
    // the caller supplies the keyword.
    py::object damp = get(kw, "damp", hw.attr("DEFAULT_IS_DAMPED"));
    py::object vso = get(kw, "variance_scale_optimization", hw.attr("DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT"));
    py::object metric = get(kw, "training_error_metric", hw.attr("DEFAULT_TRAINING_ERROR_METRIC"));
    if (py::isinstance<py::str>(metric)) metric = metric.attr("lower")();
    py::object limit = get(kw, "limit_parameter_search", hw.attr("DEFAULT_LIMIT_PARAMETER_GRID_SEARCH"));

    py::object error_history, full_history, selector = py::none(), per_season, seasons, samples;
    // Only the presence of both keywords of a pair counts, not their values. When both pairs are
    // complete this one wins and the other is ignored; half a pair is the same as none and can end
    // in the ValueError below.
    if (kw.contains("samples_per_season") && kw.contains("initial_training_seasons")) {
        per_season = kw["samples_per_season"];
        seasons = kw["initial_training_seasons"];
        samples = py::int_(0);
        error_history = get(kw, "error_history_length", py::int_(1));
        full_history = get(kw, "use_full_error_history", py::bool_(true));
        // By default a selector is used only when the season length is not positive.
        // samples_per_season=12 gives a fixed season of 12; 0 gives a selector; 0 with
        // compute_seasonality=False gives a fixed 0. A negative length gets a selector even with
        // compute_seasonality=False, and 12 with compute_seasonality=True gets one with 12 as its
        // maximum.
        const bool non_positive = compare(per_season, 0, Py_LE);
        py::object compute = get(kw, "compute_seasonality", py::bool_(non_positive));
        if (zp::py_truth(compute) || compare(per_season, 0, Py_LT)) selector = default_selector();
    } else if (kw.contains("is_season_length") && kw.contains("number_of_samples")) {
        // This form fixes both error history settings; the error_history_length and
        // use_full_error_history keywords are not read here.
        error_history = py::int_(1);
        full_history = py::bool_(true);
        // number_of_samples=24 with a true is_season_length means a season of 24 and 2 training
        // seasons. With a false one, 24 is the count of training samples, and the season is left
        // to the selector with 0 as its maximum.
        if (zp::py_truth(kw["is_season_length"])) {
            per_season = kw["number_of_samples"];
            seasons = py::int_(2);
            samples = py::int_(0);
        } else {
            selector = default_selector();
            per_season = py::int_(0);
            seasons = py::int_(0);
            samples = kw["number_of_samples"];
        }
    } else {
        zp::raise(PyExc_ValueError,
                  "must have samples_per_seasons/initial_training_seasons or is_season_length/number_of_samples set");
    }
    // The call is positional and must follow the signature of _build_hws. The constants are
    // num_held_out 0, no initialization_version and force_initialization true. Calling through G
    // lets a replaced _build_hws see the settings.
    py::object alg = G("_build_hws")(py::bool_(multiplicative), error_history, full_history, py::int_(0), selector,
                                     per_season, seasons, samples, py::none(), py::bool_(true), damp, vso, metric,
                                     limit);
    return wrap_model(ctx, alg, interpolator);
}

// ---- detectors and season selectors --------------------------------------------------

constexpr const char *kAnomalyPath = "time_series.forecasting.anomaly.";

py::object anomaly_detector(py::object confidence) {
    py::object ctx = context();
    // No engine class is reached here: the wrapper gets the context and the confidence and does
    // the rest itself.
    return G("AnomalyDetector")(ctx, confidence);
}

py::object updatable_anomaly_detector(py::object model, py::object confidence, py::object max_consecutive,
                                      py::object update_anomalies) {
    py::object ctx = context();
    py::object cls = engine(ctx, std::string(kAnomalyPath) + "pointwise.BoundedAnomalyDetector");
    // `model` must be a wrapper that exposes _j_fm; an object without it fails with AttributeError
    // before the detector is constructed.
    py::object det = cls(model.attr("_j_fm"), confidence, max_consecutive, update_anomalies);
    return G("UpdatableAnomalyDetector")(ctx, det);
}

// All seven arguments go to the engine in signature order. The last is the interpolator, which
// belongs to the detector itself here and not to a Python wrapper.
py::object windowed_knn(zp::Args &a) {
    py::object ctx = context();
    py::object cls = engine(ctx, std::string(kAnomalyPath) + "windowed.WindowedKNNAnomalyDetector");
    py::object det = cls(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    return G("UpdatableAnomalyDetector")(ctx, det);
}

py::object windowed_residual(py::object regular_interval, py::object window_size, py::object interpolator,
                             py::object model, py::object anomaly_detector) {
    py::object ctx = context();
    py::object cls = engine(ctx, std::string(kAnomalyPath) + "windowed.WindowedResidualAnomalyDetector");
    py::object j_fm = model.attr("_j_fm");
    py::object j_det = anomaly_detector.attr("_j_anomaly_detector");
    // The model and the detector are unwrapped first, but the interpolator is passed as given, so
    // it has to be an engine object already, like those the interpolators module returns.
    py::object det = cls(regular_interval, window_size, interpolator, j_fm, j_det);
    return G("UpdatableAnomalyDetector")(ctx, det);
}

py::object season_selector(py::object sub_season_percent_delta, py::object max_season_length) {
    py::object ctx = context();
    py::object cls = engine(ctx, "time_series.forecasting.util.RegularFFTSeasonSelector");
    // Only None is replaced. The wrapper returned below must expose _j_season_selector, which
    // default_selector reads.
    py::object sel = cls(sub_season_percent_delta, max_season_length.is_none() ? py::int_(0) : max_season_length);
    return wrapper_class("SeasonSelector")(ctx, sel);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Builders of the engine's forecasting models, exogenous algorithms, anomaly detectors and season "
              "selectors.";
    // Must precede any call of a builder, since they all find the context and their wrappers
    // through G.
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.morva", {"_get_context"});
    m.attr("AnomalyDetector") = zp::import_attr("zentra_ts_libs.deps.morva.data_structures.forecasting.AnomalyDetector",
                                                "AnomalyDetector");
    m.attr("ForecastingModel") = zp::import_attr(
        "zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel", "ForecastingModel");
    m.attr("UpdatableAnomalyDetector") = zp::import_attr(
        "zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector", "UpdatableAnomalyDetector");
    // Offered to callers as a convenience; no builder in this module reads it.
    m.attr("interpolators") = zentra::py::import_module("zentra_ts_libs.deps.morva.functions._forecast_gap_interpolators");

    zp::def(m, "load", "(path)", load,
            "The engine model stored at `path` (the bytes of a model's to_bytes()), wrapped as a ForecastingModel.");
    zp::def(m, "bats", "(training_sample_size, box_cox_transform=False, interpolator=None)", bats,
            "A new BATS model.");
    // The order of the names matters to hws, which calls by position, and their spelling to
    // build_hws, which reads by name.
    zp::def(m, "_build_hws",
            "(is_multiplicative, error_history_length, use_full_error_history, num_held_out, season_selector, "
            "samples_per_season, initial_training_seasons, initial_training_samples, initialization_version, "
            "force_initialization, is_damp, variance_scale_optimization, training_error_metric, "
            "limit_parameter_search)",
            build_hws,
            "The bare engine Holt-Winters algorithm from the engine builder's fourteen settings; a metric given as "
            "text is one of mae, mape, mapes, mase, mse, nrmse, rmse, smape (initialization_version is not used).");
    zp::def(m, "hws", "(interpolator=None, **kwargs)", hws,
            "A new Holt-Winters model.  The season is given either as samples_per_season and "
            "initial_training_seasons (with error_history_length, use_full_error_history and compute_seasonality), "
            "or as is_season_length and number_of_samples; algorithm_type 'multiplicative' gives a multiplicative "
            "model; damp, variance_scale_optimization, training_error_metric and limit_parameter_search default to "
            "the engine's constants.  Other keywords are ignored.");
    zp::def(m, "arima",
            "(error_horizon_length=1, use_full_error_history=True, force_model=False, min_training_data=-1, "
            "p_min=0, p_max=-1, d=-1, q_min=0, q_max=-1, interpolator=None)",
            arima, "A new ARIMA model.");
    zp::def(m, "arma", "(min_training_data=-1, p_min=0, p_max=5, q_min=0, q_max=5, interpolator=None)", arma,
            "A new ARMA model.");
    zp::def(m, "auto", "(min_training_data, error_history_length=1, interpolator=None)", auto_selection,
            "A new dynamic selection among the engine's models.");
    zp::def(m, "anomaly_detector", "(confidence)", anomaly_detector,
            "A pointwise detector: a value outside a trained model's bounds at `confidence` is an anomaly.");
    zp::def(m, "updatable_anomaly_detector", "(model, confidence, max_consecutive=0, update_anomalies=True)",
            updatable_anomaly_detector,
            "A bounded detector over the engine model of `model` (shared, not copied).");
    zp::def(m, "windowed_knn_anomaly_detector",
            "(confidence, k, min_windows, regular_interval, window_size, history_length, interpolator=None)",
            windowed_knn, "A windowed k-nearest-neighbour detector.");
    zp::def(m, "windowed_residual_anomaly_detector",
            "(regular_interval, window_size, interpolator, model, anomaly_detector)", windowed_residual,
            "A windowed detector of the residuals of `model` against its forecasts, scored by the KNN detector "
            "`anomaly_detector` (both engine objects shared, not copied).");
    zp::def(m, "season_selector", "(sub_season_percent_delta=0.0, max_season_length=None)", season_selector,
            "An FFT season selector (a maximum season length of None reaches the engine as 0).");
    zp::def(m, "var", "(history_length=None)", var, "The engine's vector autoregression, unwrapped.");
    // Python name and engine class under the arimax package. All five share one signature and
    // differ only in the class that exogenous constructs.
    const std::array<std::pair<const char *, const char *>, 5> family{{{"arimax", "ARIMAXAlgorithm"},
                                                                       {"arimax_palr", "ARIMAXPALRAlgorithm"},
                                                                       {"arimax_rar", "ARIMAXRARAlgorithm"},
                                                                       {"arimax_rsar", "ARIMAXRSARAlgorithm"},
                                                                       {"arimax_dmlr", "DMLRAlgorithm"}}};
    for (const auto &[name, cls] : family) {
        // A plain copy for the lambda to capture, since capturing a structured binding is not
        // portable before C++20. It points to a string literal, so it stays valid after `family`
        // is gone.
        const char *engine_cls = cls;
        zp::def(m, name, "(difference_all_data=True, disable_difference=False, diff_eta=True)",
                [engine_cls](py::object all, py::object disable, py::object eta) {
                    return exogenous(engine_cls, all, disable, eta);
                },
                std::string("A new exogenous algorithm (") + cls +
                    "), wrapped as a ForecastingAlgorithm; a true disable_difference is its only argument.");
    }
}
