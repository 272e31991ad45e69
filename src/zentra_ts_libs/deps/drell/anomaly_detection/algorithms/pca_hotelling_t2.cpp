// PCA Hotelling T2 detector: the squared scores of the leading principal components of each row,
// each divided by its component's singular value, against an F-distribution control limit.
#include <Eigen/Dense>

#include <cmath>

#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/pca_detectors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

const zp::LazyAttr kPCA{"sklearn.decomposition", "PCA"};
const zp::LazyAttr kF{"scipy.stats", "f"};
const zp::LazyAttr kChi2{"scipy.stats", "chi2"};

// Only scale is bound to a member, so read<Params> yields that one; alpha is fetched by name with
// read_param where the limits are computed.
struct Params {
    py::object scale;
    template <class D>
    static void declare(D &d) {
        d.param("scale", &Params::scale, true, "Standardise the columns (StandardScaler) before the analysis.");
        d.param("variance_threshold", 0.90, "Smallest cumulative explained-variance ratio of the kept components.");
        d.param("alpha", 0.05, "Significance level of both control limits (quantiles at 1 - alpha).");
    }
};

// NumPy's asarray returns the same array when it is already float64, so the result may share
// memory with the caller's data and must not be written to.
py::object as_float(py::object X) { return zp::lib::numpy().attr("asarray")(X, py::arg("dtype") = "float64"); }

// Takes the prepared table and the component count k from fit_components, then fits a second
// analysis cut to k, so that transform and singular_values_ both have exactly k entries when rows
// are scored. The target argument is ignored.
py::object fit(py::object self, py::object X, py::object) {
    const zp::PcaStart start = zp::fit_components(self, X);
    X = start.X;
    const py::ssize_t k = start.k;
    const py::ssize_t n = X.attr("shape").cast<py::tuple>()[0].cast<py::ssize_t>();
    py::object pca = kPCA()(py::arg("n_components") = k);
    self.attr("pca") = pca;
    pca.attr("fit")(X);
    // n - k is both a divisor of the factor below and the F distribution's second degrees of
    // freedom, so it has to be positive: 5 rows with 5 kept components are refused.
    if (n <= k)
        zp::raise(PyExc_ValueError, "AnomalyPCA_HOTELLING_T2: the " + std::to_string(k) + " kept components leave no "
                                    "degrees of freedom for the control limit with " + std::to_string(n) +
                                    " training rows; give more rows or a lower variance_threshold");
    const double kd = static_cast<double>(k), nd = static_cast<double>(n);
    // Computed in doubles to avoid integer division. With k = 2 and n = 10 the factor is 2 * 9 / 8
    // = 2.25.
    const double c = (kd * (nd - 1.0)) / (nd - kd);
    // A smaller alpha raises both limits: 0.05 asks for the 0.95 quantiles, 0.01 for the 0.99
    // ones.
    const double level = 1.0 - zp::read_param<double>(self, "alpha");
    const double F = kF().attr("ppf")(py::arg("q") = level, py::arg("dfn") = k, py::arg("dfd") = n - k).cast<double>();
    const double X2 = kChi2().attr("ppf")(level, k).cast<double>();
    self.attr("ucl") = py::float_(c * F);
    self.attr("ucl_chi2") = py::float_(c * X2);
    return self;
}

// Rows go through the same steps as the training table: conversion, optional scaling, projection,
// then one sum per row. The pca attribute being None is the mark of an untrained model.
py::array anomaly_score(py::object self, py::object X) {
    py::object pca = self.attr("pca");
    if (pca.is_none()) zp::raise(PyExc_Exception, "Please train the model.");
    X = as_float(X);
    // The flag is read on each call, and a scaler of None skips the step.
    if (py::bool_(zp::read<Params>(self).scale) && !self.attr("scaler").is_none())
        X = self.attr("scaler").attr("transform")(X);
    zp::f64_array T = zp::as_f64(pca.attr("transform")(X));
    zp::f64_array sv = zp::as_f64(pca.attr("singular_values_"));
    const py::ssize_t rows = T.shape(0), k = T.shape(1);
    zp::f64_array out = zp::new_f64({rows});
    for (py::ssize_t i = 0; i < rows; ++i) {
        double s = 0.0;
        // T is walked as one row-major buffer: with k = 3, row 2 and column 1 sit at 2 * 3 + 1 =
        // 7. Scores 3 and 4 with singular values 9 and 2 give 9/9 + 16/2 = 9.
        for (py::ssize_t j = 0; j < k; ++j) s += T.data()[i * k + j] * T.data()[i * k + j] / sv.data()[j];
        out.mutable_data()[i] = s;
    }
    return std::move(out);
}

// Defined ahead of predict, which calls it; the module block registers this same object, so
// signature and description are kept in one place.
const zp::Method kScore{"anomaly_score", "(self, X)", anomaly_score,
                        "Sum over the kept components of the squared component score divided by the singular value."};

// Scoring runs first, so an untrained model is refused there, before a label is made.
py::object predict(py::object self, py::object X) { return zp::labels_at_control_limit(self, kScore(self, X)); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "PCA Hotelling T2 detector.";
    zp::ClassBuilder c(m, "AnomalyPCA_HOTELLING_T2", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores rows by their squared scores on the leading principal components that reach "
                       "variance_threshold, each divided by the component's singular value; `predict` labels rows "
                       "at or above the F control limit ucl -1.0, the others 1.0 (ucl_chi2 is kept for callers). "
                       "The attributes pca, scaler (None), ucl and ucl_chi2 (0) exist from construction on.");
    // The None placed in pca is what lets a score asked for before fit end in the "Please train
    // the model." error instead of a missing attribute.
    c.init<Params>([](zp::Args &a) {
        a.self().attr("pca") = py::none();
        a.self().attr("scaler") = py::none();
        a.self().attr("ucl") = py::int_(0);
        a.self().attr("ucl_chi2") = py::int_(0);
    });
    c.def("fit", "(self, X, y=None)", fit, "Fits the scaler, the analysis and both control limits.");
    c.def(kScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kScore(self, X); },
          "The same as anomaly_score.");
    c.def("predict", "(self, X)", predict, "-1.0 for scores at or above ucl, 1.0 below it.");
    c.def("set_params", "(self, **kwarg)", zp::set_pca_params,
          "Stores scale, variance_threshold and alpha when given; other keys are ignored.");
    c.finish();
}
