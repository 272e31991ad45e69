// Scorers of windowed forecasting pipelines: the true horizons cut from the table's target
// columns and the pipeline's sliding forecasts through the forecasting base itself, so a
// detector built on the forecaster is ranked on its forecasts, not on its labels.
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Scores a fitted forecaster by comparing two arrays: true horizons built here from the target
// columns, and the pipeline's sliding forecasts. make_ts_scorer creates a TimeSeriesScorer holding
// a score function, a sign and keyword arguments, and calling that object runs call, which reads
// all three back. Rows of truth and forecasts must line up, so the cutting depends on the
// pipeline's pred_win and, without stored history, on its lookback_win.
const zp::LazyAttr kForecaster{"zentra_ts_libs.deps.drell.time_series.pipeline._forecaster", "Forecaster"};
const zp::LazyAttr kMaxLookback{"zentra_ts_libs.deps.drell.time_series.pipeline._forecaster", "get_max_lookback"};

py::object rows(py::ssize_t from, py::ssize_t to) {
    return py::reinterpret_steal<py::object>(PySlice_New(py::int_(from).ptr(), py::int_(to).ptr(), nullptr));
}

py::object call(py::object self, py::object estimator, py::object X, py::object) {
    py::object base = kForecaster();
    if (!py::isinstance(estimator, base))
        zp::raise(PyExc_TypeError, "a time-series scorer scores Forecaster pipelines, not " +
                                       py::str(py::type::of(estimator).attr("__name__")).cast<std::string>());
    py::object np = zp::lib::numpy();
    py::object table = np.attr("asarray")(base.attr("_check_X")(estimator, X));
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    // Indexing with a list keeps the result two-dimensional even for one target, so hstack below
    // sets the blocks side by side instead of end to end.
    py::object targets = table[py::make_tuple(all, py::list(estimator.attr("target_columns")))];
    const py::ssize_t n = targets.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    const py::ssize_t P = py::int_(estimator.attr("pred_win")).cast<py::ssize_t>();
    py::list blocks;
    // Block j holds the targets j rows ahead, and each block has n - P + 1 rows. With n = 6 and P
    // = 2 the blocks are rows 0 to 4 and 1 to 5, so row i of truth holds the targets of rows i and
    // i + 1.
    for (py::ssize_t j = 0; j < P; ++j) blocks.append(targets[rows(j, n - P + j + 1)]);
    py::object truth = np.attr("hstack")(blocks).attr("astype")("float64");
    if (!py::bool_(estimator.attr("store_lookback_history"))) {
        // Without stored history the first m horizons are dropped: in the example above, m = 3
        // leaves rows 3 and 4 of the five.
        const py::ssize_t m = py::int_(kMaxLookback()(estimator.attr("lookback_win"))).cast<py::ssize_t>();
        truth = truth[rows(m, py::len(truth) + 0)];
    }
    py::object forecasts = base.attr("predict")(estimator, X, py::arg("prediction_type") = "sliding");
    py::dict kwargs(self.attr("_kwargs"));
    py::object sign = self.attr("_sign");
    return sign * self.attr("_score_func")(truth, forecasts, **kwargs);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Scorers of windowed forecasting pipelines.";
    zp::ClassBuilder c(m, "TimeSeriesScorer", {},
                       "A scorer of a fitted Forecaster pipeline on a table: sign * score_func(true horizons, sliding "
                       "forecasts); the horizons are cut from the table's target columns as Forecaster.score cuts "
                       "them, the forecasts come from the Forecaster base's own predict (also for pipelines derived "
                       "from it). The target argument is not read.");
    c.def("__init__", "(self, score_func, sign, kwargs)",
          [](py::object self, py::object f, py::object sign, py::object kw) {
              self.attr("_score_func") = f;
              self.attr("_sign") = sign;
              self.attr("_kwargs") = kw;
          },
          "Stores the score function, the sign and the function's keyword arguments.");
    c.def("__call__", "(self, estimator, X, y=None)", call,
          "The score of the fitted pipeline on X (higher is better when the sign is -1 for errors).");
    c.finish();
    zp::def(m, "make_ts_scorer", "(score_func, greater_is_better=False, **kwargs)",
            [m](py::object f, py::object greater, py::kwargs kw) {
                // The truth value of greater_is_better picks the sign. By default it is -1, so an
                // error of 2.5 scores -2.5 and ranks above an error of 4, which scores -4.
                return py::module_(m).attr("TimeSeriesScorer")(f, py::int_(py::bool_(greater) ? 1 : -1), py::dict(kw));
            },
            "A TimeSeriesScorer of score_func: its value, negated unless greater_is_better, so a higher score is "
            "better.");
}
