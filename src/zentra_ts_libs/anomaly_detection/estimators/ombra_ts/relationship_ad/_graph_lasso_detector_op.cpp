// The base of the graphical-lasso relationship preset: the steps window the series, the final
// step scores each window row; the training scores give an Otsu threshold, and rows scored
// above it are labelled -1.  The settings are the relationship pipeline's: the shared window
// settings are pushed into the steps that declare them, windowing steps get a horizon of 0,
// and the last `lookback_win` training rows are kept to window new rows.
#include <cmath>
#include <vector>

#include "zentra/anomaly/otsu.hpp"
#include "zentra/domain/label_choices.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kTimeTensorTransformer{"zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
                                          "TimeTensorTransformer"};

// Optional settings are held as Python objects so that None survives as "not given": fresh_steps
// then leaves the step's own value in place. The struct is read from the estimator at each fit and
// each scoring call, so a setting changed after fit takes effect without a refit wherever `scores`
// consults it.
struct Settings {
    py::object steps, feature_columns, target_columns, lookback_win, pred_win, time_column;
    bool store_lookback_history = true;
    py::object distance_metric;
    std::int64_t observation_window = 10;
    zentra::domain::OtsuLabels scoring_method = zentra::domain::OtsuLabels::per_window;
    py::object scoring_threshold, scoring_noise_adjustment, reverse_windowing;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &Settings::steps, zp::required,
                "The (name, component) pairs: data transformers, then the relationship detector, whose "
                "`anomaly_score` scores each transformed row.");
        d.keyword_only();
        d.param("feature_columns", &Settings::feature_columns, nullptr, "Pushed into the steps that declare it, unless None.");
        d.param("target_columns", &Settings::target_columns, nullptr, "Pushed into the steps that declare it, unless None.");
        d.param("lookback_win", &Settings::lookback_win, nullptr,
                "Pushed into the steps that declare it, unless None; also the training rows kept to window new "
                "rows, so an integer is required while `store_lookback_history` is true.");
        d.param("pred_win", &Settings::pred_win, 0, "Stored only: windowing steps always get a horizon of 0.");
        d.param("time_column", &Settings::time_column, nullptr, "Pushed into the steps that declare it, unless None.");
        d.param("store_lookback_history", &Settings::store_lookback_history, true,
                "Keep the last `lookback_win` training rows (`lookback_data_X`) in front of new rows.");
        d.param("distance_metric", &Settings::distance_metric, nullptr,
                "Pushed into the steps that declare it, unless None.");
        d.param("observation_window", &Settings::observation_window, 10, "Kept for the callers; not read.");
        d.param("scoring_method", &Settings::scoring_method, "otsu_label", "Threshold of the labels.");
        d.param("scoring_threshold", &Settings::scoring_threshold, 10, "Kept for the callers; not read.");
        d.param("scoring_noise_adjustment", &Settings::scoring_noise_adjustment, nullptr,
                "Kept for the callers; not read.");
        d.param("reverse_windowing", &Settings::reverse_windowing, false, "Kept for the callers; not read.");
    }
};

// The explicit copy matters because fit keeps a slice of this table as `lookback_data_X`. Without
// it a float64 array would be shared with the caller, and a later in-place change there would
// alter the stored history. The copy also keeps a transformer that works in place off the caller's
// data.
py::object as_table(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("array")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X,
                                    py::arg("dtype") = np.attr("float64"), py::arg("copy") = true);
    // A 1-D input is read as a series, not as one row of features: 5 values become a table of
    // shape (5, 1). Scalars and arrays of 3 or more dimensions fail the next check.
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    if (a.attr("ndim").cast<int>() != 2) zp::raise(PyExc_ValueError, "X must be a table: a 2-D array or a data frame.");
    return a;
}

// The look-back as a row count: an integer (bools refused) or None.
std::optional<std::int64_t> lookback_rows(const Settings &p, const std::string &owner) {
    if (p.lookback_win.is_none()) return std::nullopt;
    // Python's bool is a subclass of int, so True would pass the first test and count as a
    // look-back of 1; the second test shuts it out. NumPy integers are not int subclasses and are
    // refused as well. Zero and negative values pass here, and fit stores None as history for
    // them.
    if (!py::isinstance<py::int_>(p.lookback_win) || py::isinstance<py::bool_>(p.lookback_win))
        zp::raise(PyExc_TypeError, "The 'lookback_win' parameter of " + owner + " must be an int while "
                                   "store_lookback_history is true. Got " +
                                       py::repr(p.lookback_win).cast<std::string>() + " instead.");
    return p.lookback_win.cast<std::int64_t>();
}

// A transformer may return a tuple with further items after the data; only item 0 travels on to
// the next step. Any other result, a list included, passes through unchanged.
py::object first_of(py::object out) { return py::isinstance<py::tuple>(out) ? py::object(out[py::int_(0)]) : out; }

// Clones of the steps with the shared window settings pushed in and a horizon of 0 in the
// windowing steps; the given components stay untouched.
py::list fresh_steps(const Settings &p) {
    // Only a real list or tuple is accepted, because the steps are measured and then walked, which
    // a generator would not allow.
    if (!py::isinstance<py::list>(p.steps) && !py::isinstance<py::tuple>(p.steps))
        zp::raise(PyExc_TypeError, "steps must be a list of (name, component) pairs.");
    if (zp::length(p.steps) == 0) zp::raise(PyExc_ValueError, "steps must be a non-empty list.");
    py::list out;
    for (py::handle step : p.steps) {
        auto [name, est] = zp::unpack_pair(step);
        py::object c = kClone()(est);
        // With `deep` false the dict holds the component's own constructor parameters only. A
        // setting is therefore matched against the step itself and not against an estimator nested
        // inside it.
        py::dict own = c.attr("get_params")(py::arg("deep") = false);
        py::dict push;
        // `pred_win` is left out of this table on purpose: it is not passed on as given but forced
        // to 0 further down.
        const std::pair<const char *, py::object> shared[] = {{"lookback_win", p.lookback_win},
                                                              {"target_columns", p.target_columns},
                                                              {"feature_columns", p.feature_columns},
                                                              {"time_column", p.time_column},
                                                              {"distance_metric", p.distance_metric}};
        // A setting goes in only when it is given and the step declares it. With `lookback_win` 20
        // and `feature_columns` None, a step declaring both gets just `lookback_win` and keeps its
        // own feature columns. Pushing an undeclared name would make `set_params` raise.
        for (const auto &[key, value] : shared)
            if (!value.is_none() && own.contains(key)) push[key] = value;
        if (zp::length(push)) c.attr("set_params")(**push);
        // `align` puts the scores on the last rows, which is right only if the last window ends on
        // the last row. With windows stopping 2 rows early, 10 rows and a look-back of 3 give 6
        // scores for rows 2 to 7, yet they would land on rows 4 to 9. Other components that
        // declare `pred_win` keep their value.
        if (kTimeTensorTransformer.is_instance(c) && own.contains("pred_win")) c.attr("set_params")(py::arg("pred_win") = 0);
        out.append(py::make_tuple(name, c));
    }
    return out;
}

// The final step's scores of the transformed rows as one column per score.
py::object final_scores(py::list steps, py::object Xt) {
    auto np = zp::lib::numpy();
    // Takes the steps already fitted: fit calls this with its local list before `steps_` exists,
    // and `scores` with the stored one.
    py::object last = steps[zp::length(steps) - 1][py::int_(1)];
    py::object s = np.attr("asarray")(last.attr("anomaly_score")(Xt), np.attr("float64"));
    // One score per row becomes a single column, so that `align`, the threshold and the labels can
    // rely on two dimensions. A 2-D result keeps its columns, which are later reduced by their
    // maximum.
    if (s.attr("ndim").cast<int>() <= 1) s = s.attr("reshape")(-1, 1);
    return s;
}

// `s` placed on the last rows of a table of `rows` rows, NaN before.
py::object align(py::object s, py::ssize_t rows) {
    auto np = zp::lib::numpy();
    const auto k = zp::length(s);
    // With more scores than rows, `rows - k` would be negative and Python slicing would count it
    // from the end, so the case is refused before the slice is built.
    if (k > rows) zp::raise(PyExc_ValueError, "the final step gave more scores than rows");
    py::object out = np.attr("full")(py::make_tuple(rows, s.attr("shape")[py::int_(1)]), np.attr("nan"));
    // For 10 rows and 8 scores the slice is 2 to 9, and rows 0 and 1 stay NaN. With no scores at
    // all the slice is empty and the whole table stays NaN.
    out[py::slice(rows - k, rows, 1)] = s;
    return out;
}

py::object transformed(py::list steps, py::object table) {
    py::object Xt = table;
    // The bound `i + 1 < length` leaves out the last step, which scores instead of transforming.
    // With a single step the loop does not run and the table reaches the detector as it is.
    for (py::ssize_t i = 0; i + 1 < zp::length(steps); ++i) Xt = first_of(steps[i][py::int_(1)].attr("transform")(Xt));
    return Xt;
}

py::object fit(zp::Args &a) {
    py::object self = a.self();
    const auto p = zp::read<Settings>(self);
    const std::string owner = zp::class_name_of(self);
    // None is caught here with a ValueError, while a value of the wrong type gets the TypeError of
    // lookback_rows. Both come before any step is cloned or fitted, and this check is what makes
    // the later `*lookback` valid.
    if (p.store_lookback_history && p.lookback_win.is_none())
        zp::raise(PyExc_ValueError, owner + " needs an integer lookback_win: it keeps the last lookback_win training "
                                            "rows to window new rows (store_lookback_history is true), and "
                                            "lookback_win is None.");
    // When no history is kept, the look-back is not checked at all: any value is then just pushed
    // into the steps that declare it.
    const auto lookback = p.store_lookback_history ? lookback_rows(p, owner) : std::nullopt;
    py::object table = as_table(a[1]);
    py::list steps = fresh_steps(p);
    py::object Xt = table;
    for (py::ssize_t i = 0; i + 1 < zp::length(steps); ++i) {
        py::object est = steps[i][py::int_(1)];
        // `fit_transform` is preferred where it exists. The other branch chains on the result of
        // `fit`, so such a component must return itself from `fit`.
        Xt = first_of(zp::has_attr(est, "fit_transform") ? est.attr("fit_transform")(Xt)
                                                         : est.attr("fit")(Xt).attr("transform")(Xt));
    }
    py::object last = steps[zp::length(steps) - 1][py::int_(1)];
    // The detector is fitted on the transformed rows. `y` and the extra fit parameters go to this
    // step alone; the transformers see neither.
    last.attr("fit")(Xt, a[2], **a.var_kwargs());
    const auto rows = zp::length(table);
    // The scores reuse `Xt` from the fitting loop instead of running the transformers a second
    // time, and are spread back over the original training rows.
    py::object error = align(final_scores(steps, Xt), rows);
    // state is set once everything has succeeded
    self.attr("train_shape_") = table.attr("shape");
    self.attr("steps_") = steps;
    // With 100 training rows and a look-back of 24, rows 76 to 99 are kept. A look-back of 200
    // would start at -100, which the `max` lifts to 0, so all 100 rows are kept. The attribute is
    // set only when history is wanted, hence the `has_attr` test in `scores`.
    if (p.store_lookback_history)
        self.attr("lookback_data_X") =
            *lookback > 0 ? py::object(table[py::slice(std::max<py::ssize_t>(0, rows - *lookback), rows, 1)]) : py::none();
    self.attr("training_error_") = error;
    auto np = zp::lib::numpy();
    // NaN becomes -inf first because `np.max` returns NaN as soon as one column holds it. A row
    // scored [NaN, 0.4] thus counts as 0.4, while [NaN, NaN] gives -inf and is dropped by the
    // finite filter below. `labels` must reduce rows in the same way, or its values would not
    // compare with this threshold.
    auto best = np.attr("max")(np.attr("where")(np.attr("isnan")(error), -np.attr("inf").cast<double>(), error),
                                  py::arg("axis") = 1)
                    .cast<py::array_t<double>>();
    std::vector<double> finite;
    for (py::ssize_t i = 0; i < best.size(); ++i)
        if (std::isfinite(best.data()[i])) finite.push_back(best.data()[i]);
    self.attr("threshold_") = zentra::anomaly::otsu_threshold(finite);
    return self;
}

// Scores of the given rows (NaN for rows that end no window), or the training error for None.
py::object scores(py::object self, py::object X, const std::string &mode) {
    kCheckIsFitted()(self, "steps_");
    // The mode is checked before the None shortcut, so a misspelt mode raises even when no rows
    // are passed. With X None the whole training error comes back, whatever the valid mode,
    // "recent" included.
    if (mode != "sliding" && mode != "batch" && mode != "training" && mode != "recent")
        zp::raise(PyExc_ValueError, "prediction_type must be \"sliding\", \"batch\", \"training\" or \"recent\", got \"" +
                                        mode + "\".");
    if (X.is_none()) return self.attr("training_error_");
    const auto p = zp::read<Settings>(self);
    py::list steps = self.attr("steps_");
    py::object table = as_table(X);
    const auto rows = zp::length(table);
    py::object all = table;
    // History is joined for "sliding" and "recent" only. It can also be absent, when fit ran
    // without storing it, or None, after a look-back of 0 or less; the rows are then windowed
    // alone.
    if (mode != "batch" && mode != "training" && p.store_lookback_history && zp::has_attr(self, "lookback_data_X") &&
        !self.attr("lookback_data_X").is_none()) {
        py::object history = self.attr("lookback_data_X");
        // Compared before stacking so that the caller reads both column counts instead of NumPy's
        // general shape error.
        if (history.attr("shape")[py::int_(1)].cast<py::ssize_t>() != table.attr("shape")[py::int_(1)].cast<py::ssize_t>())
            zp::raise(PyExc_ValueError, "X has " + py::str(table.attr("shape")[py::int_(1)]).cast<std::string>() +
                                            " columns; the training rows had " +
                                            py::str(history.attr("shape")[py::int_(1)]).cast<std::string>() + ".");
        // The history has to come first, so that windows ending on the first new rows reach back
        // into it. With a look-back of 3, 3 kept rows and 2 new ones make 5 rows and 3 windows,
        // ending on rows 2, 3 and 4; the last two score the new rows.
        all = zp::lib::numpy().attr("vstack")(py::make_tuple(history, table));
    }
    py::object s = align(final_scores(steps, transformed(steps, all)), zp::length(all));
    // Drops the history rows again, leaving one score row for each row of X.
    s = s[py::slice(zp::length(all) - rows, zp::length(all), 1)];
    // The rows are all scored first and then cut. A slice rather than an index keeps the result
    // 2-D, as `labels` needs for its maximum over axis 1.
    if (mode == "recent") s = s[py::slice(rows - 1, rows, 1)];
    return s;
}

py::object labels(py::object self, py::object s) {
    auto np = zp::lib::numpy();
    py::object safe = np.attr("where")(np.attr("isnan")(s), -np.attr("inf").cast<double>(), s);
    // The comparison is strict, so a score equal to the threshold is labelled 1. A row with no
    // score has become -inf, which is above nothing, and is labelled 1 too. One column above the
    // threshold is enough to flag a row.
    py::object above = np.attr("greater")(np.attr("max")(safe, py::arg("axis") = 1), self.attr("threshold_"));
    return np.attr("where")(above, -1, 1);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The base of the graphical-lasso relationship preset.";
    zp::ClassBuilder c(m, "GraphLassoAD", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores the window rows of a series with a relationship detector (the last step) and labels "
                       "the rows scored above the Otsu threshold of the training scores -1, the others 1.");
    c.init<Settings>();
    // Registered with the argument pack rather than a typed lambda, because fit has to forward the
    // free keyword parameters. The positions follow the signature: `a[1]` is X and `a[2]` is y, so
    // changing the signature means changing those indices.
    c.def("fit", "(self, X, y=None, **fit_params)", fit,
          "Fits clones of the steps (the given components stay untouched) with the shared window settings pushed "
          "in: the transformers on X, then the last step on the transformed rows with y and `fit_params`. Keeps "
          "`train_shape_`, `steps_`, `lookback_data_X` (the last `lookback_win` training rows, when stored), "
          "`training_error_` (one row per training row, NaN for rows that end no window) and `threshold_`. A "
          "`lookback_win` of None with `store_lookback_history` true is refused with a ValueError.");
    c.def("anomaly_score", "(self, X, prediction_type='sliding')",
          [](py::object self, py::object X, std::string mode) { return scores(self, X, mode); },
          "Scores of the rows of X, one row per row of X (one column per score of the final step), higher for "
          "more anomalous rows: \"sliding\" windows them after the kept training rows, \"batch\" / \"training\" "
          "alone (NaN for the rows that end no window), \"recent\" gives the last row only. X None gives the "
          "training error.");
    // Labels exactly the rows that `scores` returns for the same arguments. The default mode
    // differs from that of `anomaly_score`: for 50 new rows, plain calls give 50 score rows but a
    // single label.
    c.def("predict", "(self, X, prediction_type='recent')",
          [](py::object self, py::object X, std::string mode) { return labels(self, scores(self, X, mode)); },
          "-1 for the rows scored above `threshold_`, 1 for the others (rows without a score included), for the "
          "rows `anomaly_score` gives for `prediction_type`: by default (\"recent\") the last row only; "
          "\"sliding\" labels every row of X. X None labels the training rows.");
    c.finish();
}
