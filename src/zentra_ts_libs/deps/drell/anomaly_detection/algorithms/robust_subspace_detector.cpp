// Robust subspace reconstruction detector: the training rows and the scored rows are decomposed
// together by a robust principal-component split; each row scores the sum of its absolute
// residuals outside the low-rank part, raised to error_order.
#include <cmath>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kScaler{"sklearn.preprocessing", "StandardScaler"};

// The base learner every detector built without one holds (made when the module loads).
py::object *g_shared_learner = nullptr;

// The fields stay Python objects and are converted where they are used: scale by its truth value,
// error_order and anomaly_threshold to double.
struct Params {
    py::object anomaly_threshold, base_learner, error_order, scale;
    template <class D>
    static void declare(D &d) {
        d.param("scale", &Params::scale, false, "Standardise the columns with a StandardScaler fitted on the training rows.");
        // The pointer is dereferenced here, so the module body has to create the shared learner
        // before it calls init<Params>.
        d.param("base_learner", &Params::base_learner, *g_shared_learner,
                "Decomposer whose transform returns the low-rank part; by default one RobustPCA shared by every "
                "detector built without one.");
        d.param("error_order", &Params::error_order, 1, "Exponent of each cell's absolute residual before the row sum.");
        d.param("anomaly_threshold", &Params::anomaly_threshold, 2.0, "Labels rows at least this many training standard deviations away.");
    }
};

py::object values_of(py::object X) { return zp::lib::is_data_frame(X) ? py::object(X.attr("values")) : X; }

// Scales if asked, fits the base learner and keeps the rows in trainX. No score statistics are
// computed here: anomaly_score decomposes the training rows again together with each batch.
py::object fit(py::object self, py::object X, py::object) {
    X = zp::lib::numpy().attr("asarray")(values_of(X), py::arg("dtype") = "float64");
    if (py::bool_(zp::read<Params>(self).scale)) {
        // The first call yields the class, the second builds an instance.
        py::object scaler = kScaler()();
        // Kept so that anomaly_score can apply the training means and scales to new rows instead
        // of fitting new ones.
        self.attr("scaler") = scaler;
        X = scaler.attr("fit_transform")(X);
    }
    zp::read<Params>(self).base_learner.attr("fit")(X);
    // Holds the rows after scaling, so anomaly_score must scale only the incoming rows before
    // joining the two.
    self.attr("trainX") = X;
    return self;
}

// Because both sets are decomposed together, the score of a row depends on the other rows in the
// same call, and the training mean and deviation are recomputed each time.
py::array anomaly_score(py::object self, py::object X) {
    py::object train = self.attr("trainX");
    // The constructor sets trainX to None, which marks a detector that has not been fitted.
    if (train.is_none()) zp::raise(PyExc_Exception, "Please call fit method first.");
    X = values_of(X);
    if (py::bool_(zp::read<Params>(self).scale)) X = self.attr("scaler").attr("transform")(X);
    py::object np = zp::lib::numpy();
    // Training rows come first: indices below ntrain are training rows, and the rest follow the
    // order of X. The statistics and the final copy both rely on this.
    py::object joint = np.attr("concatenate")(py::make_tuple(train, X), py::arg("axis") = 0).attr("astype")("float64");
    zp::f64_array E = zp::as_f64(joint);
    zp::f64_array L = zp::as_f64(zp::read<Params>(self).base_learner.attr("transform")(joint));
    // The loop below indexes both buffers as i * m + j, so a low-rank part of another shape would
    // be read at wrong positions or past its end.
    if (E.ndim() != 2 || L.ndim() != 2 || L.shape(0) != E.shape(0) || L.shape(1) != E.shape(1))
        zp::raise(PyExc_ValueError, "AnomalyRobustPCA: the base learner's transform must keep the shape of its input");
    const double order = py::float_(zp::read<Params>(self).error_order).cast<double>();
    const py::ssize_t N = E.shape(0), m = E.shape(1), ntrain = py::len(train), n = N - ntrain;
    std::vector<double> score(static_cast<std::size_t>(N));
    for (py::ssize_t i = 0; i < N; ++i) {
        double s = 0.0;
        // Residuals 0.5 and -2 add up to 2.5 with order 1 and to 0.5^2 + 2^2 = 4.25 with order 2.
        for (py::ssize_t j = 0; j < m; ++j) s += std::pow(std::abs(E.data()[i * m + j] - L.data()[i * m + j]), order);
        score[i] = s;
    }
    // Only training rows enter the mean and the deviation, so unusual scored rows do not shift the
    // reference directly.
    double mean = 0.0;
    for (py::ssize_t i = 0; i < ntrain; ++i) mean += score[i];
    mean /= static_cast<double>(ntrain);
    double var = 0.0;
    for (py::ssize_t i = 0; i < ntrain; ++i) var += (score[i] - mean) * (score[i] - mean);
    // Population deviation: the sum of squares is divided by ntrain, not ntrain - 1.
    double sd = std::sqrt(var / static_cast<double>(ntrain));
    // When the training scores are practically equal, a divisor of 1 keeps the division in predict
    // finite; z is then the plain difference from the mean.
    if (sd <= 3.093042293287924e-16) sd = 1.0;
    // Handed to predict through the instance, which reads both values right after scoring.
    self.attr("train_mean") = py::float_(mean);
    self.attr("train_std") = py::float_(sd);
    zp::f64_array out = zp::new_f64({n});
    // Drops the training scores, leaving n values in the row order of X.
    std::copy(score.begin() + ntrain, score.end(), out.mutable_data());
    return std::move(out);
}

const zp::Method kScore{"anomaly_score", "(self, X)", anomaly_score,
                        "One score per row of X: the row's summed absolute residual (to error_order) after the joint "
                        "decomposition with the training rows; refreshes train_mean and train_std."};

py::object predict(py::object self, py::object X) {
    // Scoring has to come first: it writes the train_mean and train_std read below, and reading
    // them earlier would give those of the previous call.
    zp::f64_array s = zp::as_f64(kScore(self, X));
    const double mean = py::float_(self.attr("train_mean")).cast<double>();
    const double sd = py::float_(self.attr("train_std")).cast<double>();
    const double thr = py::float_(zp::read<Params>(self).anomaly_threshold).cast<double>();
    zp::f64_array out = zp::new_f64({s.size()});
    for (py::ssize_t i = 0; i < s.size(); ++i) {
        double z = (s.data()[i] - mean) / sd;
        // Recodes z in steps, 0 for near and 1 for far, then maps these to 1.0 and -1.0. With
        // threshold 2, z = 1.5 becomes 0 and then 1.0; z = -2.5 becomes 1 and then -1.0, so
        // unusually low scores are labelled too. Exactly 2 counts as far. A NaN fails each
        // comparison and is returned as NaN.
        if (std::abs(z) < thr) z = 0.0;
        if (std::abs(z) > 0.0) z = 1.0;
        if (z == 1.0) z = -1.0;
        else if (z == 0.0) z = 1.0;
        out.mutable_data()[i] = z;
    }
    return std::move(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Robust subspace reconstruction detector.";
    // Must run before init<Params>, whose declare uses this object as the default base_learner.
    g_shared_learner = new py::object(zp::import_attr(
        "zentra_ts_libs.deps.drell.preprocessing.robust_principal_components", "RobustPCA")());  // lives as long as the process
    zp::ClassBuilder c(m, "AnomalyRobustPCA", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores rows by their residual outside the low-rank part of a robust decomposition of the "
                       "training rows and the scored rows together; `predict` labels rows whose score lies at least "
                       "anomaly_threshold training standard deviations from the training mean -1.0, others 1.0. "
                       "Detectors built without a base_learner share one RobustPCA (its mu and Lambda are derived "
                       "on its first decomposition; do not score with them from several threads at once). "
                       "set_params applies only scale.");
    // Gives the fitted attributes a value from construction on, so anomaly_score can test trainX
    // for None rather than meet a missing attribute.
    c.init<Params>([](zp::Args &a) {
        for (const char *name : {"scaler", "trainX", "train_mean", "train_std"}) a.self().attr(name) = py::none();
    });
    c.def("fit", "(self, X, y=None)", fit, "Keeps the (scaled) training rows; returns the detector.");
    c.def(kScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kScore(self, X); },
          "The same as anomaly_score.");
    c.def("predict", "(self, X)", predict, "-1.0 for rows at least anomaly_threshold standard deviations away.");
    c.def("set_params", "(self, **kwarg)",
          [](py::object self, py::kwargs kw) {
              if (kw.contains("scale")) self.attr("scale") = kw["scale"];
              return self;
          },
          "Stores scale when given; every other keyword is ignored.");
    c.finish();
}
