// PCA residual Q detector: the length of each row's residual outside the leading principal
// subspace of the training rows, with a control limit from the discarded singular values.
#include <Eigen/Dense>

#include <cmath>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/pca_detectors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

const zp::LazyAttr kPCA{"sklearn.decomposition", "PCA"};
const zp::LazyAttr kNorm{"scipy.stats", "norm"};

// Only scale has a member to be read through read<Params>; fit looks alpha up by name.
struct Params {
    py::object scale;
    template <class D>
    static void declare(D &d) {
        d.param("scale", &Params::scale, true, "Standardise the columns (StandardScaler) before the analysis.");
        d.param("variance_threshold", 0.7, "Smallest cumulative explained-variance ratio of the kept components.");
        d.param("alpha", 0.05, "Significance level of the control limit (normal quantile at 1 - alpha).");
    }
};

py::object as_float(py::object X) { return zp::lib::numpy().attr("asarray")(X, py::arg("dtype") = "float64"); }

// Splits the full analysis at k: the singular values from index k on give the control limit, and a
// second analysis with k components is stored for scoring. The target argument is ignored.
py::object fit(py::object self, py::object X, py::object) {
    const zp::PcaStart start = zp::fit_components(self, X);
    X = start.X;
    py::object full = start.full;
    const py::ssize_t k = start.k;
    const py::ssize_t cols = X.attr("shape").cast<py::tuple>()[1].cast<py::ssize_t>();
    // With every column's direction kept there is no discarded part left to measure, so the fit
    // stops before any limit is computed.
    if (k == cols) zp::raise(PyExc_Exception, "variance_threshold should be reduced");
    zp::f64_array sv = zp::as_f64(full.attr("singular_values_"));
    double q1 = 0, q2 = 0, q3 = 0;
    // The sums run over the discarded values only: a tail of 2 and 1 gives q1 = 3, q2 = 5 and q3 =
    // 9. A table with fewer rows than columns may have no value past k, and all three then stay 0.
    for (py::ssize_t i = k; i < sv.size(); ++i) {
        const double s = sv.data()[i];
        q1 += s;
        q2 += s * s;
        q3 += s * s * s;
    }
    // The default of 1 stands when the tail is empty or all zero, which keeps 0/0 out of the
    // formula. For the tail 2 and 1, h0 = 1 - 54/75 = 0.28.
    double h0 = 1.0;
    if (std::abs(q2) > 0) h0 = 1.0 - (2.0 * q1 * q3) / (3.0 * q2 * q2);
    // The one-sided normal quantile: alpha = 0.05 gives about 1.645.
    const double z = kNorm().attr("ppf")(1.0 - zp::read_param<double>(self, "alpha")).cast<double>();
    double ucl = 0.0;
    // q1 divides both terms below, so a zero sum skips them and leaves the limit at 0.
    if (std::abs(q1) > 0) {
        const double a = 1.0 + (q2 * h0 * (h0 - 1.0)) / (q1 * q1);
        const double b = (z * h0 * std::sqrt(2.0 * q2)) / q1;
        ucl = (a + b) * q1;
    }
    self.attr("ucl") = py::float_(ucl);
    // Refitted on the same prepared table with k components, so that components_ has k rows and
    // spans just the kept subspace.
    py::object pca = kPCA()(py::arg("n_components") = k);
    self.attr("pca") = pca;
    pca.attr("fit")(X);
    return self;
}

// Uses only components_ of the stored analysis: the rows are not shifted by its mean, so distances
// are measured to a subspace through the origin.
py::array anomaly_score(py::object self, py::object X) {
    py::object pca = self.attr("pca");
    if (pca.is_none()) zp::raise(PyExc_Exception, "Please train the model.");
    X = as_float(X);
    if (py::bool_(zp::read<Params>(self).scale) && !self.attr("scaler").is_none())
        X = self.attr("scaler").attr("transform")(X);
    zp::f64_array a = zp::as_f64(X);
    zp::f64_array c = zp::as_f64(pca.attr("components_"));
    // The maps below wrap raw pointers with the sizes given here, so the column counts must agree
    // before the product is formed.
    if (a.ndim() != 2 || c.ndim() != 2 || a.shape(1) != c.shape(1))
        zp::raise(PyExc_ValueError, "AnomalyPCA_RESIDUAL_Q: X must have the " + std::to_string(c.shape(1)) +
                                        " columns of the training table");
    // Both maps view the arrays' buffers without a copy, so a and c have to outlive them; the
    // row-major type matches the order of the NumPy data.
    const Eigen::Map<const RowMat> Xm(a.data(), a.shape(0), a.shape(1));
    const Eigen::Map<const RowMat> C(c.data(), c.shape(0), c.shape(1));
    // Allocated before the GIL is released, because creating a Python array needs it; the block
    // below touches plain buffers only.
    zp::f64_array out = zp::new_f64({a.shape(0)});
    {
        ::zentra::py::WithoutGil nogil;
        // The rows of C are orthonormal, so the product is the projection on the kept subspace.
        // For C = (1, 0) the row (3, 4) projects to (3, 0) and leaves (0, 4), length 4.
        // Multiplying by the transpose first keeps the intermediate at rows x k instead of columns
        // x columns.
        const RowMat R = Xm - (Xm * C.transpose()) * C;
        Eigen::Map<Eigen::VectorXd>(out.mutable_data(), a.shape(0)) = R.rowwise().norm();
    }
    return std::move(out);
}

// One object serves the registered method, decision_function and predict, so all three share a
// single scoring path.
const zp::Method kScore{"anomaly_score", "(self, X)", anomaly_score,
                        "Length of each row's residual outside the kept subspace (through the origin)."};

py::object predict(py::object self, py::object X) { return zp::labels_at_control_limit(self, kScore(self, X)); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "PCA residual Q detector.";
    zp::ClassBuilder c(m, "AnomalyPCA_RESIDUAL_Q", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores rows by the length of their residual outside the leading principal components that "
                       "reach variance_threshold; `predict` labels rows at or above the control limit ucl -1.0, "
                       "the others 1.0. The attributes pca, scaler (None) and ucl (0) exist from construction on.");
    // The attributes exist before fit so that scoring can test pca for None and report an
    // untrained model.
    c.init<Params>([](zp::Args &a) {
        a.self().attr("pca") = py::none();
        a.self().attr("scaler") = py::none();
        a.self().attr("ucl") = py::int_(0);
    });
    c.def("fit", "(self, X, y=None)", fit, "Fits the scaler, the analysis and the control limit.");
    c.def(kScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kScore(self, X); },
          "The same as anomaly_score.");
    c.def("predict", "(self, X)", predict, "-1.0 for scores at or above ucl, 1.0 below it.");
    c.def("set_params", "(self, **kwarg)", zp::set_pca_params,
          "Stores scale, variance_threshold and alpha when given; other keys are ignored.");
    c.finish();
}
