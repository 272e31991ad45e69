// The out-of-bag detector: one bagged tree ensemble per column predicts it from the other
// columns, and a row's score is the mean over the columns of its scaled out-of-bag errors.
#include <optional>
#include <string>
#include <vector>

#include "zentra/anomaly/score_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// Calling one of these yields the Python object itself, so kForest()(...) constructs a forest and
// kUnsampled()(...) calls the function.
const zp::LazyAttr kForest{"sklearn.ensemble", "RandomForestRegressor"};
const zp::LazyAttr kUnsampled{"sklearn.ensemble._forest", "_generate_unsampled_indices"};
const zp::LazyAttr kMinMaxScaler{"sklearn.preprocessing", "MinMaxScaler"};
const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};


// Builds the detector's default `base_model`. max_features is the fraction of input columns tried
// at each split: with 9 columns in the table a model has 8 inputs, and 8 * 0.333333 truncates to
// 2.
py::object default_forest() {
    return kForest()(py::arg("random_state") = 42, py::arg("oob_score") = true, py::arg("n_estimators") = 10,
                     py::arg("criterion") = "squared_error", py::arg("max_features") = 0.333333,
                     py::arg("min_samples_leaf") = 30);
}

// The input columns of column i: every other column, ascending.
py::object other_columns(std::int64_t i, std::int64_t d) {
    // For d = 4 and i = 1 this gives [0, 2, 3]. Fitting and scoring both select their inputs
    // through it, so a model meets its columns in the order it was trained on.
    py::list cols;
    for (std::int64_t j = 0; j < d; ++j)
        if (j != i) cols.append(j);
    return cols;
}

// Works out which rows each tree left out, lets the tree predict just those, and passes row
// numbers and predictions to za::oob_errors to be combined. It reads the model from `self`, so
// column `feature_index` must already be in the list.
py::object oob_error(py::object self, std::int64_t feature_index, py::object X, py::object y) {
    // The member trees are called below with check_input off, which skips scikit-learn's own
    // conversion to the float32 its trees work on.
    py::object X32 = zp::np().attr("array")(X, py::arg("dtype") = zp::np().attr("float32"));
    zp::f64_array yv = zp::as_f64(zp::np().attr("ravel")(y));
    const py::ssize_t n = py::len(y);
    py::object model = py::list(self.attr("_internal_trained_model"))[py::int_(feature_index)];
    // rows and predictions own the buffers that `members` points into, so both must outlive the
    // kernel call.
    std::vector<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>> rows;
    std::vector<zp::f64_array> predictions;
    std::vector<za::MemberPredictions> members;
    for (py::handle member : model) {
        // The tree's stored random_state repeats its bootstrap draw of n out of n rows. If 5 rows
        // were drawn as 0, 2, 2, 4, 0, then rows 1 and 3 are left out. The draw matches the one
        // made in training only when n is the training row count.
        py::object left_out = kUnsampled()(member.attr("random_state"), n, n);
        rows.emplace_back(left_out);
        // A draw can cover every row, and with n = 1 it must. Such a tree is dropped from `rows`
        // again, which keeps rows[k] and predictions[k] about the same tree.
        if (rows.back().size() == 0) {
            rows.pop_back();
            continue;
        }
        py::object chosen = X32[left_out];
        predictions.push_back(zp::as_f64(member.attr("predict")(chosen, py::arg("check_input") = false)));
        if (predictions.back().size() != rows.back().size())
            zp::raise(PyExc_ValueError, "a member tree gave " + std::to_string(predictions.back().size()) +
                                            " predictions for " + std::to_string(rows.back().size()) + " rows");
    }
    // Pairs the two lists only when both are complete; each entry is a view of row numbers,
    // predictions and their count.
    for (std::size_t k = 0; k < rows.size(); ++k)
        members.push_back({rows[k].data(), predictions[k].data(), static_cast<std::size_t>(rows[k].size())});
    // n is the length of y's first axis while yv is flattened, so a y of shape (5, 2) gives 10
    // values for 5 rows and is refused.
    if (yv.size() != n) zp::raise(PyExc_ValueError, "y must hold one value per row");
    zp::f64_array errors = zp::new_f64({n});
    bool ok;
    {
        ::zentra::py::WithoutGil release;
        // Only raw buffers are touched without the GIL. A bad row number comes back as false,
        // because a Python exception may be raised only after the GIL is held again.
        ok = za::oob_errors(members, yv.data(), static_cast<std::size_t>(n), errors.mutable_data());
    }
    if (!ok) zp::raise(PyExc_IndexError, "a left-out row lies outside the table");
    return errors;
}
const zp::Method kOobError{"_get_per_sample_oob_error", "(self, feature_index, X, y)", oob_error,
                           "Each row's mean squared difference between its value `y` and the predictions of the "
                           "member trees of column `feature_index` whose bootstrap draw (replayed for the rows "
                           "of `y`) left it out; 0 for a row no member left out."};

py::object fit(py::object self, py::object X, py::object y) {
    if (zp::lib::is_data_frame(X)) X = X.attr("to_numpy")();
    const auto d = py::cast<std::int64_t>(py::tuple(X.attr("shape"))[1]);
    // A single column would leave its model no inputs at all.
    if (d < 2)
        zp::raise(PyExc_ValueError, "OOB needs at least two columns: each column is predicted from the others, got " +
                                        std::to_string(d));
    // a failing fit puts the previous model back
    zp::AttrSnapshot before(self, {"_internal_trained_model", "_internal_minmax_scaler_error"});
    try {
        py::list models, scalers;
        // The still empty lists are attached before the loop because kOobError looks the model up
        // on `self`; later appends show through the attribute, as it is the same list.
        self.attr("_internal_trained_model") = models;
        self.attr("_internal_minmax_scaler_error") = scalers;
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object base = self.attr("base_model");
        for (std::int64_t i = 0; i < d; ++i) {
            py::object Xi = zp::np().attr("array")(X[py::make_tuple(all, other_columns(i, d))]);
            py::object yi = zp::np().attr("array")(X[py::make_tuple(all, i)]);
            // A clone has the same settings but no fitted state, so each column gets a model of
            // its own and `base_model` itself is not fitted.
            py::object model = kClone()(base);
            // Must precede the kOobError call, which fetches entry i of this list.
            models.append(model);
            model.attr("fit")(Xi, yi);
            py::object e = kOobError(self, i, Xi, yi);
            py::object scaler = kMinMaxScaler()();
            scalers.append(scaler);
            // Learns the smallest and largest training error of the column, which become 0 and 1.
            // The reshape makes the errors the one-column table that scikit-learn expects.
            scaler.attr("fit")(e.attr("reshape")(-1, 1));
        }
    } catch (...) {
        // Catches C++ and Python failures alike, and rethrows the same one after the attributes
        // are back.
        before.restore();
        throw;
    }
    return self;
}

// For each column, computes the errors of the given rows with the fitted model, scales them by
// that column's scaler and averages over the columns. Nothing is refitted or stored on `self`.
py::object anomaly_score(py::object self, py::object X) {
    // Runs before the conversion to an array because data frames and arrays both have astype.
    X = X.attr("astype")(zp::np().attr("float64"));
    if (zp::lib::is_data_frame(X)) X = X.attr("to_numpy")();
    std::optional<py::object> fitted = zp::try_getattr(self, "_internal_trained_model");
    if (!fitted) zp::raise(kNotFittedError().ptr(), "This OOB is not fitted yet: call fit before scoring.");
    const auto d = py::cast<std::int64_t>(py::tuple(X.attr("shape"))[1]);
    const auto fitted_d = static_cast<std::int64_t>(py::len(*fitted));
    // Checked up front, since the column numbers below index both the table and the fitted lists.
    if (d != fitted_d)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(d) + " columns, but OOB was fitted on " +
                                        std::to_string(fitted_d) + " columns.");
    py::list scalers = self.attr("_internal_minmax_scaler_error");
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object total;
    for (std::int64_t i = 0; i < d; ++i) {
        py::object Xi = X[py::make_tuple(all, other_columns(i, d))];
        py::object yi = X[py::make_tuple(all, i)];
        py::object e = kOobError(self, i, Xi, yi);
        // The scaler does not clip: with training errors from 0 to 4, an error of 1 becomes 0.25
        // and one of 6 becomes 1.5, so a score may exceed 1.
        py::object s = scalers[static_cast<std::size_t>(i)].attr("transform")(e.attr("reshape")(-1, 1));
        // `total` holds no object before the first column, so that one is assigned and the later
        // ones are added.
        total = i == 0 ? s : total + s;
    }
    // Scaled errors of 0.5, 0.25 and 0.75 give 1.5 / 3 = 0.5, which predict labels -1 at the
    // default threshold of 0.3.
    return total / py::int_(d);
}
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "One score per row, shape (n, 1): the mean over the columns of the row's out-of-bag "
                               "errors, each scaled by the column's min-max scaler of the training errors (higher "
                               "is more anomalous). The draws are replayed with the scored table's row count, so "
                               "a row's score depends on the rows scored with it, and a lone row scores 0."};

// Turns the score array into labels in place; the array is a fresh result of anomaly_score, so no
// stored data is overwritten.
py::object predict(py::object self, py::object X) {
    py::object s = kAnomalyScore(self, X);
    py::object threshold = self.attr("anomaly_threshold");
    // The comparison is strict: at threshold 0.3, scores 0.5, 0.3 and 0.1 become -1, 0.3 and 0.1
    // here, then -1, 1 and 1 below. A NaN score fails this test and ends as 1.
    s[zp::py_compare_object(s, threshold, Py_GT)] = py::int_(-1);
    // Relies on the step above having marked the anomalous rows; whatever is not -1 by now becomes
    // 1.
    s[zp::py_compare_object(s, py::int_(-1), Py_NE)] = py::int_(1);
    return s;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The out-of-bag detector: per-column out-of-bag regression errors of bagged tree ensembles.";
    zp::ClassBuilder c(m, "OOB", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores rows by their out-of-bag errors: for every column a clone of `base_model` (a bagged "
                       "tree ensemble with bootstrap samples as large as the table) predicts it from the other "
                       "columns; a row's error in a column is the mean squared difference between its value and "
                       "the predictions of the members that left it out, scaled by a min-max scaler fitted on the "
                       "training errors; the score is the mean over the columns (higher is more anomalous).");
    // The `@0` in the signature refers to the first entry of Defaults, where default_forest
    // supplies the model used when no `base_model` is given.
    c.init("(self, base_model=@0, anomaly_threshold=0.3)",
           zp::Defaults().add(zp::Factory{py::cpp_function(default_forest), py::none()}));
    c.def(kOobError);
    c.def("fit", "(self, X, y=None)", fit,
          "Fits one clone of `base_model` and one min-max scaler of its training errors per column of `X` (at "
          "least two columns; `y` is ignored); returns the detector. A failing fit keeps the previous model.");
    c.def("predict", "(self, X)", predict, "-1.0 for rows scoring above `anomaly_threshold`, 1.0 otherwise: (n, 1).");
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score`.");
    c.finish();
}
