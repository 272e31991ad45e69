// The step list at work and fitting: the transformer steps window the table, the last
// step (the regressor) is fitted on the windows.
#include "flatten_ensemble_estimators.hpp"

#include <algorithm>
#include <cmath>

#include "zentra/domain/flatten_windows.hpp"
#include "zentra/domain/window_params.hpp"
#include "zentra/forecast/layout.hpp"
#include "zentra/forecast/schemes.hpp"

namespace flatten_ensemble_estimators {

namespace zf = zentra::forecast;

std::pair<py::object, py::object> pair_of(py::handle result) { return {result[py::int_(0)], result[py::int_(1)]}; }

std::pair<py::object, py::object> windowed(py::object self, const ForecasterParams &p, py::object X, py::object y) {
    auto [Xt, yt] = pair_of(kDataTransform(self, kInputTransformation(self, std::move(X)), std::move(y)));
    if (p.multivariate_column_encoding) Xt = kColumnEncoder(self, Xt);
    return {Xt, yt};
}

namespace {

// ------------------------------------------------------------------ step list

py::object named_steps(py::object, py::object steps) {
    py::dict out;
    for (py::handle step : steps) out[step_name(step)] = step_component(step);
    return out;
}

void validate_steps(py::object, py::object steps) {
    py::object estimator = last_component(steps);  // IndexError for an empty list
    if (transformer_components(steps).empty()) zp::raise_catalogue("VERERIVEZIRU0043E");
    if (!zp::py_truth(G("check_object_is_estimator")(estimator))) zp::raise_catalogue("VERERIVEZIRU0044E");
}

void init_transformer_and_estimator(py::object self) {
    const auto p = zp::read<ForecasterParams>(self);
    kValidateSteps(self, p.steps);
    self.attr("transformer_steps") = transformer_components(p.steps);
    // An optimisation run at the start only keeps the estimator it was given.
    if (p.init_time_optimization && zp::py_truth(self.attr("is_automate_run"))) return;
    self.attr("estimator") = last_component(p.steps);
}

// A step result: a tuple gives (new X, new y), anything else a new X.
void take_result(py::object r, py::object &Xt, py::object &yt) {
    if (py::isinstance<py::tuple>(r)) {
        std::tie(Xt, yt) = pair_of(r);
    } else {
        Xt = std::move(r);
    }
}

// ------------------------------------------------------------------ the typed road of a Flatten step
// A step that is exactly the second tree's Flatten, with no method replaced on the
// instance, is windowed by the C++ windowing itself on its typed settings
// (zentra/domain/flatten_windows.hpp): the same checks, state and result as its fit and
// transform, without the round trip through its Python methods.  A subclass, a replaced
// method, look-ahead columns and tables or settings the typed road does not serve go
// through the step's own methods (as does a replaced method of the class itself).

void drop(py::handle step, const char *name) {
    if (zp::has_attr(step, name)) py::delattr(step, name);
}

// The settings of an own Flatten step when the typed road serves them and X; `fitted`
// asks for a step whose fit already ran.
std::optional<zp::FlattenSettings> typed_road(py::handle step, py::handle X, bool fitted) {
    if (!zp::is_own_flatten(step)) return std::nullopt;
    if (!zp::py_eq(zp::read_attr(step, "mode"), py::str("forecasting"))) return std::nullopt;
    py::object skip = zp::read_attr(step, "skip_observation");
    if (!PyLong_CheckExact(skip.ptr())) return std::nullopt;
    const auto p = zp::read<zp::LookAheadWindowOf<zp::Lookback>>(step);
    const py::object &la = p.look_ahead_fcol_index;
    if (!la.is_none() && (!PyList_Check(la.ptr()) || (zp::length(la) > 0 && p.pred_win > 0))) return std::nullopt;
    if (fitted && (zp::has_attr(step, "plain_flatten_") || zp::has_attr(step, "look_ahead_flatten_") ||
                   !zp::has_attr(step, "n_features_")))
        return std::nullopt;
    zp::FlattenSettings s{p.feature_columns, p.target_columns, p.lookback_win, p.pred_win, skip.cast<std::int64_t>()};
    if (!zp::typed_road_serves(s, X)) return std::nullopt;
    return s;
}

py::object fit_transform_step(py::handle step, py::object X, py::object y) {
    if (auto s = typed_road(step, X, false)) {
        drop(step, "plain_flatten_");
        py::tuple r = zp::flatten_fit_transform(step, *s, X);
        drop(step, "look_ahead_flatten_");
        return r;
    }
    return zp::has_attr(step, "fit_transform") ? step.attr("fit_transform")(X, y)
                                               : step.attr("fit")(X, y).attr("transform")(X);
}

py::object transform_step(py::handle step, py::object X) {
    if (auto s = typed_road(step, X, true)) return zp::flatten_transform(step, *s, X);
    return step.attr("transform")(X);
}

py::object data_fit_transform(py::object self, py::object X, py::object y) {
    zp::require_fitted(self, "transformer_steps");  // fit sets them before it calls this
    for (py::handle step : self.attr("transformer_steps")) take_result(fit_transform_step(step, X, y), X, y);
    return py::make_tuple(X, y);
}

py::object data_transform(py::object self, py::object X, py::object y) {
    zp::require_fitted(self, "transformer_steps");  // None until fit
    for (py::handle step : self.attr("transformer_steps")) take_result(transform_step(step, X), X, y);
    return py::make_tuple(X, y);
}

// Target-indicator columns for windows cut one row per target.
py::object column_encoder(py::object self, py::object Xt) {
    const std::int64_t T = n_targets(zp::read<ForecasterParams>(self));
    if (T < 2 || !is_row_per_target(first_transformer(self))) return Xt;
    zp::f64_array x = zp::as_f64(Xt);
    zp::require_ndim(x, 2, "the windowed table");
    const auto rows = static_cast<std::size_t>(x.shape(0)), cols = static_cast<std::size_t>(x.shape(1));
    zp::f64_array out = zp::new_f64({x.shape(0), static_cast<py::ssize_t>(cols + T)});
    zf::append_indicator_block(cells(x), rows, cols, static_cast<std::size_t>(T), cells(out));
    return out;
}

// ------------------------------------------------------------------ fitting

void store_lookback_history(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    if (!p.store_lookback_history) zp::raise_catalogue("VERERIVEZIRU0045E");
    const std::int64_t m = largest_lookback(p);
    if (m <= 0) {
        self.attr("lookback_data_X") = py::none();
        return;
    }
    py::object table = zp::lib::numpy().attr("asarray")(X);
    const std::int64_t n = zp::length(table);
    py::object stored = row_slice(table, std::max<std::int64_t>(n - m, 0), n);
    self.attr("lookback_data_X") = stored;
    if (!has_look_ahead(p)) return;
    // The look-ahead columns' means over the stored rows stand in for future values
    // that predict is not given.
    zp::f64_array t = table_copy(stored, "the stored look-back rows");
    const std::vector<std::size_t> la = positions(p.look_ahead_fcolumns, t.shape(1));
    std::vector<double> means(la.size());
    zf::column_nanmeans(cells(t), static_cast<std::size_t>(t.shape(1)), la, means);
    const std::int64_t pw = std::max<std::int64_t>(p.pred_win, 0);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(pw), static_cast<py::ssize_t>(la.size())});
    for (std::int64_t r = 0; r < pw; ++r) std::copy(means.begin(), means.end(), out.mutable_data() + r * la.size());
    self.attr("look_ahead_mean") = out;
}

// A deep-learning regressor is told the width of the windows it is fitted on.
void set_input_dimension(py::handle estimator, py::handle Xt) {
    if (!zp::has_callable_attr(estimator, "set_params")) return;
    if (!zp::contains(estimator.attr("get_params")(), py::str("input_dimension"))) return;
    if (!zp::py_truth(G("check_model_type_is_dl")(estimator))) return;
    py::object current = estimator.attr("get_params")()["input_dimension"];
    py::object ncols = zp::lib::numpy().attr("shape")(Xt)[py::int_(1)];
    py::tuple dim = zp::length(current) > 1 ? py::make_tuple(ncols, current[py::int_(1)]) : py::make_tuple(ncols);
    estimator.attr("set_params")(py::arg("input_dimension") = dim);
}

py::object fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<ForecasterParams>(self);
    if (p.store_lookback_history) kStoreLookbackHistory(self, X);
    X = transform_for_fitting(self, X);
    kInitTransformerAndEstimator(self);
    auto [Xt, yt] = pair_of(kDataFitTransform(self, X, y));
    if (p.multivariate_column_encoding) Xt = kColumnEncoder(self, Xt);
    if (self.attr("cv").is_none()) {
        const auto n = static_cast<std::int64_t>(0.3 * static_cast<double>(zp::length(Xt)));
        self.attr("cv") = G("TimeSeriesTrainTestSplit")(py::arg("n_test_size") = n);
    }
    py::object estimator = self.attr("estimator");
    set_input_dimension(estimator, Xt);
    // A single output goes to the regressor as a vector, as scikit-learn regressors expect.
    if (zp::is_instance(yt, zp::lib::numpy().attr("ndarray"))) {
        py::array targets = yt;
        if (targets.ndim() == 2 && targets.shape(1) == 1) yt = zp::lib::numpy().attr("ravel")(yt);
    }
    estimator.attr("fit")(Xt, yt);
    self.attr("is_automate_run") = true;
    return self;
}

}  // namespace

const XMethod kGetNamedSteps{"_get_named_steps", "(self, steps)", named_steps};
const VoidXMethod kValidateSteps{"_validate_steps", "(self, steps)", validate_steps};
const SelfMethod kInitTransformerAndEstimator{"_init_transformer_and_estimator", "(self)",
                                              init_transformer_and_estimator};
const VoidXMethod kStoreLookbackHistory{"_store_lookback_history_X", "(self, X)", store_lookback_history};
const XYMethod kDataFitTransform{"_data_fit_transform", "(self, X, y=None)", data_fit_transform};
const XYMethod kDataTransform{"_data_transform", "(self, X, y=None)", data_transform};
const XMethod kColumnEncoder{"_multi_variate_col_encoder", "(self, Xt)", column_encoder};

void define_fitting(zp::ClassBuilder &c) {
    c.def(kGetNamedSteps);
    c.def(kValidateSteps);
    c.def(kInitTransformerAndEstimator);
    c.def("fit", "(self, X, y=None)", fit,
          "Stores the look-back history (when asked for), applies the data transformation scheme, windows the "
          "table with the transformer steps and fits the estimator on the windows. Returns the forecaster.");
    c.def(kStoreLookbackHistory);
    c.def(kDataFitTransform);
    c.def(kDataTransform);
    c.def(kColumnEncoder);
    c.def("_display_transformations", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) {
              return kDataFitTransform(self, transform_for_fitting(self, X), y);
          },
          "The pair (windowed rows, windowed targets) the regressor is trained on.");
}

}  // namespace flatten_ensemble_estimators
