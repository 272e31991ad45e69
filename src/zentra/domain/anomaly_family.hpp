// What the anomaly pipeline families (the window, reconstruction, relationship and
// prediction-residual detectors of deps.drell.time_series.pipeline) share: the small value
// helpers of their methods and the dispatch of `predict` by prediction type.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/convert.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py::family {

namespace py = pybind11;

// The text of a str, "" for any other value.
std::string text_or_empty(py::handle v);
// The value is a str that contains `part`.
bool contains_text(py::handle v, const char *part);
// The slices [start:] and [:stop].
py::object rows_from(py::ssize_t start);
py::object rows_to(py::ssize_t stop);
// a.ndim, and float(v).
int ndim_of(py::handle a);
double number(py::handle v);
// v has an `ndim` above 1.
bool more_than_one_dim(py::handle v);
// copy.deepcopy(v), and a.reshape(-1).
py::object deep_copy(py::handle v);
py::object flat(py::object a);
// The estimator of the last (name, estimator) pair of self.steps.
py::object final_step(py::object self);
// Scores strictly above `threshold` become -1 and every other entry 1, in place; returns s.
py::object label_in_place(py::object s, py::object threshold);
// Stores the scoring method and threshold (the families' `set_anomaly_scoring_params`).
py::object set_scoring(py::object self, py::object scoring_method, py::object scoring_threshold);

// ---- the parameters every family declares ----------------------------------------------

// What a family says of its parameters: the defaults that differ, and every parameter's doc
// (the families push the column settings into their steps in different ways).
struct FamilySettings {
    bool time_column_before_pred_win;  // signature order of time_column and pred_win
    bool forecaster_stores_columns;    // the forecaster base stores steps .. store_lookback_history
    int pred_win;
    bool store_lookback_history;
    const char *distance_metric;  // its default, or null for None
    const char *scoring_method;
    const char *steps_doc, *feature_columns_doc, *target_columns_doc, *lookback_win_doc, *pred_win_doc,
        *time_column_doc, *store_lookback_history_doc, *distance_metric_doc, *observation_window_doc,
        *scoring_method_doc, *scoring_threshold_doc, *scoring_noise_adjustment_doc, *reverse_windowing_doc;
};

// The shared parameters.  Every one goes to the steps, the score functions or a truth test
// as given (a flag is read by its truth, as the steps read it), so each is kept as the
// object it is.  (A family whose forecaster base stores the first parameters reads those
// from the instance itself: they are not part of its typed view.)
struct FamilyParams {
    py::object feature_columns, target_columns, lookback_win, pred_win, time_column, store_lookback_history,
        distance_metric, observation_window, scoring_method, scoring_threshold, scoring_noise_adjustment,
        reverse_windowing;

    // steps, then keyword-only: feature_columns, target_columns, lookback_win, pred_win and
    // time_column (in the family's order), store_lookback_history, distance_metric,
    // observation_window, scoring_method, scoring_threshold, scoring_noise_adjustment,
    // reverse_windowing.
    template <class D>
    static void declare_family(D &d, const FamilySettings &s) {
        using P = FamilyParams;
        const bool own = !s.forecaster_stores_columns;
        auto stored = [own](auto &entry) {
            if (!own) entry.not_stored();
        };
        stored(d.param("steps", required, s.steps_doc));
        d.keyword_only();
        stored(d.param("feature_columns", &P::feature_columns, nullptr, s.feature_columns_doc));
        stored(d.param("target_columns", &P::target_columns, nullptr, s.target_columns_doc));
        stored(d.param("lookback_win", &P::lookback_win, nullptr, s.lookback_win_doc));
        auto pred_win = [&] { stored(d.param("pred_win", &P::pred_win, s.pred_win, s.pred_win_doc)); };
        auto time_column = [&] { stored(d.param("time_column", &P::time_column, nullptr, s.time_column_doc)); };
        if (s.time_column_before_pred_win) {
            time_column();
            pred_win();
        } else {
            pred_win();
            time_column();
        }
        stored(d.param("store_lookback_history", &P::store_lookback_history, s.store_lookback_history,
                       s.store_lookback_history_doc));
        if (s.distance_metric)
            d.param("distance_metric", &P::distance_metric, s.distance_metric, s.distance_metric_doc);
        else
            d.param("distance_metric", &P::distance_metric, nullptr, s.distance_metric_doc);
        d.param("observation_window", &P::observation_window, 10, s.observation_window_doc);
        d.param("scoring_method", &P::scoring_method, s.scoring_method, s.scoring_method_doc);
        d.param("scoring_threshold", &P::scoring_threshold, 10, s.scoring_threshold_doc);
        d.param("scoring_noise_adjustment", &P::scoring_noise_adjustment, nullptr, s.scoring_noise_adjustment_doc);
        d.param("reverse_windowing", &P::reverse_windowing, false, s.reverse_windowing_doc);
    }
};

// ---- predict -------------------------------------------------------------------------------

// The prediction methods a family routes `predict` to.
using PredictionMethod = Method<py::object(py::object, py::object, py::object)>;
struct PredictionRoutes {
    const PredictionMethod *label;  // a label method ("..._label"), or null when the family has none
    const PredictionMethod &recent;
    const PredictionMethod &sliding;
    const PredictionMethod &batch;  // "batch" and "training"
};

// `predict(self, X, prediction_type)`: a scoring method that names a label method goes to
// `label` (whatever the prediction type); otherwise "recent", "sliding", "batch" or
// "training" to its method, and any other value raises "Unsupported prediction type".
py::object route_prediction(const PredictionRoutes &routes, py::object self, py::object X,
                            py::object prediction_type);

}  // namespace zentra::py::family
