// Sparse structure learning detector: a plain graphical lasso of the training table, the
// partial correlations of its precision matrix, feature clusters by affinity propagation, the
// dependency graph (networkx) with its isolated features, and two scores: the squared
// Mahalanobis distance of a row and the negative log conditional likelihood of each feature
// (zentra/anomaly/graphical_scores, without the GIL).
#include <string>

#include "zentra/anomaly/graphical_scores.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zg = zentra::anomaly::graphical;

namespace {

// Learns which features depend directly on each other and scores new rows against that model.
// Fitting stores a graphical lasso and then clusters the features by their partial correlations;
// nearly everything else is derived from the stored lasso on demand. The derivations form a chain:
// precision matrix, partial correlations, graph, isolated features, each step calling the one
// before it. Row scores come from scikit-learn's own Mahalanobis method, while the score per
// feature runs in a kernel without the interpreter lock.
const zp::LazyAttr kGraphicalLasso{"sklearn.covariance", "GraphicalLasso"};
const zp::LazyAttr kAffinityPropagation{"sklearn.cluster", "affinity_propagation"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kFromNumpyArray{"networkx", "from_numpy_array"};
const zp::LazyAttr kIsolates{"networkx", "isolates"};

struct Params {
    // Kept as Python objects so that they reach scikit-learn unchanged and it judges their types
    // and ranges; the one test made here is the max_iter bound in fit.
    py::object alpha, apcluster_params, assume_centered, enet_tol, max_iter, mode, tol;
    template <class D>
    static void declare(D &d) {
        d.param("alpha", &Params::alpha, 0.01, "L1 penalty of the graphical lasso.");
        d.param("assume_centered", &Params::assume_centered, false, "The graphical lasso takes the data as centred.");
        d.param("contamination", 0.1, "Stored for the parameter protocol; no operation reads it.");
        d.param("enet_tol", &Params::enet_tol, 1e-4, "Tolerance of the inner elastic-net solves.");
        d.param("max_iter", &Params::max_iter, 100, "Iteration limit of the graphical lasso.");
        d.param("mode", &Params::mode, "cd", "Graphical-lasso solver mode.");
        d.param("tol", &Params::tol, 1e-4, "Convergence tolerance of the graphical lasso.");
        d.param("apcluster_params", &Params::apcluster_params, nullptr, "Keyword arguments of the affinity-propagation clustering, or None.");
    }
};

// The fitted graphical lasso; scikit-learn's NotFittedError (an AttributeError too) before a fit.
py::object estimator(py::handle self) { return zp::fitted_attr(self, "estimator_"); }

// The partial correlation of i and j is -P_ij / sqrt(P_ii P_jj), so the precision matrix [[2, -1],
// [-1, 2]] gives 0.5 off the diagonal. Nothing is cached: each read does the work again.
py::object partial_corrcoef(py::object self) {
    zp::f64_array P = zp::as_f64(estimator(self).attr("precision_"));
    // The kernel gets a single size p and takes the buffer as p * p values.
    if (P.ndim() != 2 || P.shape(0) != P.shape(1)) zp::raise(PyExc_ValueError, "precision_ must be a square matrix");
    const auto p = P.shape(0);
    zp::f64_array R = zp::new_f64({p, p});
    zg::partial_correlations(P.data(), static_cast<std::size_t>(p), R.mutable_data());
    return std::move(R);
}

py::object graphical_model(py::object self) {
    py::object R = partial_corrcoef(self);
    // The diagonal of ones has to go: it would give every feature a loop to itself, and isolates
    // would then find none. One triangle is enough for an undirected graph, and zeros make no
    // edge. If R[1][0] = 0.4 is the one nonzero entry below the diagonal of three features, the
    // graph has the edge 0-1 and feature 2 is isolated.
    return kFromNumpyArray()(zp::lib::numpy().attr("tril")(R, py::arg("k") = -1));
}

py::object isolates(py::object self) {
    py::object np = zp::lib::numpy();
    // networkx yields the isolated nodes from an iterator, which numpy would wrap as a single
    // object; list() draws them out first.
    py::list nodes = zentra::py::import_module("builtins").attr("list")(kIsolates()(graphical_model(self)));
    // Without the dtype an empty list would become a float array, which cannot be used to index
    // columns.
    return np.attr("array")(nodes, py::arg("dtype") = np.attr("intp"));
}

py::object apcluster(py::object self) {
    py::object given = zp::read<Params>(self).apcluster_params;
    return given.is_none() ? py::dict() : given;
}

// The coordinate-descent solver of the graphical lasso counts its inner iterations in an
// unsigned int.
constexpr long long kMostSolverIterations = 4294967295LL;

py::object fit(py::object self, py::object X) {
    const auto p = zp::read<Params>(self);
    // The limit concerns the "cd" solver alone, so other modes skip it. 4294967295 is accepted;
    // one more raises OverflowError before any fitting starts.
    if (zp::text_is(p.mode, "cd"))
        zp::require_at_most(p.max_iter, kMostSolverIterations,
                            zp::Where::parameter_of("SparseStructureLearning", "max_iter"), PyExc_OverflowError);
    py::object est = kGraphicalLasso()(py::arg("alpha") = zp::read<Params>(self).alpha,
                                       py::arg("assume_centered") = zp::read<Params>(self).assume_centered,
                                       py::arg("enet_tol") = zp::read<Params>(self).enet_tol,
                                       py::arg("max_iter") = zp::read<Params>(self).max_iter, py::arg("mode") = zp::read<Params>(self).mode,
                                       py::arg("tol") = zp::read<Params>(self).tol);
    est.attr("fit")(X);
    // Must come after the lasso's fit and before the clustering: partial_corrcoef_ below reads
    // estimator_, so without this line a first fit would find no model and a refit would cluster
    // the previous one.
    self.attr("estimator_") = est;
    // Read through the property, which turns None into an empty dict that can be unpacked as
    // keywords.
    py::dict kw = py::dict(self.attr("_apcluster_params"));
    // The signed partial correlations serve as similarities, so a pair at -0.8 counts as less
    // alike than a pair at 0.
    py::object result = kAffinityPropagation()(self.attr("partial_corrcoef_"), **kw);
    auto [centers, labels] = zp::unpack_pair(result);
    (void)centers;
    // One label per feature, not per row.
    self.attr("labels_") = labels;
    return self;
}

py::object featurewise(py::object self, py::object X) {
    zp::f64_array P = zp::as_f64(estimator(self).attr("precision_"));
    zp::f64_array m = zp::as_f64(estimator(self).attr("location_"));
    zp::f64_array x = zp::as_f64(X);
    if (x.ndim() != 2) zp::raise(PyExc_ValueError, "featurewise_anomaly_score(): X must be two-dimensional");
    const auto n = x.shape(0), p = x.shape(1);
    // The kernel receives bare pointers and takes all sizes from the table, so P must be p by p
    // and the means p long.
    if (P.ndim() != 2 || P.shape(0) != p || P.shape(1) != p || m.size() != p)
        zp::raise(PyExc_ValueError, "featurewise_anomaly_score(): X has " + std::to_string(p) +
                                        " features; the model was fitted on " + std::to_string(m.size()));
    zp::f64_array out = zp::new_f64({n, p});
    const zg::Table t{x.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p), p, 1};
    {
        ::zentra::py::WithoutGil nogil;
        // The local arrays P, m, x and out own the buffers for as long as the lock is released.
        zg::conditional_scores(P.data(), m.data(), t, out.mutable_data());
    }
    return std::move(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sparse structure learning detector.";
    zp::ClassBuilder c(m, "SparseStructureLearning", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Outlier detector over a sparse Gaussian graphical model of the features: rows scored by "
                       "their squared Mahalanobis distance (anomaly_score), features by their negative log "
                       "conditional likelihood (featurewise_anomaly_score); higher is more anomalous.  The "
                       "properties are computed from estimator_ on every read.");
    // Set on the instance, not declared as a parameter, so get_params does not list it. Helpers
    // such as scikit-learn's is_classifier have long read this attribute.
    c.init<Params>([](zp::Args &a) { a.self().attr("_estimator_type") = "classifier"; });
    c.def("fit", "(self, X)", fit, "Fits the graphical lasso and clusters the features; returns the detector.");
    // For the precision matrix [[2, -1], [-1, 2]] and zero means, the row (1, 1) scores 2 and the
    // row (1, -1) scores 6.
    c.def("anomaly_score", "(self, X)",
          [](py::object self, py::object X) { return estimator(self).attr("mahalanobis")(X); },
          "Squared Mahalanobis distance of each row from location_ under precision_.");
    c.def("featurewise_anomaly_score", "(self, X)", featurewise,
          "0.5 ln(2 pi / P_ii) + (0.5 / P_ii) ((x - m) P)_i^2 per row and feature.");
    c.def("_check_is_fitted", "(self)",
          [](py::object self) {
              py::list names;
              // Most of these names are properties that read estimator_. Before a fit their
              // getters raise an error that is also an AttributeError, so the check sees them as
              // absent and not as broken. labels_ is stored last in fit, so its presence shows
              // that the clustering finished too.
              for (const char *n : {"covariance_", "labels_", "location_", "n_iter_", "partial_corrcoef_", "precision_"})
                  names.append(n);
              kCheckIsFitted()(self, names);
              return py::none();
          },
          "Raises scikit-learn's NotFittedError unless the fitted attributes are readable.");
    c.property("location_", [](py::object self) { return estimator(self).attr("location_"); },
                   "The graphical lasso's column means.");
    c.property("covariance_", [](py::object self) { return estimator(self).attr("covariance_"); },
                   "The graphical lasso's covariance.");
    c.property("precision_", [](py::object self) { return estimator(self).attr("precision_"); },
                   "The graphical lasso's sparse precision.");
    c.property("n_iter_", [](py::object self) { return estimator(self).attr("n_iter_"); },
                   "The graphical lasso's iteration count.");
    c.property("partial_corrcoef_", partial_corrcoef, "New matrix of partial correlations (diagonal 1).");
    c.property("graphical_model_", graphical_model,
                   "New undirected weighted networkx graph of the features from the lower triangle of the partial "
                   "correlations.");
    c.property("isolates_", isolates, "New array of the features without an edge, ascending.");
    c.property("_apcluster_params", apcluster, "apcluster_params, or a new empty dict when it is None.");
    c.finish();
}
