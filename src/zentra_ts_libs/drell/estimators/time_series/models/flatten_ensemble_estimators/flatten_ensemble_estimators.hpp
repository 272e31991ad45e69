// Shared declarations of the windowed ensemble forecasters: the forecaster's
// parameters, the methods it calls on itself, the module globals and the table and
// step-list helpers every part uses.
//
// Parts: windows.cpp (tables, window settings, step list), fitting.cpp (the step list
// at work, fit), schemes.cpp (value-scale schemes), forecast.cpp (predict, stored
// history, exogenous inputs, column roles), multi_step.cpp (recursive and multi-output
// roads), intervals.cpp (prediction intervals, scores), parameters.cpp (construction,
// get_params / set_params, description), ensemblers.cpp (the three auto-ensemblers).
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"

namespace flatten_ensemble_estimators {

namespace py = pybind11;
namespace zp = zentra::py;

// The module globals, read at call time: the names the module imports
// (`get_max_lookback`, `prepare_regressor`, `Score`, ...) and its own classes, so that
// a replaced module attribute is the one the forecasters use.
extern zp::Globals G;

// The window transformers the forecasters build their steps from.
extern const zp::LazyModule kWindows;

// ------------------------------------------------------------------ parameters

// The constructor parameters of DRELLTimeSeriesEstimator.
struct ForecasterParams {
    py::object steps;
    py::object feature_columns;       // column positions, as given
    py::object target_columns;
    py::object look_ahead_fcolumns;   // a list, or None for forecasters stored before it existed
    zp::Lookback lookback_win;        // rows per window, or one entry per feature column (as given)
    std::int64_t pred_win = 1;
    bool init_time_optimization = false;
    std::optional<std::string> data_transformation_scheme;
    std::optional<std::string> multistep_prediction_strategy;
    std::int64_t multistep_prediction_win = 1;
    bool multivariate_column_encoding = false;
    bool store_lookback_history = false;

    template <class D>
    static void declare(D &d) {
        using P = ForecasterParams;
        d.param("steps", &P::steps, zp::required,
                "(name, step) pairs: the transformers that window the table, then the regressor.")
            .shown_as("list of (str, estimator)");
        d.param("feature_columns", &P::feature_columns, zp::required, "Positions of the feature columns.")
            .shown_as("list of int");
        d.param("target_columns", &P::target_columns, zp::required,
                "Positions of the target columns; forecasts come in this order.")
            .shown_as("list of int");
        d.param("look_ahead_fcolumns", &P::look_ahead_fcolumns, zp::fresh_list({}),
                "Positions of the look-ahead feature columns (columns whose future values are known).")
            .shown_as("list of int or None");
        d.param("lookback_win", &P::lookback_win, 5, "Look-back window: rows per window, or one entry per feature "
                                                      "column.")
            .shown_as("int or list");
        d.param("pred_win", &P::pred_win, 1, "Horizon: rows forecast after each window.");
        d.param("time_column", -1, "Position of the time column, -1 for none.").shown_as("int");
        d.param("init_time_optimization", &P::init_time_optimization, false,
                "Whether the optimisation runs only at the start (fitting keeps the held estimator).");
        d.param("data_transformation_scheme", &P::data_transformation_scheme, nullptr,
                "Transformation of the input and output values ('auto', 'log', 'mean_division', ...).");
        d.param("multistep_prediction_strategy", &P::multistep_prediction_strategy, nullptr,
                "Multi-step prediction strategy: None, 'recursive' or 'multioutput'.");
        d.param("multistep_prediction_win", &P::multistep_prediction_win, 1,
                "Rows forecast by a multi-step prediction.");
        d.param("multivariate_column_encoding", &P::multivariate_column_encoding, false,
                "Whether windows cut one row per target get target-indicator columns.");
        d.param("store_lookback_history", &P::store_lookback_history, false,
                "Whether fitting keeps the last look-back rows, so that predict needs no history.");
        d.var_keyword("kwargs");
    }
};

// The constructor's further work once the parameters are stored (parameters.cpp).
void init_forecaster(zp::Args &a);
// DRELLTimeSeriesEstimator.set_params (parameters.cpp).
py::object set_forecaster_params(py::object self, py::dict params);

// ------------------------------------------------------------------ methods called through the instance
// A subclass (or an instance attribute) that overrides one of these changes every road
// that uses it; without an override the handle runs the C++ function directly.

using SelfMethod = zp::Method<void(py::object)>;                                     // (self)
using XMethod = zp::Method<py::object(py::object, py::object)>;                      // (self, X)
using XYMethod = zp::Method<py::object(py::object, py::object, py::object)>;         // (self, X, y)
using VoidXMethod = zp::Method<void(py::object, py::object)>;                        // (self, X)

// fitting.cpp
extern const XMethod kGetNamedSteps;                 // _get_named_steps(steps)
extern const VoidXMethod kValidateSteps;             // _validate_steps(steps)
extern const SelfMethod kInitTransformerAndEstimator;
extern const VoidXMethod kStoreLookbackHistory;      // _store_lookback_history_X(X)
extern const XYMethod kDataFitTransform;
extern const XYMethod kDataTransform;
extern const XMethod kColumnEncoder;                 // _multi_variate_col_encoder(Xt)
// schemes.cpp
extern const XMethod kInputTransformation;
extern const XMethod kOutputTransformation;
// forecast.cpp
extern const zp::Method<py::object(py::object, py::object, py::object, py::object)> kPredict;
extern const zp::Method<py::object(py::object, py::object, std::int64_t)> kPredictWindows;  // _predict
extern const XMethod kPredictSlidingWindow;
extern const XMethod kAddLookbackHistory;
extern const XYMethod kAddExogenous;
// multi_step.cpp
extern const XMethod kMultiStepSlidingWindow;
extern const XMethod kRecursiveSlidingWindows;       // _use_parallel_version_of_multi_step_sliding_window
extern const XMethod kMultiOutputSlidingWindows;     // _use_multioutput_version_of_multi_step_sliding_window
extern const XMethod kRecursiveMultiStep;            // predit_recursive_multi_step
extern const XMethod kRecursivePredictHelper;
// intervals.cpp
extern const XMethod kPredictProba;
extern const XMethod kRecursiveProbaHelper;
extern const XMethod kTransformerHelper;
// parameters.cpp
extern const zp::Method<py::object(py::object, bool)> kGetParams;

// ------------------------------------------------------------------ the class's parts
// Each adds its methods to the DRELLTimeSeriesEstimator builder, in this order.

void define_fitting(zp::ClassBuilder &c);
void define_schemes(zp::ClassBuilder &c);
void define_forecast(zp::ClassBuilder &c);
void define_multi_step(zp::ClassBuilder &c);
void define_intervals(zp::ClassBuilder &c);
void define_parameters(zp::ClassBuilder &c);
// The three auto-ensemblers, subclasses of the module's DRELLTimeSeriesEstimator.
void define_ensemblers(py::module_ &m);

// ------------------------------------------------------------------ tables (windows.cpp)

inline std::span<double> cells(zp::f64_array &a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }
inline std::span<const double> cells(const zp::f64_array &a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// numpy.asarray(x, dtype=float64).
zp::f64_array as_float64(py::handle x);
// A C-contiguous float64 two-dimensional copy of X (ValueError naming `what` otherwise).
zp::f64_array table_copy(py::handle X, const char *what);
// A float64 copy of any array (numpy.array(x, dtype=float64, copy=True)).
zp::f64_array copy_of(py::handle x);
// Rows [start, stop) of a two-dimensional array, as a new array.
py::object row_slice(py::handle X, std::int64_t start, std::int64_t stop);
// X with `rows` rows of zeros below it (a window's room for its horizon).
py::object with_zero_rows(py::handle X, std::int64_t rows);
// numpy.reshape(y, (-1, width)).
py::object reshape_rows(py::handle y, std::int64_t width);
// An empty table of `cols` columns.
py::object empty_rows(std::int64_t cols);
// numpy.concatenate(parts, axis=0).
py::object concatenate(py::handle parts);
// Whether any cell of X is NaN.
bool holds_nan(py::handle X);
// The first `count` values of a forecast step (one per target column; ValueError when
// the step gave fewer).
std::vector<double> first_values(py::handle forecast, std::size_t count);
// The positions of `columns` in a table of `ncols` columns, as kernel indices.
std::vector<std::size_t> positions(py::handle columns, std::int64_t ncols);

// ------------------------------------------------------------------ window settings (windows.cpp)

// Window length of a prediction: the largest look-back when look-ahead columns are set
// (an empty list counts as set), the look-back setting itself otherwise.
std::int64_t window_length(const ForecasterParams &p);
// The largest look-back of the look-back setting.
std::int64_t largest_lookback(const ForecasterParams &p);
// Whether look-ahead columns are set and not empty.
bool has_look_ahead(const ForecasterParams &p);
inline std::int64_t n_targets(const ForecasterParams &p) { return zp::length(p.target_columns); }

// ------------------------------------------------------------------ step list (windows.cpp)

py::object step_name(py::handle step);
py::object step_component(py::handle step);
// The components of every step but the last / of the last step.
py::list transformer_components(py::handle steps);
py::object last_component(py::handle steps);
// The first of the fitted transformer steps.
py::object first_transformer(py::handle self);
// Whether the step windows one row per target (its rows come in groups of T).
bool is_row_per_target(py::handle step);
bool is_target_transformer(py::handle step);
// Whether the inverse of the first step gives one row per (window, target) that must be
// regrouped into one row per window.
bool regroups(const ForecasterParams &p, py::handle step);
// Regroups blocks of T rows into one row per block (the _transformer_helper method).
py::object regroup(py::handle y_pred, std::int64_t T);

// ------------------------------------------------------------------ schemes and windowing

// X in the scale of the data transformation scheme, the column means of the mean
// schemes computed afresh (schemes.cpp).
py::object transform_for_fitting(py::object self, py::object X);

// The pair (new X, new y) a step list result stands for (fitting.cpp).
std::pair<py::object, py::object> pair_of(py::handle result);

// X through the data transformation scheme, the transformer steps and (when on) the
// target-indicator encoding, as the regressor saw its training rows: (windows, targets).
std::pair<py::object, py::object> windowed(py::object self, const ForecasterParams &p, py::object X, py::object y);

}  // namespace flatten_ensemble_estimators
