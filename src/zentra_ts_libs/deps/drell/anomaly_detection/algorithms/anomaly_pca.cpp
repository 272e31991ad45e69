// The principal-component detector: scikit-learn's PCA on the training rows; a row scores
// its squared reconstruction error.
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kPCA{"sklearn.decomposition", "PCA"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

struct Params {
    template <class D>
    static void declare(D &d) {
        d.param("random_state", nullptr, "Seed of the PCA's randomised solvers.").shown_as("int or None");
        d.param("anomaly_score_option", "reconstruction", "How rows are scored: \"reconstruction\" only.");
        d.param("n_components", 0.9, "Components kept: a count, or the share of variance to explain.");
    }
};

py::object table(py::object X, const char *fn) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X, np.attr("float64"));
    if (a.attr("ndim").cast<int>() != 2)
        zp::raise(PyExc_ValueError, std::string("AnomalyPCA.") + fn + "(): X must be two-dimensional");
    return a;
}

py::object fit(py::object self, py::object X, py::object) {
    py::object option = self.attr("anomaly_score_option");
    if (!py::isinstance<py::str>(option) || option.cast<std::string>() != "reconstruction")
        zp::raise(PyExc_ValueError, "The 'anomaly_score_option' parameter of AnomalyPCA must be \"reconstruction\". Got " +
                                        py::repr(option).cast<std::string>() + " instead.");
    py::object a = table(X, "fit");
    py::object pca = kPCA()(py::arg("n_components") = self.attr("n_components"),
                            py::arg("random_state") = self.attr("random_state"));
    pca.attr("fit")(a);
    self.attr("pca_") = pca;
    self.attr("n_features_in_") = a.attr("shape")[py::int_(1)];
    return self;
}

py::object decision_function(py::object self, py::object X) {
    kCheckIsFitted()(self, "pca_");
    py::object a = table(X, "decision_function");
    py::object pca = self.attr("pca_");
    py::object back = pca.attr("inverse_transform")(pca.attr("transform")(a));
    py::object diff = a - back;
    return zp::lib::numpy().attr("sum")(diff * diff, py::arg("axis") = 1);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The principal-component reconstruction detector.";
    zp::ClassBuilder c(m, "AnomalyPCA", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "scikit-learn's PCA fitted on the training rows; `decision_function` is each row's squared "
                       "reconstruction error (higher is more anomalous).");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Fits the PCA in `pca_`; returns self.");
    c.def("decision_function", "(self, X)", decision_function, "One squared reconstruction error per row of X.");
    c.finish();
}
