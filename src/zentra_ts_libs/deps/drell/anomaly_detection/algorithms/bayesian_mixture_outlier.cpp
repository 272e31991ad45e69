// Bayesian Gaussian mixture outlier detector: scikit-learn's BayesianGaussianMixture with a
// threshold on the per-row log-likelihood learnt from the training rows (the shared rules of
// zentra/domain/likelihood_threshold, as GMMOutlier).  score_samples gives the log-likelihood itself
// (higher is more normal); decision_function turns it into the anomaly score.
#include <string>

#include "zentra/py/array.hpp"
#include "zentra/domain/likelihood_threshold.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kFloatDtypes{"sklearn.utils.validation", "FLOAT_DTYPES"};

// The parent class serves twice: as the Python base of the detector, and for calls such as
// base().attr("fit")(self, X), which run the mixture's own method on this instance although the
// detector defines a method of the same name.
py::object base() { return zp::import_attr("sklearn.mixture", "BayesianGaussianMixture"); }

// One table feeds both declare_detector and mixture_keywords, so the parameters the detector
// declares and the keywords handed to the mixture's __init__ cannot drift apart. Change a default
// here and both follow.
const zp::MixtureSetting kMixture[] = {
    {"n_components", 1},
    {"covariance_type", "full"},
    {"tol", 0.001},
    {"reg_covar", 1e-06},
    {"max_iter", 100},
    {"n_init", 1},
    {"init_params", "kmeans"},
    {"weight_concentration_prior_type", "dirichlet_process"},
    {"weight_concentration_prior", nullptr},
    {"mean_precision_prior", nullptr},
    {"mean_prior", nullptr},
    {"degrees_of_freedom_prior", nullptr},
    {"covariance_prior", nullptr},
    {"random_state", nullptr, "Seed of the mixture's initialisation; None stands for 42."},
    {"warm_start", false},
    {"verbose", 0},
    {"verbose_interval", 10}};

// The seed a detector built without one takes.
constexpr int kDefaultSeed = 42;

struct Params : zp::MixtureDetectorParams {
    template <class D>
    static void declare(D &d) {
        declare_detector(d, kMixture, "BayesianGaussianMixture");
    }
};

// The order matters: the seed is filled in before mixture_keywords collects the settings from
// self, so the mixture's __init__ gets the replaced value. After construction with
// random_state=None the instance's attribute reads 42, not None.
void init_hook(zp::Args &a) {
    py::object self = a.self();
    if (self.attr("random_state").is_none()) self.attr("random_state") = py::int_(kDefaultSeed);
    zp::set_allowed_methods(self);
    base().attr("__init__")(self, **zp::mixture_keywords(self, kMixture));
}

// A table that already has one of the listed float types keeps it; another numeric type is
// converted to the first of the list. check_array also refuses empty, one-dimensional and
// non-finite input with a ValueError.
py::object validate(py::object self, py::object X) {
    return kCheckArray()(X, py::arg("estimator") = self, py::arg("dtype") = kFloatDtypes());
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Declared ahead of its body because the method object below needs its address and fit, which
// comes before the body, calls that object.
py::object score_samples(py::object self, py::object X, zp::Truth call_parent);
const zp::Method kScoreSamples{"score_samples", "(self, X, call_parent=False)", score_samples,
                               "The log-likelihood of each row under the mixture (higher is more normal); with "
                               "call_parent the mixture's own score_samples, without the fitted check of the "
                               "threshold."};

// The threshold and method are checked before the mixture is fitted, so a refused setting costs no
// fitting time and leaves the instance's fitted attributes as they were.
py::object fit(py::object self, py::object X, py::object) {
    X = validate(self, X);
    py::object threshold = zp::read<Params>(self).threshold;
    py::object method = zp::read<Params>(self).method;
    const py::int_ zero(0), one(1);
    const bool is_text = py::isinstance<py::str>(method);
    const std::string m = is_text ? method.cast<std::string>() : std::string();
    // Written as the negation of the accepted range, so that a NaN threshold, for which both
    // comparisons are false, is refused too. 0.05 passes; 0 and 1 are both refused. The stddev
    // test below works the same way but has no upper bound.
    if (is_text && m == "quantile" && !(zp::py_lt(zero, threshold) && zp::py_lt(threshold, one)))
        zp::raise(PyExc_ValueError, "Threshold " + text(threshold) + " with method " + text(method) +
                                        " needs to be 0 < threshold < 1");
    if (is_text && m == "stddev" && !zp::py_gt(threshold, zero))
        zp::raise(PyExc_ValueError, "Threshold " + text(threshold) + " with method " + text(method) +
                                        " needs to be 0 < threshold ");
    py::object allowed = self.attr("allowed_methods");
    // A string that names neither rule passes both range tests above and is stopped here, as is a
    // non-string method, for which m is empty. Hence m names an allowed method once
    // likelihood_threshold is called.
    if (!zp::contains(allowed, method))
        zp::raise(PyExc_ValueError, "Method not recognised. Method must be in " + py::repr(allowed).cast<std::string>());
    base().attr("fit")(self, X);
    // call_parent is true because likelihood_threshold_ does not exist yet on a first fit, and the
    // ordinary path would raise NotFittedError. X has been validated above, so nothing is lost by
    // going straight to the mixture.
    py::object L = kScoreSamples(self, X, py::bool_(true));
    self.attr("likelihood_threshold_") =
        py::float_(zp::likelihood_threshold(L, m, py::float_(threshold).cast<double>()));
    return self;
}

// The ordinary path asks for likelihood_threshold_, which fit sets last. A mixture that was fitted
// but whose threshold step failed therefore still counts as unfitted on a first fit.
py::object score_samples(py::object self, py::object X, zp::Truth call_parent) {
    if (call_parent) return base().attr("score_samples")(self, X);
    X = validate(self, X);
    py::list names;
    names.append("likelihood_threshold_");
    kCheckIsFitted()(self, names);
    return base().attr("score_samples")(self, X);
}

py::object decision_function(py::object self, py::object X) {
    // Scored before likelihood_threshold_ is read, so an unfitted detector reports NotFittedError
    // rather than a missing attribute. With a threshold of -10, a row at -12 gets 2 (anomalous)
    // and a row at -9 gets -1 (normal).
    py::object s = kScoreSamples(self, X, py::bool_(false));
    return zp::lib::numpy().attr("subtract")(self.attr("likelihood_threshold_"), s);
}
const zp::Method kDecision{"decision_function", "(self, X)", decision_function,
                           "likelihood_threshold_ minus the row's log-likelihood: 0 or more marks an anomaly."};

// Labels come from the decision score, so the two share one rule. A score of exactly 0 gives -1,
// while a NaN score fails the comparison and gives 1.
py::object predict(py::object self, py::object X) {
    zp::f64_array d = zp::as_f64(kDecision(self, X));
    py::array_t<std::int64_t> out(d.size());
    auto *o = out.mutable_data();
    for (py::ssize_t i = 0; i < d.size(); ++i) o[i] = d.data()[i] >= 0.0 ? -1 : 1;
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Bayesian Gaussian mixture outlier detector.";
    zp::ClassBuilder c(m, "BayesianGMMOutlier", {base()}, "Anomaly class based on Bayesian Gaussian mixture model.");
    c.init<Params>(init_hook);
    c.def("fit", "(self, X, y=None)", fit,
          "Fits the mixture and learns likelihood_threshold_ from the training rows' log-likelihoods "
          "(\"quantile\": their 1 - threshold quantile; \"stddev\": their mean minus threshold deviations of those "
          "below the mode of their density); returns the detector. y is ignored.");
    c.def(kScoreSamples);
    c.def(kDecision);
    c.def("predict", "(self, X)", predict,
          "-1 where the log-likelihood is at or below likelihood_threshold_, 1 elsewhere (NaN included).");
    c.finish();
}
