/*
 * Binds the error metrics, the season selector, the Holt-Winters classes and the engine
 * forecasting model, and holds bind_engine, which runs the binding functions of the other areas
 * too. From Python, a Holt-Winters algorithm is made through its builder: the setters collect the
 * settings, build() returns a new algorithm, and settings() gives its configuration back as a
 * dict. Order matters, because pybind11 needs a base registered before the classes derived from
 * it, and the default metric is looked up in the enumeration bound earlier. The engine classes are
 * held by shared_ptr, so Python and engine objects can own the same instance.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/config_fields.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;
using Builder = eng::HWSAlgorithmBuilder;

// An empty type that gives the enumeration a class to be nested in on the Python side. No
// constructor is bound for it, so it acts as a namespace.
struct ErrorMetricBuilder {};

// Adds required_count to the configuration's fields. It is computed by the configuration, so it
// appears in the dict without being a field of its own.
py::dict hw_settings(const eng::HWConfig &c) {
    py::dict d = settings_dict(c);
    d["required_count"] = c.required_count();
    return d;
}

}  // namespace

void bind_forecasting(py::module_ &m) {
    // ---- error metrics
    py::class_<ErrorMetricBuilder> emb(m, "ErrorMetricBuilder", "Holder of the error-metric enumeration.");
    // Without export_values, the members are reached through the enumeration, as in
    // ErrorMetricBuilder.ErrorMetric.MAE, and not directly on the holder.
    py::enum_<eng::ErrorMetric>(emb, "ErrorMetric", "Metrics that score candidate parameter sets.")
        .value("MAE", eng::ErrorMetric::MAE)
        .value("MAPE", eng::ErrorMetric::MAPE)
        .value("MAPES", eng::ErrorMetric::MAPES)
        .value("MASE", eng::ErrorMetric::MASE)
        .value("MSE", eng::ErrorMetric::MSE)
        .value("NRMSE", eng::ErrorMetric::NRMSE)
        .value("RMSE", eng::ErrorMetric::RMSE)
        .value("SMAPE", eng::ErrorMetric::SMAPE);
    register_engine_path("time_series.forecasting.errors.ErrorMetricBuilder", emb);

    // ---- season selector
    py::class_<eng::FFTSeasonSelector, std::shared_ptr<eng::FFTSeasonSelector>> sel(
        m, "RegularFFTSeasonSelector", "Season lengths of a regular series from its periodogram.");
    // Leaving out max_season_length is the same as passing 0 for it.
    sel.def(py::init([](py::handle delta) {
                return std::make_shared<eng::FFTSeasonSelector>(to_real(delta, "sub_season_percent_delta"), 0);
            }),
            py::arg("sub_season_percent_delta"))
        .def(py::init([](py::handle delta, py::handle max_len) {
                 return std::make_shared<eng::FFTSeasonSelector>(to_real(delta, "sub_season_percent_delta"),
                                                                 to_int64(max_len, "max_season_length"));
             }),
             py::arg("sub_season_percent_delta"), py::arg("max_season_length"))
        .def_property_readonly("sub_season_percent_delta", &eng::FFTSeasonSelector::sub_season_percent_delta)
        .def_property_readonly("max_season_length", &eng::FFTSeasonSelector::max_season_length);
    def_engine_state(sel);
    register_engine_path("time_series.forecasting.util.RegularFFTSeasonSelector", sel);

    // ---- algorithms
    py::class_<eng::ForecastAlgorithm, std::shared_ptr<eng::ForecastAlgorithm>>(
        m, "ForecastAlgorithm", "An engine forecasting algorithm (the configuration of a model).");
    // No constructor is bound, so Python code gets a new instance from
    // HWSAlgorithmBuilder.build().
    py::class_<eng::HWSAlgorithm, eng::ForecastAlgorithm, std::shared_ptr<eng::HWSAlgorithm>> hw(
        m, "HWSAlgorithm", "Holt-Winters seasonal exponential smoothing.");
    hw.def("settings", [](const eng::HWSAlgorithm &a) { return hw_settings(a.config()); },
           "The algorithm's settings, for inspection.");
    def_engine_state(hw);
    hw.attr("DEFAULT_IS_DAMPED") = eng::HWConfig::kDefaultIsDamped;
    hw.attr("DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT") =
        eng::HWConfig::kDefaultVarianceScaleThresholdPercent;
    // Finds the Python enum member by the engine's name for the metric. That name must be one of
    // the strings given to .value() above, or the lookup raises an AttributeError while the module
    // is being loaded.
    hw.attr("DEFAULT_TRAINING_ERROR_METRIC") =
        emb.attr("ErrorMetric").attr(std::string(eng::error_metric_name(eng::HWConfig::kDefaultTrainingErrorMetric)).c_str());
    hw.attr("DEFAULT_LIMIT_PARAMETER_GRID_SEARCH") = eng::HWConfig::kDefaultLimitParameterGridSearch;
    hw.attr("DEFAULT_TRAINING_SAMPLE_COUNT") = eng::HWConfig::kDefaultTrainingSampleCount;
    register_engine_path("time_series.forecasting.algorithms.HW.HWSAlgorithm", hw);

    py::class_<Builder, std::shared_ptr<Builder>> b(m, "HWSAlgorithmBuilder",
                                                    "Collects the settings of a Holt-Winters algorithm.");
    b.def(py::init<>());
    def_field_setters<Builder>(b);
    b.def("build", &Builder::build, "A new Holt-Winters algorithm with the settings so far.");
    register_engine_path("time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder", b);

    // ---- the engine forecasting model
    py::class_<eng::ForecastingModel, std::shared_ptr<eng::ForecastingModel>> fm(
        m, "OnlineForecastingModel", "An engine forecasting model, fed point by point.");
    fm.def("is_initialized", &eng::ForecastingModel::is_initialized)
        .def_property_readonly("last_time_updated", &eng::ForecastingModel::last_time_updated)
        .def_property_readonly("average_interval", &eng::ForecastingModel::average_interval)
        .def("describe", [](const eng::ForecastingModel &f) { return description_dict(f.describe()); },
             "The model's parameters and states, for inspection.");
    // bind_interpolators later deletes the pickling functions defined by this call and puts its
    // own in their place. The deletion fails if they do not exist, so this call has to stay.
    def_engine_state(fm);
    register_engine_path("time_series.forecasting.ForecastingModel", fm);
}

// The calls depend on their order. bind_forecasting must come before bind_dynamic_selection, which
// derives a class from ForecastAlgorithm, and before bind_interpolators, which fetches
// OnlineForecastingModel from the module and changes it.
void bind_engine(py::module_ &m) {
    bind_package_tree(m);
    bind_forecasting(m);
    bind_arima(m);
    bind_exogenous(m);
    bind_bats(m);
    bind_dynamic_selection(m);
    bind_series(m);
    bind_var(m);
    bind_interpolators(m);
    bind_detection(m);
    bind_ml(m);
}

}  // namespace zentra::py::morva
