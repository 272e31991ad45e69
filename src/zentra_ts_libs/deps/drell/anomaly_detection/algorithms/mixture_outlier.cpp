// Gaussian mixture outlier detector: scikit-learn's GaussianMixture with a threshold on the
// per-row log-likelihood learnt from the training rows (the shared rules of
// zentra/domain/likelihood_threshold).
#include <string>

#include "zentra/py/array.hpp"
#include "zentra/domain/likelihood_threshold.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Trains a Gaussian mixture and turns its log-likelihoods into outlier labels. fit checks the
// threshold settings, trains through the parent class and stores likelihood_threshold_, a cut on
// the parent's log-likelihood scale. Scoring then runs as a chain: predict takes the sign of
// decision_function, which adds that cut to the negated log-likelihood from score_samples. Because
// score_samples has the opposite sign to the parent's, code that needs the real log-likelihood
// calls the parent class directly.
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kFloatDtypes{"sklearn.utils.validation", "FLOAT_DTYPES"};

py::object base() { return zp::import_attr("sklearn.mixture", "GaussianMixture"); }

// One table serves both the declared parameters and the keywords passed to the parent's
// constructor, so the two lists cannot drift apart.
const zp::MixtureSetting kMixture[] = {
    {"n_components", 1},       {"covariance_type", "full"}, {"tol", 0.001},         {"reg_covar", 1e-06},
    {"max_iter", 100},         {"n_init", 1},               {"init_params", "kmeans"}, {"weights_init", nullptr},
    {"means_init", nullptr},   {"precisions_init", nullptr}, {"random_state", nullptr}, {"warm_start", false},
    {"verbose", 0},            {"verbose_interval", 10}};

struct Params : zp::MixtureDetectorParams {
    template <class D>
    static void declare(D &d) {
        declare_detector(d, kMixture, "GaussianMixture");
    }
};

// The parent's __init__ is called explicitly with the mixture settings alone; the detector's own
// threshold and method are no arguments of GaussianMixture.
void init_hook(zp::Args &a) {
    py::object self = a.self();
    base().attr("__init__")(self, **zp::mixture_keywords(self, kMixture));
    zp::set_allowed_methods(self);
}

// FLOAT_DTYPES keeps float32 input as it is and converts integers to float64. check_array also
// refuses NaN, infinities and tables that are not two-dimensional.
py::object validate(py::object self, py::object X) {
    return kCheckArray()(X, py::arg("estimator") = self, py::arg("dtype") = kFloatDtypes());
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// All settings are checked before training, so a refused threshold or method leaves an earlier fit
// untouched.
py::object fit(py::object self, py::object X, py::object) {
    X = validate(self, X);
    py::object threshold = zp::read<Params>(self).threshold;
    py::object method = zp::read<Params>(self).method;
    const py::int_ zero(0), one(1);
    const bool is_text = py::isinstance<py::str>(method);
    // A method that is not a string leaves m empty, which skips both threshold checks and leaves
    // the decision to the membership test below.
    const std::string m = is_text ? method.cast<std::string>() : std::string();
    // Written as a negated range, so a NaN threshold is refused as well. A threshold of 1 fails
    // here but is valid for stddev, which only needs a positive number.
    if (is_text && m == "quantile" && !(zp::py_lt(zero, threshold) && zp::py_lt(threshold, one)))
        zp::raise(PyExc_ValueError, "Threshold " + text(threshold) + " with method " + text(method) +
                                        " needs to be 0 < threshold < 1");
    if (is_text && m == "stddev" && !zp::py_gt(threshold, zero))
        zp::raise(PyExc_ValueError, "Threshold " + text(threshold) + " with method " + text(method) +
                                        " needs to be 0 < threshold ");
    py::object allowed = self.attr("allowed_methods");
    if (!zp::contains(allowed, method))
        zp::raise(PyExc_ValueError, "Method not recognised. Method must be in " + py::repr(allowed).cast<std::string>());
    base().attr("fit")(self, X);
    // The parent's method is called through the class, because self.score_samples would return
    // negated values and need a threshold that does not exist yet on a first fit.
    py::object L = base().attr("score_samples")(self, X);
    self.attr("likelihood_threshold_") =
        py::float_(zp::likelihood_threshold(L, m, py::float_(threshold).cast<double>()));
    return self;
}

py::object score_samples(py::object self, py::object X, zp::Truth call_parent) {
    // The parent's result is passed through with its own sign, and the learnt threshold is not
    // required.
    if (call_parent) return base().attr("score_samples")(self, X);
    X = validate(self, X);
    // Checks for the threshold rather than the mixture's attributes, since the threshold is the
    // last thing fit writes.
    kCheckIsFitted()(self, "likelihood_threshold_");
    return zp::lib::numpy().attr("negative")(base().attr("score_samples")(self, X));
}

const zp::Method kScoreSamples{"score_samples", "(self, X, call_parent=False)", score_samples,
                               "Minus the log-likelihood of each row (higher is more anomalous); with call_parent "
                               "the mixture's own log-likelihood."};

py::object decision_function(py::object self, py::object X) {
    py::object s = kScoreSamples(self, X, py::bool_(false));
    // The score is already negated, so adding the threshold gives threshold minus log-likelihood.
    // With a threshold of -5, a row at -7 gives 7 - 5 = 2 and one at -3 gives 3 - 5 = -2.
    return zp::lib::numpy().attr("add")(s, self.attr("likelihood_threshold_"));
}

const zp::Method kDecision{"decision_function", "(self, X)", decision_function,
                           "likelihood_threshold_ minus the row's log-likelihood: 0 or more marks an anomaly."};

py::object predict(py::object self, py::object X) {
    zp::f64_array d = zp::as_f64(kDecision(self, X));
    py::array_t<std::int64_t> out(d.size());
    auto *o = out.mutable_data();
    // A value of exactly 0, a row right at the threshold, counts as an anomaly. NaN fails the
    // comparison and gets 1.
    for (py::ssize_t i = 0; i < d.size(); ++i) o[i] = d.data()[i] >= 0.0 ? -1 : 1;
    return std::move(out);
}

// The mixture's sample, with the counts it cannot draw refused by name first: a NaN, an infinity
// (also of the OverflowError the draw's integer conversion gave) and a count whose samples (rows of
// the features and their labels) do not fit in memory.
py::object sample(py::object self, py::object n_samples) {
    // Without means_ the size check is skipped and the parent reports the unfitted model itself.
    if (zp::try_getattr(self, "means_")) {
        const auto features = self.attr("means_").attr("shape")[py::int_(1)].cast<double>();
        // Each sample is counted as its features plus one label at 8 bytes apiece: 3 features make
        // 32 bytes.
        zp::require_count_fits(n_samples, (features + 1.0) * sizeof(double),
                               zp::Where::argument("GMMOutlier.sample", "n_samples"),
                               "a number of samples that fits in memory", PyExc_OverflowError);
    }
    return base().attr("sample")(self, n_samples);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Gaussian mixture outlier detector.";
    zp::ClassBuilder c(m, "GMMOutlier", {base()},
                       "GaussianMixture that learns a threshold on the per-row log-likelihood of its training rows "
                       "(\"quantile\": the 1 - threshold quantile; \"stddev\": the mean minus threshold deviations "
                       "of the values below the density's mode).  A row is an anomaly (-1) when its "
                       "log-likelihood does not exceed the threshold.  score, bic and aic keep the mixture's "
                       "meaning (mean log-likelihood), independent of the negated score_samples.");
    c.init<Params>(init_hook);
    c.def("fit", "(self, X, y=None)", fit, "Fits the mixture and learns likelihood_threshold_; returns the detector.");
    c.def(kScoreSamples);
    c.def(kDecision);
    c.def("predict", "(self, X)", predict, "-1 where decision_function is 0 or more, 1 elsewhere (NaN included).");
    c.def("sample", "(self, n_samples=1)", sample,
          "n_samples rows drawn from the fitted mixture and their components (as GaussianMixture.sample); a "
          "count that is not finite or whose samples cannot fit in memory is refused by name first.");
    // GaussianMixture.score averages self.score_samples, which would give the negated value here.
    // bic and aic are computed from score, so this override keeps them right too.
    c.def("score", "(self, X, y=None)",
          [](py::object self, py::object X, py::object) {
              return base().attr("score_samples")(self, X).attr("mean")();
          },
          "Mean log-likelihood of the rows under the mixture (as GaussianMixture.score).");
    c.finish();
}
