// Prediction intervals from the ensemble regressor (one window, or step by step along a
// recursive forecast) and the score of the regressor on the windows of a table.
#include "flatten_ensemble_estimators.hpp"

#include <algorithm>

#include "zentra/forecast/layout.hpp"

namespace flatten_ensemble_estimators {

namespace {

// Lower and upper bounds for every window of X, stacked on the last axis, in the scale
// of the data.
py::object interval_bounds(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    py::object Xt = windowed(self, p, X, py::none()).first;
    try {
        py::object numpy = zp::lib::numpy();
        py::object bounds = numpy.attr("transpose")(self.attr("estimator").attr("predict_proba")(Xt));
        py::object lower = bounds[py::int_(0)], upper = bounds[py::int_(1)];
        const std::int64_t T = n_targets(p);
        py::object first = first_transformer(self);
        if (p.pred_win > 1) {
            if (is_target_transformer(first)) {
                lower = first.attr("inverse_transform")(lower);
                upper = first.attr("inverse_transform")(upper);
                if (regroups(p, first)) {
                    lower = kTransformerHelper(self, lower);
                    upper = kTransformerHelper(self, upper);
                }
            }
        } else {
            if (T == 1 && py::array(numpy.attr("asarray")(lower)).ndim() == 1) {
                lower = reshape_rows(lower, 1);
                upper = reshape_rows(upper, 1);
            }
            if (is_target_transformer(first)) {
                lower = reshape_rows(first.attr("inverse_transform")(lower), T);
                upper = reshape_rows(first.attr("inverse_transform")(upper), T);
            }
        }
        lower = kOutputTransformation(self, lower);
        upper = kOutputTransformation(self, upper);
        return numpy.attr("transpose")(numpy.attr("stack")(py::make_tuple(lower, upper)));
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        // The catalogue text says what failed; the error that caused it stays attached.
        zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0052E", py::tuple());
    }
}

py::object predict_proba(py::object self, py::object X) {
    // the estimator is the final step's, taken by fit
    if (!G.is_instance(zp::fitted_attr(self, "estimator"), "EnsembleRegressor"))
        zp::raise_catalogue("VERERIVEZIRU0053E");
    const auto p = zp::read<ForecasterParams>(self);
    const std::int64_t H = p.pred_win;
    const std::int64_t M = p.multistep_prediction_win;
    if (H > 0) {
        std::int64_t room;  // rows after the last window
        if (p.multistep_prediction_strategy == "recursive") {
            if (!zp::has_attr(self, "recursive_cnt")) {
                // The steps of the recursion count down on the forecaster while it runs.
                zp::AttrScope count(self, "recursive_cnt", py::int_(M));
                return kRecursiveProbaHelper(self, X);
            }
            self.attr("recursive_cnt") = py::object(self.attr("recursive_cnt")) - py::int_(1);
            room = H;
        } else {
            // One window of the fitted horizon needs that many rows after it.
            room = M == 1 ? H : M;
        }
        X = with_zero_rows(X, room);
    }
    return interval_bounds(self, X);
}

py::object recursive_proba_helper(py::object self, py::object X) {
    namespace zf = zentra::forecast;
    const auto p = zp::read<ForecasterParams>(self);
    const std::int64_t L = window_length(p);
    py::object predictions = reshape_rows(kPredict(self, X, py::none(), py::none()), n_targets(p));
    const std::int64_t M = p.multistep_prediction_win;
    zp::f64_array table = table_copy(X, "the prediction table");
    const std::int64_t rows = table.shape(0), m = table.shape(1);
    // The interval is computed for the forecast from the last window of X, as predict does.
    table = table_copy(row_slice(table, std::max<std::int64_t>(rows - L, 0), rows), "the prediction table");
    const std::vector<std::size_t> targets = positions(p.target_columns, m);
    py::object result = zp::lib::numpy().attr("empty")(py::make_tuple(0, 1, 2));
    for (std::int64_t step = 0; step < M; ++step) {
        if (step == 0) {
            result = kPredictProba(self, copy_of(table));
            continue;
        }
        if (!zp::py_gt(self.attr("recursive_cnt"), py::int_(0))) continue;
        const std::vector<double> previous = first_values(predictions[py::int_(step - 1)], targets.size());
        zf::shift_in_forecast(cells(table), static_cast<std::size_t>(m), targets, previous, {}, {});
        result = concatenate(py::make_tuple(result, kPredictProba(self, copy_of(table))));
    }
    return result;
}

py::object score(py::object self, py::object X, py::object y, py::object sample_weight) {
    auto [Xt, yt] = windowed(self, zp::read<ForecasterParams>(self), X, y);
    // Both sides stay on the scale the regressor was trained on.
    py::object scoring = self.attr("scoring");
    py::object estimator = self.attr("estimator");
    if (sample_weight.is_none()) return scoring(estimator, Xt, yt);
    return scoring(estimator, Xt, yt, py::arg("sample_weight") = sample_weight);
}

}  // namespace

const XMethod kPredictProba{
    "predict_proba", "(self, X)", predict_proba,
    "Lower and upper prediction bounds from the ensemble regressor, stacked on the last axis (0 the lower, 1 the "
    "upper bound): the 2.5th and 97.5th percentiles (at the regressor's `prediction_percentile`, 95 by default) of "
    "the predictions of the bagged members (`n_leaders_for_ensemble` x `n_estimators_for_pred_interval`). They are "
    "the spread of the ensemble, how far its members disagree, not a calibrated interval of new values, and promise "
    "no share of new values within them. Fewer than 39 members are too few to bound those percentiles (a "
    "UserWarning says so; one member gives a zero-width interval); a fit whose `total_execution_time` left members "
    "out keeps fewer, and a fit with `total_execution_time=None` fits them all."};
const XMethod kRecursiveProbaHelper{"_recursive_predict_proba_helper", "(self, X)", recursive_proba_helper};
const XMethod kTransformerHelper{"_transformer_helper", "(self, y_pred)", [](py::object self, py::object y) {
                                     return regroup(y, n_targets(zp::read<ForecasterParams>(self)));
                                 }};

void define_intervals(zp::ClassBuilder &c) {
    c.def(kPredictProba);
    c.def(kRecursiveProbaHelper);
    c.def(kTransformerHelper);
    c.def("score", "(self, X, y=None, sample_weight=None)", score,
          "The scorer's value (by default minus the mean absolute error) of the regressor on the windows of X.");
    c.def("set_scoring", "(self, scoring)", [](py::object self, py::object scoring) {
        self.attr("scoring") = scoring;
        return self;
    });
    c.def("set_cross_validation", "(self, cv)", [](py::object self, py::object cv) {
        self.attr("cv") = cv;
        return self;
    });
}

}  // namespace flatten_ensemble_estimators
