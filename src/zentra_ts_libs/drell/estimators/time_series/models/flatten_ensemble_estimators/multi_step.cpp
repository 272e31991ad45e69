// Multi-step roads: several steps ahead at every window position (recursively over a
// joblib worker pool, or with a multi-output model), and the recursive forecast that
// feeds each one-step forecast back into the window.
#include "flatten_ensemble_estimators.hpp"

#include <algorithm>
#include <cmath>

#include "zentra/forecast/layout.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/py/workers.hpp"

namespace flatten_ensemble_estimators {

namespace zf = zentra::forecast;

namespace {

// Set while a recursive sliding run is under way: each forecast of the recursion then
// yields one step.
constexpr const char *kSlidingFlag = "is_recursive_multi_step_sliding";

py::object multi_step_sliding_window(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    if (!(window_length(p) > 0)) zp::raise_catalogue("VERERIVEZIRU0051E");
    if (p.multistep_prediction_strategy == "recursive") {
        self.attr(kSlidingFlag) = true;
        py::object result;
        try {
            result = reshape_rows(kRecursiveSlidingWindows(self, X), n_targets(p));
        } catch (...) {
            self.attr(kSlidingFlag) = false;
            throw;
        }
        self.attr(kSlidingFlag) = false;
        return result;
    }
    if (p.multistep_prediction_strategy == "multioutput") return kMultiOutputSlidingWindows(self, X);
    zp::raise_catalogue("VERERIVEZIRU0051E");
}

// The recursive forecast of every window of X, computed in a joblib process pool (the
// forecaster itself goes to the workers), one row of forecasts per window.
py::object recursive_sliding_windows(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    const std::int64_t L = window_length(p);
    const std::int64_t H = p.multistep_prediction_win;
    py::object table = zp::lib::numpy().attr("asarray")(X);
    const std::int64_t n = zp::length(table);
    py::list windows;
    for (std::int64_t i = L; i <= n - H; ++i) windows.append(row_slice(table, i - L, i));
    // One worker fewer than the processors, but at least one, no more than windows and no
    // more than the processors this process may use.
    const std::int64_t workers = zp::capped_worker_count(std::max<std::int64_t>(
        1, std::min<std::int64_t>(zp::processor_count() - 1, static_cast<std::int64_t>(windows.size()))));
    py::object joblib = zp::lib::joblib();
    py::object task = joblib.attr("delayed")(kRecursiveMultiStep.bound(self));
    py::list tasks;
    for (py::handle w : windows) tasks.append(task(w));
    zp::PackagePools pools;
    py::list results = joblib.attr("Parallel")(py::arg("n_jobs") = workers)(tasks);
    std::vector<zp::f64_array> flat;
    std::size_t width = 0;
    for (py::handle r : results) {
        flat.emplace_back(zp::lib::numpy().attr("ravel")(as_float64(r)));
        width = std::max<std::size_t>(width, static_cast<std::size_t>(flat.back().size()));
    }
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(flat.size()), static_cast<py::ssize_t>(width)});
    double *o = out.mutable_data();
    for (std::size_t k = 0; k < flat.size(); ++k) {
        std::fill(o + k * width, o + (k + 1) * width, std::nan(""));
        std::copy(flat[k].data(), flat[k].data() + flat[k].size(), o + k * width);
    }
    return out;
}

// A multi-output model forecasts the whole horizon of every window at once.
py::object multi_output_sliding_windows(py::object self, py::object X) {
    return reshape_rows(kPredictWindows(self, X, -1), n_targets(zp::read<ForecasterParams>(self)));
}

py::object recursive_multi_step(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    const std::int64_t L = window_length(p);
    const std::int64_t n = zp::length(X);
    if (n != L) zp::raise_catalogue("VERERIVEZIRU0048E", py::str(py::int_(L)), py::str(py::int_(n)));
    if (p.pred_win != 1) zp::raise_catalogue("VERERIVEZIRU0049E");
    const std::int64_t H = p.multistep_prediction_win;
    if (H == 1) return kPredict(self, X, py::none(), py::none());
    if (!zp::py_eq(py::list(p.feature_columns), py::list(p.target_columns))) zp::raise_catalogue("VERERIVEZIRU0050E");
    if (H < 1) return empty_rows(n_targets(p));
    zp::AttrScope one_step(self, kSlidingFlag, py::bool_(true));
    zp::f64_array work = table_copy(X, "the window");
    const std::vector<std::size_t> targets = positions(p.target_columns, work.shape(1));
    py::list stack;
    for (std::int64_t s = 0; s < H; ++s) {
        py::object forecast = kPredict(self, copy_of(work), py::none(), py::none());
        stack.append(forecast);
        const std::vector<double> values = first_values(forecast, targets.size());
        zf::shift_in_forecast(cells(work), static_cast<std::size_t>(work.shape(1)), targets, values, {}, {});
    }
    return concatenate(stack);
}

py::object recursive_predict_helper(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    const std::int64_t L = largest_lookback(p);
    const std::int64_t T = n_targets(p);
    auto flag = zp::try_getattr(self, kSlidingFlag);
    if (flag && zp::py_eq(*flag, py::bool_(true))) {
        py::object S = kPredictSlidingWindow(self, X);
        return row_slice(S, std::max<std::int64_t>(L, 0), zp::length(S));
    }
    const std::int64_t H = p.multistep_prediction_win;
    if (H < 1 || L < 1) return empty_rows(T);
    zp::f64_array table = table_copy(X, "the prediction table");
    const std::int64_t rows = table.shape(0), m = table.shape(1);
    if (rows < L) zp::raise_catalogue("VERERIVEZIRU0047E", py::str(py::int_(L)), py::str(py::int_(rows)));
    const std::vector<std::size_t> targets = positions(p.target_columns, m);
    std::vector<std::size_t> la;
    if (has_look_ahead(p)) la = positions(p.look_ahead_fcolumns, m);
    const std::int64_t ahead = rows - L;
    py::list stack;
    for (std::int64_t s = 0; s < H; ++s) {
        py::object S = kPredictSlidingWindow(self, copy_of(table));
        py::object forecast = row_slice(S, L, zp::length(S));
        stack.append(forecast);
        const std::vector<double> values = first_values(forecast, targets.size());
        double *t = table.mutable_data();
        // The row fed back repeats the newest look-back row (exogenous columns keep their
        // last value), takes the known future values of the look-ahead columns from the
        // first look-ahead row, and the forecast in the target columns.
        std::vector<double> known;
        for (std::size_t c : la) known.push_back(ahead > 0 ? t[L * m + c] : t[(L - 1) * m + c]);
        std::span<double> lookback(t, static_cast<std::size_t>(L * m));
        zf::shift_in_forecast(lookback, static_cast<std::size_t>(m), targets, values,
                              ahead > 0 ? std::span<const std::size_t>(la) : std::span<const std::size_t>(), known);
        // The look-ahead rows move on by one row; the newest repeats the last known one.
        if (ahead > 0) {
            std::span<double> future(t + L * m, static_cast<std::size_t>(ahead * m));
            zf::shift_in_forecast(future, static_cast<std::size_t>(m), {}, {}, {}, {});
        }
    }
    return reshape_rows(concatenate(stack), T);
}

}  // namespace

const XMethod kMultiStepSlidingWindow{
    "predict_multi_step_sliding_window", "(self, X)", multi_step_sliding_window,
    "Several steps ahead at every window position of X: recursively over a worker pool, or with the multi-output "
    "model itself."};
const XMethod kRecursiveSlidingWindows{"_use_parallel_version_of_multi_step_sliding_window", "(self, X)",
                                       recursive_sliding_windows};
const XMethod kMultiOutputSlidingWindows{"_use_multioutput_version_of_multi_step_sliding_window", "(self, X)",
                                         multi_output_sliding_windows};
const XMethod kRecursiveMultiStep{
    "predit_recursive_multi_step", "(self, X)", recursive_multi_step,
    "The multistep_prediction_win-step recursive forecast after one window of the look-back length."};
const XMethod kRecursivePredictHelper{"_recursive_predict_helper", "(self, X)", recursive_predict_helper};

void define_multi_step(zp::ClassBuilder &c) {
    c.def(kMultiStepSlidingWindow);
    c.def(kRecursiveSlidingWindows);
    c.def(kMultiOutputSlidingWindows);
    c.def(kRecursiveMultiStep);
    c.def(kRecursivePredictHelper);
}

}  // namespace flatten_ensemble_estimators
