// The nearest-neighbour distance detector: the log of a row's mean distance to its k
// nearest training rows, labelled by a two-sided standard-score rule against the
// training rows' own scores.
#include <string>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// Scores rows against a scikit-learn neighbour index and turns the scores into -1 or 1 labels.
// `fit` resets the state, fits the index, scores the training rows against themselves and stores
// those scores with their mean and standard deviation; `predict` scores new rows the same way and
// measures them against that stored pair. The state lives in attributes of the Python object:
// `model_` holds the index and the `train_` attributes hold the statistics. The index must be
// fitted before a score is computed, and the training scores must exist before `predict` can place
// a new one.
const zp::LazyAttr kNearestNeighbors{"sklearn.neighbors", "NearestNeighbors"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};


py::object new_index(py::object n_neighbors) { return kNearestNeighbors()(py::arg("n_neighbors") = n_neighbors); }

py::object set_params(py::object self, py::dict params) {
    for (auto item : params) {
        const std::string key = py::str(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (key == "n_neighbors") {
            self.attr("n_neighbors") = value;
            // The old index and its stored rows are dropped here while the training statistics
            // stay, so after this call the attribute check alone does not tell whether the index
            // has been fitted.
            self.attr("model_") = new_index(value);
        } else if (key == "anomaly_threshold") {
            self.attr("anomaly_threshold") = value;
        }
    }
    return self;
}

py::object pre_fit(py::object self) {
    self.attr("model_") = new_index(self.attr("n_neighbors"));
    // These placeholders have to exist before `fit` scores its own training rows: `anomaly_score`
    // starts with the fitted check, which looks for the three attributes. Without them the first
    // `fit` would be refused as not fitted.
    self.attr("train_mean_") = py::none();
    self.attr("train_std_") = py::none();
    self.attr("train_score_") = py::none();
    return py::none();
}
const zp::Method kPreFit{"_pre_fit", "(self)", pre_fit,
                         "A new neighbour index with `n_neighbors` neighbours; the training statistics set to None."};

py::object check_fitted(py::object self) {
    py::list names;
    for (const char *n : {"train_mean_", "train_std_", "train_score_"}) names.append(n);
    kCheckIsFitted()(self, names);
    return py::none();
}
const zp::Method kCheckFitted{"_check_is_fitted", "(self)", check_fitted,
                              "scikit-learn's not-fitted check of the three training statistics."};

// The distances of a neighbour query as a C-contiguous float64 array.
zp::f64_array query(py::object index, py::object X, py::object k) {
    // `kneighbors` returns a pair, distances and then row indices; the distances run from nearest
    // to farthest along each row, which is what lets a caller leave out the nearest by skipping
    // the first column.
    py::tuple r = index.attr("kneighbors")(X, py::arg("n_neighbors") = k);
    return zp::as_f64(r[0]);
}

py::object anomaly_score(py::object self, py::object X, zp::Truth call_from_training) {
    kCheckFitted(self);
    py::object index = self.attr("model_");
    zp::f64_array dist;
    std::size_t drop = 0;
    if (call_from_training) {
        // A training row finds itself in the index at distance 0, so one extra neighbour is
        // requested and the first column is skipped. With `n_neighbors` 10 the query gives 11
        // columns and 10 count, so the index needs at least 11 rows. If a duplicate row comes
        // first instead, its distance is 0 too and the mean is the same.
        dist = query(index, X, py::object(self.attr("n_neighbors")) + py::int_(1));
        drop = 1;
    } else {
        // The count comes from the index, not from the detector, so it is the one the index was
        // built with.
        dist = query(index, X, index.attr("n_neighbors"));
    }
    zp::require_ndim(dist, 2, "neighbour distances");
    const auto n = static_cast<std::size_t>(dist.shape(0)), cols = static_cast<std::size_t>(dist.shape(1));
    // At least one column must remain after the skipped one. With `n_neighbors` 0 in training, one
    // column comes back and one is dropped, so 1 <= 1 raises here.
    if (cols <= drop) zp::raise(PyExc_ValueError, "the neighbour query returned no distance to average");
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n)});
    py::object mode = self.attr("mode");
    // The type test comes before the cast, so a `mode` that is not a string simply selects the
    // default path, as does an unknown name. A single row also goes that way, since it has no
    // other batch row to use.
    const bool efficient = !call_from_training && n >= 2 && py::isinstance<py::str>(mode) &&
                           mode.cast<std::string>() == "efficient";
    if (!efficient) {
        ::zentra::py::WithoutGil release;
        za::log_mean_distances(dist.data(), n, cols, drop, out.mutable_data());
        return out;
    }
    const auto k = zp::read_param<std::int64_t>(self, "n_neighbors");
    // A row of the batch has n - 1 others at most, and the query below asks for `kb` + 1
    // neighbours to include the row itself. With 5 rows and `n_neighbors` 10, `kb` goes 10, 5, 4
    // and the query asks for 5; with 20 rows it stays 10 and the query asks for 11.
    std::int64_t kb = std::min<std::int64_t>(static_cast<std::int64_t>(n), k);
    if (kb == static_cast<std::int64_t>(n)) kb -= 1;
    if (kb < 1) zp::raise(PyExc_ValueError, "n_neighbors must be at least 1 for the efficient mode");
    // A temporary index over the batch alone; `model_` keeps the training rows and is not refitted
    // by scoring.
    py::object batch_index = new_index(py::int_(kb));
    batch_index.attr("fit")(X);
    zp::f64_array batch = query(batch_index, X, py::int_(kb + 1));
    {
        ::zentra::py::WithoutGil release;
        za::merged_log_mean_distances(dist.data(), n, cols, batch.data(), static_cast<std::size_t>(kb + 1),
                                      out.mutable_data());
    }
    return out;
}
const zp::Method kAnomalyScore{
    "anomaly_score", "(self, X, call_from_training=False)", anomaly_score,
    "One score per row: the natural log of the mean distance to its `n_neighbors` nearest training rows (0 "
    "where that mean is 0); higher is more anomalous. With `call_from_training` each row's own stored copy is "
    "left out. With `mode` \"efficient\" and two rows or more, the other rows of the batch count as neighbour "
    "candidates too."};

py::object fit(py::object self, py::object X, py::object y) {
    kPreFit(self);
    self.attr("model_").attr("fit")(X);
    py::object scores = kAnomalyScore(self, X, py::bool_(true));
    self.attr("train_score_") = scores;
    self.attr("train_mean_") = zp::np().attr("mean")(scores);
    self.attr("train_std_") = zp::np().attr("std")(scores);
    return self;
}

py::object predict(py::object self, py::object X, py::object y) {
    kCheckFitted(self);
    zp::f64_array s = zp::as_f64(kAnomalyScore(self, X, py::bool_(false)));
    // The statistics are converted to plain doubles while the interpreter lock is still held,
    // because the labelling below runs without it. With mean 0, deviation 0.5 and threshold 2,
    // scores 1.0 and -1.0 both have |z| = 2 and get -1, while 0.9 has z = 1.8 and gets 1; rows
    // unusually close to the training rows are thus marked as well.
    const double mean = zp::as_real(self.attr("train_mean_"), "train_mean_");
    const double std = zp::as_real(self.attr("train_std_"), "train_std_");
    const double threshold = zp::as_real(self.attr("anomaly_threshold"), "anomaly_threshold");
    zp::f64_array out = zp::new_f64({s.shape(0)});
    {
        ::zentra::py::WithoutGil release;
        za::two_sided_labels(s.data(), static_cast<std::size_t>(s.shape(0)), mean, std, threshold,
                             out.mutable_data());
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The nearest-neighbour distance detector.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "NearestNeighborAnomalyModel", {base.attr("BaseEstimator"), base.attr("ClassifierMixin")},
                       "Scores rows by the log of their mean Euclidean distance to the k nearest training rows "
                       "(higher is more anomalous) and labels a row -1 when its score lies at least "
                       "`anomaly_threshold` training standard deviations from the training mean, above or below.");
    c.init("(self, n_neighbors=10, anomaly_threshold=2.0, mode='default')");
    c.def("set_params", "(self, **params)", set_params,
          "\"n_neighbors\" stores the value and replaces `model_` by a new, unfitted index (fit again before "
          "scoring); \"anomaly_threshold\" stores the value; other keys are ignored. Returns the detector.");
    c.def(kPreFit);
    c.def("fit", "(self, X, y=None)", fit,
          "Fits the index on `X` (`y` is ignored), keeps the training scores with their mean and population "
          "standard deviation; returns the detector.");
    c.def(kCheckFitted);
    c.def("predict", "(self, X, y=None)", predict,
          "-1.0 where |z| >= `anomaly_threshold` and z != 0, 1.0 elsewhere, z being the standard score of a row's "
          "score against the training scores (NaN where z is NaN).");
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)",
        [](py::object self, py::object X) { return kAnomalyScore(self, X, py::bool_(false)); },
        "The same values as `anomaly_score` (higher is more anomalous).");
    c.def(
        "get_training_error", "(self)", [](py::object self) { return self.attr("train_score_"); },
        "`train_score_` itself.");
    c.finish();
}
