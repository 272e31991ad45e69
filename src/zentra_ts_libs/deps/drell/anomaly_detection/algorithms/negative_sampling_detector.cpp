// The negative-sampling detector: synthetic rows drawn over an interval around each
// column's range are told apart from the real rows by a classifier, whose probability of
// the synthetic class is the anomaly score.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// Turns outlier detection into a two-class problem. fit builds a float table, optionally
// standardises it, lets training_samples add labelled synthetic rows and trains base_model on the
// mixture. Scoring repeats the table and scaling steps with the scaler kept from fit, then reads
// the column of class 0 from predict_proba, which predict cuts at anomaly_threshold. The random
// steps share numpy's global generator, so drawing the synthetic rows also determines the shuffle
// that follows.
const zp::LazyAttr kForest{"sklearn.ensemble", "RandomForestClassifier"};
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};

py::object pd() { return zp::lib::pandas(); }

py::object default_classifier() { return kForest()(py::arg("random_state") = 42); }

// X as a float64 table with columns labelled 0 to d-1.
py::object as_table(py::object X) {
    // The caller's column names are dropped and replaced by positions, so a DataFrame and a plain
    // array with the same column order are treated alike. The result is a new frame, so the label
    // column added later does not appear in the caller's table.
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    py::object values = zp::np().attr("asarray")(X, py::arg("dtype") = zp::np().attr("float64"));
    if (py::cast<int>(values.attr("ndim")) != 2)
        zp::raise(PyExc_ValueError, "NSA takes a two-dimensional table of rows by columns, got an array of " +
                                        std::to_string(py::cast<int>(values.attr("ndim"))) + " dimension(s)");
    const auto d = py::cast<std::int64_t>(py::tuple(values.attr("shape"))[1]);
    py::list cols;
    for (std::int64_t j = 0; j < d; ++j) cols.append(j);
    return pd().attr("DataFrame")(values, py::arg("columns") = cols);
}

// A scaler normally returns a bare array, which needs its columns back; one configured to output
// pandas is passed through.
py::object labelled(py::object table, py::object cols) {
    if (zp::lib::is_data_frame(table)) return table;
    return pd().attr("DataFrame")(table, py::arg("columns") = cols);
}

// Draws rows inside the box spanned by the column ranges, widened on both sides by sample_delta
// times the range.
py::object neg_sample(py::object self, py::object pos_sample, std::int64_t n_points) {
    if (n_points < 0) zp::raise(PyExc_ValueError, "n_points must be at least 0, got " + std::to_string(n_points));
    zp::f64_array values = zp::as_f64(pos_sample.attr("to_numpy")(py::arg("dtype") = zp::np().attr("float64")));
    zp::require_ndim(values, 2, "pos_sample");
    const auto n = static_cast<std::size_t>(values.shape(0)), d = static_cast<std::size_t>(values.shape(1));
    const double delta = zp::read_param<double>(self, "sample_delta");
    std::vector<double> low(d), high(d);
    {
        ::zentra::py::WithoutGil release;
        // Only buffers are read here, so the interpreter lock is released; the block ends before
        // the next Python call, which needs it back.
        za::column_ranges(values.data(), n, d, low.data(), high.data());
    }
    // every column starts again from seed 0 of numpy's global generator
    py::object random = zp::lib::numpy_random();
    zp::f64_array u = zp::new_f64({static_cast<py::ssize_t>(n_points)});
    // Each pass reseeds and draws the same sequence, so the last u stands for every column. A
    // synthetic row thus lies at the same fraction of each interval: u = 0.25 gives 2.5 in a
    // column from 0 to 10 and 25 in one from 0 to 100, with sample_delta 0.
    for (std::size_t j = 0; j < d; ++j) {
        random.attr("seed")(0);
        u = zp::as_f64(random.attr("random_sample")(n_points));
    }
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n_points), static_cast<py::ssize_t>(d)});
    bool ok;
    {
        ::zentra::py::WithoutGil release;
        ok = za::diagonal_samples(u.data(), static_cast<std::size_t>(n_points), low.data(), high.data(), d, delta,
                                  out.mutable_data());
    }
    if (!ok)
        zp::raise(PyExc_ValueError,
                  "NSA cannot draw synthetic rows: a column has no finite range (all values missing or infinite), "
                  "or sample_delta is not finite");
    return pd().attr("DataFrame")(out, py::arg("columns") = pos_sample.attr("columns"));
}
const zp::Method kNegSample{"_get_neg_sample", "(self, pos_sample, n_points)", neg_sample,
                            "`n_points` synthetic rows: for every column, after numpy's global generator is "
                            "reseeded with 0, uniform draws over [min - delta * range, max + delta * range)."};

// int(n * sample_ratio), the synthetic row count for n real rows, refused naming the parameter
// where it is no count: a ratio that is NaN or infinite, a product that is infinite (also as
// int()'s OverflowError) or reaches 2**63, or one that gives no synthetic row at all.
std::int64_t synthetic_rows(py::object self, std::int64_t n) {
    py::object ratio = self.attr("sample_ratio");
    // The string must live as long as where, so it is a named local and not a temporary.
    const std::string owner = zp::class_name_of(self);  // Where only views its texts
    const zp::Where where = zp::Where::parameter_of(owner, "sample_ratio");
    const double r = zp::convert<double>(ratio, where);
    if (!std::isfinite(r)) zp::raise_wrong_value(where, "a finite float", ratio);
    const std::string fewer = "a ratio giving fewer than 2**63 synthetic rows for " + std::to_string(n) + " rows";
    // Python's product kept for its exactness
    py::object product = py::int_(n) * ratio;
    // A finite ratio can still overflow in the product: 1e308 times 100 rows is infinite.
    if (const std::optional<double> p = zp::float_value(product))
        zp::require_finite(*p, where, ratio, fewer, PyExc_OverflowError);
    // Truncates toward zero: 25 rows at 0.1 give 2.5, so 2 synthetic rows.
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Long(product.ptr()));
    if (!count) throw py::error_already_set();
    int overflow = 0;
    const auto m = static_cast<std::int64_t>(PyLong_AsLongLongAndOverflow(count.ptr(), &overflow));
    // On overflow the conversion returns -1 without raising, so the flag has to be tested before
    // the count; otherwise a huge ratio would be reported as giving no rows.
    if (overflow != 0) zp::raise_wrong_value(where, fewer, ratio);
    // At the ratio 0.1, 9 rows give 0.9 and thus none, while 10 rows give 1. A negative ratio ends
    // here too.
    if (m < 1)
        zp::raise(PyExc_ValueError, "NSA draws no synthetic row for " + std::to_string(n) +
                                        " rows at sample_ratio " + py::repr(self.attr("sample_ratio")).cast<std::string>() +
                                        ": the classifier needs both classes; give more rows or a larger sample_ratio");
    return m;
}

py::object training_samples(py::object self, py::object positive_sample) {
    const auto n = static_cast<std::int64_t>(py::len(positive_sample));
    const std::int64_t m = synthetic_rows(self, n);
    // Drawn before the label column is added; afterwards class_label would be sampled like a
    // feature.
    py::object negative = kNegSample(self, positive_sample, m);
    positive_sample["class_label"] = 1;
    negative["class_label"] = 0;
    // concat aligns both parts by column label, which works because the synthetic frame takes over
    // the real frame's columns.
    py::object train = pd().attr("concat")(py::make_tuple(positive_sample, negative), py::arg("ignore_index") = true);
    // With at least one column, the generator stands a fixed number of draws past seed 0 here, so
    // equal row counts give the same order on every fit.
    py::object order = zp::lib::numpy_random().attr("permutation")(n + m);
    return train.attr("iloc")[order];
}
const zp::Method kTrainingSamples{
    "_generate_training_samples", "(self, positive_sample)", training_samples,
    "The real rows (class_label 1, added to `positive_sample` itself) above int(n * sample_ratio) synthetic "
    "rows (class_label 0), shuffled by one permutation of numpy's global generator."};

// Fitting creates and stores a new scaler; scoring reuses it, so new rows are measured with the
// training means and deviations.
py::object scaled(py::object self, py::object table, bool fitting) {
    if (!py::bool_(self.attr("scale"))) return table;
    py::object scaler;
    if (fitting) {
        scaler = kStandardScaler()();
        self.attr("scaler") = scaler;
        table = scaler.attr("fit_transform")(table);
    } else {
        auto held = zp::try_getattr(self, "scaler");
        // Without a fitted scaler, for example when scale was switched on after fit, the table is
        // returned unscaled.
        if (!held || held->is_none()) return table;
        table = held->attr("transform")(table);
    }
    return labelled(table, self.attr("data_col"));
}

py::object fit(py::object self, py::object X, py::object y) {
    py::object table = as_table(X);
    synthetic_rows(self, static_cast<std::int64_t>(py::len(table)));  // refused before the scaler is fitted
    // Has to be set before scaled runs, which reads data_col to label its result. It also selects
    // the features below without class_label.
    self.attr("data_col") = py::list(table.attr("columns").attr("tolist")());
    table = scaled(self, table, true);
    py::object train = kTrainingSamples(self, table);
    py::object features = train[self.attr("data_col")].attr("to_numpy")();
    py::object labels = train["class_label"].attr("to_numpy")();
    // The model held by the detector is trained in place, so a classifier passed in by the caller
    // is itself changed.
    py::object model = self.attr("base_model");
    // fit_params exists only if extra keywords were given to the constructor.
    if (auto extra = zp::try_getattr(self, "fit_params"))
        model.attr("fit")(features, labels, **py::dict(*extra));
    else
        model.attr("fit")(features, labels);
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    py::object table = as_table(X);
    // Without data_col the detector's own fit has not run, so there is no scaling to repeat and
    // the rows go to the model as they are.
    if (zp::has_attr(self, "data_col")) table = scaled(self, table, false);
    py::object model = self.attr("base_model");
    py::object proba = zp::np().attr("asarray")(model.attr("predict_proba")(table.attr("to_numpy")()));
    // The column is found through classes_ instead of by a fixed position. Indexing with a mask
    // also keeps the result two-dimensional, hence (n, 1).
    py::object synthetic = zp::py_compare_object(zp::np().attr("asarray")(model.attr("classes_")), py::int_(0), Py_EQ);
    return proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), synthetic)];
}
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "The classifier's probability of the synthetic class for every row, shape (n, 1) "
                               "(higher is more anomalous)."};

py::object cmp(py::handle a, py::handle b, int op) { return zp::py_compare_object(a, b, op); }

// Rewrites the scores in place, which leaves the model's output alone because mask indexing
// returned a copy.
py::object predict(py::object self, py::object X) {
    py::object s = kAnomalyScore(self, X);
    py::object zero = py::int_(0), one = py::int_(1);
    // The four assignments depend on their order. With the threshold 0.8, a score of 0.3 becomes 0
    // and finally 1, while 0.9 becomes 1 and then -1. Swapping the last two would turn the normal
    // rows into -1 as well.
    s[cmp(s, self.attr("anomaly_threshold"), Py_LT)] = zero;
    s[cmp(s, zero, Py_GT)] = one;
    s[cmp(s, one, Py_EQ)] = py::int_(-1);
    s[cmp(s, zero, Py_EQ)] = one;
    return s;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The negative-sampling detector.";
    zp::ClassBuilder c(m, "NSA", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Learns normal rows against synthetic rows drawn over an interval around each column's "
                       "range, and scores rows by the classifier's probability that they are synthetic (higher is "
                       "more anomalous). Without `base_model` each detector gets its own "
                       "RandomForestClassifier(random_state=42). Further keywords go to the classifier's fit.");
    // The default comes from a factory, so detectors do not share one classifier that each fit
    // would retrain.
    c.init("(self, scale=False, sample_ratio=0.1, sample_delta=0.0, base_model=@0, anomaly_threshold=0.8, **kwargs)",
           zp::Defaults().add(zp::Factory{py::cpp_function(default_classifier), py::none()}), [](zp::Args &a) {
               py::object self = a.self();
               py::dict extra = a.var_kwargs();
               if (py::len(extra) > 0) self.attr("fit_params") = extra;
               // Set to None so that scaled can tell a detector without a fitted scaler from one
               // that has it.
               self.attr("scaler") = py::none();
           });
    c.def("fit", "(self, X, y=None)", fit,
          "Trains `base_model` to tell the rows of `X` (standardised when `scale`) from synthetic rows; `y` is "
          "ignored. Reseeds numpy's global generator with 0. Returns the detector.");
    c.def(kTrainingSamples);
    c.def(kNegSample);
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score`.");
    c.def("predict", "(self, X)", predict,
          "-1.0 where the score is at least `anomaly_threshold` and above 0, 1.0 elsewhere, shape (n, 1).");
    c.finish();
}
