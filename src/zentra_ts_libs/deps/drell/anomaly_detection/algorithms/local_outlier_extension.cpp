// The local outlier factor with a fit-and-score operation on one batch.
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kLocalOutlierFactor{"sklearn.neighbors", "LocalOutlierFactor"};

const zp::Where kJobs = zp::Where::parameter_of("ExtendedLocalOutlierFactor", "n_jobs");

// The base cuts the rows of every neighbour search (fit's, and the scoring methods' through
// kneighbors) into effective_n_jobs(self.n_jobs) slices, one pool task each, and its fit takes
// ints alone: these calls run with the capped count (the worker-count rule's refusals first), and
// the parameter is the caller's value again when they end.
py::object base_fit(py::object self, py::object X, py::object y) {
    zp::CappedWorkersAttr cap(self, "n_jobs", kJobs);
    return kLocalOutlierFactor().attr("fit")(self, X, y);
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
    c.def("fit", "(self, X, y=None)", base_fit,
          "The base's fit, its neighbour searches on no more workers than the processors this process may use.");
    c.def(
        "kneighbors", "(self, X=None, n_neighbors=None, return_distance=True)",
        [](py::object self, py::object X, py::object n_neighbors, py::object return_distance) -> py::object {
            zp::CappedWorkersAttr cap(self, "n_jobs", kJobs);
            return kLocalOutlierFactor().attr("kneighbors")(self, X, n_neighbors, return_distance);
        },
        "The base's neighbour search (which score_samples, decision_function, predict and kneighbors_graph "
        "run too), on no more workers than the processors this process may use.");
    c.def(
        "fit_predict_score", "(self, X)",
        [](py::object self, py::object X) -> py::object {
            base_fit(self, X, py::none());
            py::object factors = self.attr("negative_outlier_factor_");
            if (zp::py_truth(self.attr("normalize_score"))) return sig(factors);
            return factors;
        },
        "Fits on `X` and returns `negative_outlier_factor_` itself, or its `sig` when `normalize_score`.");
    c.finish();
}
