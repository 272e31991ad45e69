// The bases of the windowed anomaly presets: a step list run in order over look-back
// windows of the table, window scores turned into row scores, and an Otsu threshold on the
// training scores turned into -1/1 labels.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "zentra/anomaly/otsu.hpp"
#include "zentra/domain/label_choices.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// The defaults of `lookback_win` (1) and `pred_win` (0) are not None, so they overwrite what a
// step was built with unless the caller passes None for them. fresh_steps reads this struct for
// the extended class too.
struct WindowSettings {
    py::object steps;
    py::object feature_columns;
    py::object target_columns;
    py::object lookback_win;
    py::object pred_win;
    py::object time_column;
    bool store_lookback_history = true;
    std::string distance_metric = "mse";
    std::int64_t observation_window = 10;
    zentra::domain::OtsuLabels scoring_method = zentra::domain::OtsuLabels::per_window;
    double scoring_threshold = 2;

    template <class D>
    static void declare(D &d) {
        d.param("steps", &WindowSettings::steps, nullptr, "The (name, component) pairs run in order.");
        d.keyword_only();
        d.param("feature_columns", &WindowSettings::feature_columns, nullptr, "Feature column positions, or None.");
        d.param("target_columns", &WindowSettings::target_columns, nullptr, "Target column positions, or None.");
        d.param("lookback_win", &WindowSettings::lookback_win, 1, "Rows of one look-back window.");
        d.param("pred_win", &WindowSettings::pred_win, 0, "Rows of the horizon.");
        d.param("time_column", &WindowSettings::time_column, nullptr, "The time column, or None.");
        d.param("store_lookback_history", &WindowSettings::store_lookback_history, true,
                "Keep the last training rows (the extended base always keeps the training rows).");
        d.param("distance_metric", &WindowSettings::distance_metric, "mse", "Kept for the callers; not read.");
        d.param("observation_window", &WindowSettings::observation_window, 10, "Kept for the callers; not read.");
        d.param("scoring_method", &WindowSettings::scoring_method, "otsu_label", "Threshold of the labels.");
        d.param("scoring_threshold", &WindowSettings::scoring_threshold, 2, "Kept for the callers; not read.");
    }
};

struct ExtendedSettings : WindowSettings {
    bool aggregate_ad_labels = true;
    template <class D>
    static void declare(D &d) {
        // The inherited settings are declared first, so `steps` stays the leading parameter and
        // the extended class differs only by the setting that follows.
        WindowSettings::declare(d);
        d.param("aggregate_ad_labels", &ExtendedSettings::aggregate_ad_labels, true,
                "Kept for the callers; the labels are one per row either way.");
    }
};

py::object as_table(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X, np.attr("float64"));
    // A series of n values becomes n rows of one column. A single row of several features must
    // therefore be passed as a 2-D table, or it would be read as that many rows.
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    if (a.attr("ndim").cast<int>() != 2)
        zp::raise(PyExc_ValueError, "X must be a table: a 2-D array or a data frame.");
    return a;
}

// Clones of the steps with the window settings pushed into the components that have them.
// With `steps` None, a class that has default steps (a `_default_steps()` method giving a new
// list) uses those.
py::list fresh_steps(py::object self) {
    const auto p = zp::read<WindowSettings>(self);
    py::object steps = p.steps;
    // The class defaults stand in only for None. An explicitly empty list is not replaced and
    // fails the next check.
    if (steps.is_none() && zp::has_attr(self, "_default_steps")) steps = self.attr("_default_steps")();
    if (steps.is_none() || zp::length(steps) == 0) zp::raise(PyExc_ValueError, "steps must be a non-empty list.");
    py::list out;
    for (py::handle step : steps) {
        auto [name, est] = zp::unpack_pair(step);
        // Fitting works on clones, so the same components can be given to several estimators and a
        // refit starts from unfitted steps.
        py::object c = kClone()(est);
        py::dict own = c.attr("get_params")(py::arg("deep") = false);
        py::dict push;
        // None means "leave the step's own value", and a name the component does not declare is
        // skipped because `set_params` would reject it.
        auto offer = [&](const char *key, py::object v) {
            if (!v.is_none() && own.contains(key)) push[key] = v;
        };
        offer("feature_columns", p.feature_columns);
        // Without targets the feature columns serve as targets. Features [0, 2] with targets None
        // push [0, 2] under both names; if both are None, neither is pushed.
        offer("target_columns", p.target_columns.is_none() ? p.feature_columns : p.target_columns);
        offer("time_column", p.time_column);
        offer("lookback_win", p.lookback_win);
        // The horizon is passed on as given, so windows may stop before the end of the table.
        // row_scores makes up for that through horizon_of.
        offer("pred_win", p.pred_win);
        if (zp::length(push)) c.attr("set_params")(**push);
        out.append(py::make_tuple(name, c));
    }
    return out;
}

// Keeps the data when a transform returns a tuple with more items; a result that is not a tuple is
// handed on as it is.
py::object first_of(py::object out) { return py::isinstance<py::tuple>(out) ? py::object(out[py::int_(0)]) : out; }

// The horizon of the windowing step (the last transform step that declares `pred_win`): its
// windows stop that many rows before the end of the table.  0 when no step declares one.
py::ssize_t horizon_of(py::list steps) {
    py::ssize_t pw = 0;
    for (py::ssize_t i = 0; i + 1 < zp::length(steps); ++i) {
        py::object est = steps[i][py::int_(1)];
        if (!zp::has_attr(est, "get_params")) continue;
        py::dict own = est.attr("get_params")(py::arg("deep") = false);
        if (!own.contains("pred_win")) continue;
        py::object v = own["pred_win"];
        // Each declaring step overwrites the value, so the last one wins: horizons of 2 and then 0
        // give 0. None, a bool or any other non-int counts as 0, and a negative number is raised
        // to 0, so the caller never moves the scores past the end of the table.
        pw = py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v) ? std::max<py::ssize_t>(0, v.cast<py::ssize_t>())
                                                                          : 0;
    }
    return pw;
}

// Runs the fitted transform steps and scores the windows with the last step; one score per
// row of X, on the row where its window ends, NaN for the rows that end no window (the first
// rows, and the last `pred_win` rows, whose windows would need rows after the table).
py::object row_scores(py::object self, py::object table) {
    // Needs `steps_` only, not the threshold, which lets fit call it before the threshold exists.
    kCheckIsFitted()(self, "steps_");
    py::list steps = self.attr("steps_");
    py::object Xt = table;
    const auto n = zp::length(steps);
    for (py::ssize_t i = 0; i + 1 < n; ++i) Xt = first_of(steps[i][py::int_(1)].attr("transform")(Xt));
    auto np = zp::lib::numpy();
    // Flattened so that a detector returning shape (k, 1) and one returning k values are handled
    // alike. The count k is then the number of windows scored.
    py::object s = np.attr("asarray")(steps[n - 1][py::int_(1)].attr("decision_function")(Xt), np.attr("float64"))
                       .attr("ravel")();
    const auto rows = zp::length(table), k = zp::length(s);
    py::object out = np.attr("full")(rows, np.attr("nan"));
    // More scores than rows cannot be placed: the start of the slice below would turn negative and
    // wrap round from the end.
    if (k > rows) zp::raise(PyExc_ValueError, "the steps gave more scores than rows");
    // With 10 rows, a look-back of 3 and a horizon of 2 there are 6 scores; 6 + 2 fits into 10, so
    // `end` is 8 and they fill rows 2 to 7. If the steps give a score for all 10 rows, 10 + 2 does
    // not fit, and the scores are set against the end of the table instead of starting at -2.
    const py::ssize_t end = k + horizon_of(steps) <= rows ? rows - horizon_of(steps) : rows;
    out[py::slice(end - k, end, 1)] = s;
    return out;
}

py::object fit(py::object self, py::object X, py::object y, bool extended) {
    py::object table = as_table(X);
    py::list steps = fresh_steps(self);
    py::object Xt = table;
    const auto n = zp::length(steps);
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        py::object est = steps[i][py::int_(1)];
        // The chain relies on `fit` returning the component. Each step is fitted on what the steps
        // before it produced, so the list order decides the result.
        Xt = first_of(est.attr("fit")(Xt).attr("transform")(Xt));
    }
    // The detector is fitted on the transformed windows alone; `y` is accepted by the signature
    // but not passed to any step.
    steps[n - 1][py::int_(1)].attr("fit")(Xt);
    // Has to be set before the training scores are taken below, because row_scores checks for
    // `steps_` and reads the steps from it.
    self.attr("steps_") = steps;
    self.attr("classes_") = zp::lib::numpy().attr("array")(py::make_tuple(1, -1));
    self.attr("n_features_in_") = table.attr("shape")[py::int_(1)];
    // Kept whole, not cut to the look-back, since the extended scoring puts the complete training
    // table in front of new rows.
    if (extended) self.attr("training_rows_") = table;
    // Calls row_scores directly and not `scores`, which for the extended class would stack the
    // training rows in front of themselves and score them twice over.
    py::object train = row_scores(self, table);
    std::vector<double> finite;
    auto buf = train.cast<py::array_t<double>>();
    // Rows that end no window are NaN and would spoil the threshold, so only finite scores go into
    // it.
    for (py::ssize_t i = 0; i < buf.size(); ++i)
        if (std::isfinite(buf.data()[i])) finite.push_back(buf.data()[i]);
    self.attr("threshold_") = zentra::anomaly::otsu_threshold(finite);
    return self;
}

py::object scores(py::object self, py::object X, bool extended) {
    py::object table = as_table(X);
    // The plain base windows the new rows alone. With a look-back of 3, the first 2 of them end no
    // window and get NaN, which `labels` turns into 1.
    if (!extended) return row_scores(self, table);
    // the training rows followed by the new ones: windows reach back into the training rows
    // and refitting detectors score the new windows among the training windows
    kCheckIsFitted()(self, "training_rows_");
    py::object train = self.attr("training_rows_");
    auto np = zp::lib::numpy();
    // The training rows must come first and the column counts must match, or `vstack` raises. With
    // 100 training rows and 5 new ones, 105 rows are scored and rows 100 to 104 are returned.
    py::object all = np.attr("vstack")(py::make_tuple(train, table));
    py::object s = row_scores(self, all);
    const auto t = zp::length(train);
    return s[py::slice(t, t + zp::length(table), 1)];
}

py::object labels(py::object self, py::object s) {
    auto np = zp::lib::numpy();
    // A comparison with NaN is false, so rows without a score fall to 1 with no special case. A
    // score equal to the threshold is labelled 1 as well.
    py::object above = np.attr("greater")(s, self.attr("threshold_"));
    return np.attr("where")(above, -1, 1);
}

// `P` sets which constructor parameters the class has and `Extended` how it fits and scores. The
// two are chosen together at the call, and the flag must be the same in fit and scoring, since
// only an extended fit stores `training_rows_`.
template <class P, bool Extended>
void define_base(py::module_ &m, const char *name, const char *doc) {
    zp::ClassBuilder c(m, name, {zp::lib::sklearn_base().attr("BaseEstimator")}, doc);
    c.init<P>();
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object X, py::object y) { return fit(self, X, y, Extended); },
          "Fits clones of the steps (the given components stay untouched) with the window settings pushed "
          "into them, and the Otsu threshold of the training row scores.");
    c.def("anomaly_score", "(self, X)", [](py::object self, py::object X) { return scores(self, X, Extended); },
          "One score per row, higher for more anomalous rows; NaN for rows that end no window.");
    c.def("decision_function", "(self, X)",
          [](py::object self, py::object X) {
              auto np = zp::lib::numpy();
              py::object s = scores(self, X, Extended);
              py::object finite = np.attr("isfinite")(s);
              // Scores [NaN, 0.2, 0.9] become [0.2, 0.2, 0.9]. When no row has a finite score
              // there is no minimum to take, and 0.0 is used for each row. The filling matters to
              // scikit-learn's metrics, which refuse NaN input.
              py::object low = zp::py_truth(finite.attr("any")()) ? np.attr("min")(s[finite]) : py::object(py::float_(0.0));
              return np.attr("where")(finite, s, low);
          },
          "`anomaly_score` with the rows that end no window given the lowest score (normal); `classes_` is "
          "[1, -1], so threshold scorers with the anomaly label as positive class read it unflipped.");
    c.def("predict", "(self, X)",
          [](py::object self, py::object X) { return labels(self, scores(self, X, Extended)); },
          "-1 for rows scored above the threshold, 1 otherwise (also for rows that end no window).");
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The bases of the windowed anomaly presets.";
    define_base<WindowSettings, false>(m, "Base",
                                       "Runs its steps over the look-back windows of the table and labels the "
                                       "rows whose window score lies above the Otsu threshold of the training "
                                       "scores.");
    define_base<ExtendedSettings, true>(m, "ExtendedBase",
                                        "As Base, but scores new rows after the training rows: the windows of the "
                                        "first new rows reach back into the training rows, and detectors that "
                                        "refit when scoring score the new windows among the training windows.");
}
