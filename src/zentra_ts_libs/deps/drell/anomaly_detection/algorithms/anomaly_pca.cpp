// Principal-component anomaly detector: rows scored by their reconstruction error under a
// principal component analysis of the training rows.
#include <Eigen/Dense>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/choice.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// How rows are scored (one rule so far).
enum class ScoreOption { reconstruction };

}  // namespace

// The explicit specialisation of a template from zentra::py cannot be declared inside the unnamed
// namespace, so that namespace is closed before it and opened again after it. A new ScoreOption
// value needs its text added to names as well.
template <>
struct zentra::py::ChoiceNames<ScoreOption> {
    static constexpr std::pair<const char *, ScoreOption> names[] = {{"reconstruction", ScoreOption::reconstruction}};
};

namespace {

const zp::LazyAttr kPCA{"sklearn.decomposition", "PCA"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// n_components stays a Python object so that a count such as 3 and a share such as 0.9 both reach
// PCA with their own type, which is how PCA tells the two meanings apart.
struct Params {
    py::object random_state;
    ScoreOption anomaly_score_option = ScoreOption::reconstruction;
    py::object n_components;
    template <class D>
    static void declare(D &d) {
        d.param("random_state", &Params::random_state, nullptr, "Seed of the analysis' randomised solvers.");
        d.param("anomaly_score_option", &Params::anomaly_score_option, "reconstruction",
                "How rows are scored: \"reconstruction\", the squared distance to their reconstruction.");
        d.param("n_components", &Params::n_components, 0.9,
                "Components kept: a count, or the share of the variance they explain (a float below 1).");
    }
};

// Both fit and scoring pass through here, so the two see the same layout. A vector of shape (5,)
// becomes one column of shape (5, 1); a scalar or a 3-D array raises ValueError.
py::object as_table(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(X, py::arg("dtype") = np.attr("float64"));
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    if (a.attr("ndim").cast<int>() != 2) zp::raise(PyExc_ValueError, "AnomalyPCA: X must be a 2-D table.");
    return a;
}

py::object fit(py::object self, py::object X, py::object) {
    const auto p = zp::read<Params>(self);
    py::object pca = kPCA()(py::arg("n_components") = p.n_components, py::arg("random_state") = p.random_state);
    pca.attr("fit")(as_table(X));
    // Stored after the fit has succeeded: if PCA refuses the rows, a pca_ from an earlier fit
    // stays in place.
    self.attr("pca_") = pca;
    return self;
}

// Squared length of each row's difference from its reconstruction mean + (x - mean) C^T C.
py::array reconstruction_error(py::object self, py::object X) {
    zp::read<Params>(self);
    kCheckIsFitted()(self, "pca_");
    py::object pca = self.attr("pca_");
    zp::f64_array a = zp::as_f64(as_table(X));
    zp::f64_array c = zp::as_f64(pca.attr("components_"));
    zp::f64_array mu = zp::as_f64(pca.attr("mean_"));
    // Tested before the maps are built, because the product with C.transpose() needs equal column
    // counts and Eigen checks them by assertion at most.
    if (a.shape(1) != c.shape(1))
        zp::raise(PyExc_ValueError, "AnomalyPCA: X has " + std::to_string(a.shape(1)) + " columns, the fitted rows had " +
                                        std::to_string(c.shape(1)) + ".");
    // Allocated while the GIL is still held, since creating a NumPy array needs the interpreter.
    // The block below touches raw buffers and Eigen temporaries alone.
    zp::f64_array out = zp::new_f64({a.shape(0)});
    {
        ::zentra::py::WithoutGil nogil;
        const Eigen::Map<const RowMat> Xm(a.data(), a.shape(0), a.shape(1));
        const Eigen::Map<const RowMat> C(c.data(), c.shape(0), c.shape(1));
        const Eigen::Map<const Eigen::RowVectorXd> m(mu.data(), mu.size());
        const RowMat centred = Xm.rowwise() - m;
        // Projecting first keeps the intermediate as narrow as the number of components, instead
        // of forming the square matrix C^T C. With C = (1, 0) and a centred row (3, 4), the
        // projection is 3, the way back gives (3, 0), the residual is (0, 4) and the score is 16.
        const RowMat residual = centred - (centred * C.transpose()) * C;
        Eigen::Map<Eigen::VectorXd>(out.mutable_data(), a.shape(0)) = residual.rowwise().squaredNorm();
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Principal-component anomaly detector.";
    zp::ClassBuilder c(m, "AnomalyPCA", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores each row by its squared reconstruction error under scikit-learn's PCA of the "
                       "training rows; higher means more anomalous.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Fits the analysis (`pca_`) on the rows of X; y is not used.");
    c.def("decision_function", "(self, X)", reconstruction_error,
          "One score per row of X: its squared distance to its reconstruction from the kept components.");
    c.finish();
}
