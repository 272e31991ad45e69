// The local outlier factor with a fit-and-score operation on one batch.
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kLocalOutlierFactor{"sklearn.neighbors", "LocalOutlierFactor"};

// The base's neighbour searches get n_jobs as given: a count no pool can be sized from is
// refused before the base's fit, with the package's worker-count rule.
void require_jobs(py::handle self) {
    zp::require_worker_count(self.attr("n_jobs"), zp::Where::parameter_of("ExtendedLocalOutlierFactor", "n_jobs"));
}

py::object sig(py::object x) {
    py::object minus = py::reinterpret_steal<py::object>(PyNumber_Negative(x.ptr()));
    if (!minus) throw py::error_already_set();
    return py::int_(1) / (py::int_(1) + zp::np().attr("exp")(minus));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The extended local outlier factor.";
    py::object lof = kLocalOutlierFactor();
    zp::def(m, "sig", "(x)", sig, "The logistic function 1 / (1 + exp(-x)), element by element.");
    zp::ClassBuilder c(m, "ExtendedLocalOutlierFactor", {lof},
                       "scikit-learn's LocalOutlierFactor with `fit_predict_score`: the negative outlier factors of "
                       "the rows it is fitted on (higher is more normal), squashed into (0, 1) when "
                       "`normalize_score`.");
    c.init("(self, n_neighbors=20, *, algorithm='auto', leaf_size=30, metric='minkowski', p=2, metric_params=None, "
           "contamination='auto', novelty=False, n_jobs=None, normalize_score=False)");
    c.def(
        "fit", "(self, X, y=None)",
        [](py::object self, py::object X, py::object y) -> py::object {
            require_jobs(self);
            return kLocalOutlierFactor().attr("fit")(self, X, y);
        },
        "The base's fit, once `n_jobs` is a worker count a pool can be sized from.");
    c.def(
        "fit_predict_score", "(self, X)",
        [](py::object self, py::object X) -> py::object {
            require_jobs(self);
            kLocalOutlierFactor().attr("fit")(self, X);
            py::object factors = self.attr("negative_outlier_factor_");
            if (zp::py_truth(self.attr("normalize_score"))) return sig(factors);
            return factors;
        },
        "Fits on `X` and returns `negative_outlier_factor_` itself, or its `sig` when `normalize_score`.");
    c.finish();
}
