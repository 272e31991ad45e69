// Kernel density detector: rows in sparse regions of the training rows score high.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kKernelDensity{"sklearn.neighbors", "KernelDensity"};
const zp::LazyAttr kGridSearchCV{"sklearn.model_selection", "GridSearchCV"};
const zp::LazyAttr kKFold{"sklearn.model_selection", "KFold"};

// Only bandwidth gets a typed member, a Python object because it may hold a number or a string;
// the other settings are read by name from the detector in density_settings.
struct Params {
    py::object bandwidth;
    template <class D>
    static void declare(D &d) {
        d.param("algorithm", "auto", "Tree algorithm of the density estimator.").shown_as("str");
        d.param("atol", 0.0, "Absolute tolerance of the density evaluation.").shown_as("float");
        d.param("bandwidth", &Params::bandwidth, 1.0, "Kernel bandwidth, or \"auto\": the best of ten values in [0, 2] by three-fold "
                                  "cross-validated likelihood.")
            .shown_as("float or 'auto'");
        d.param("breadth_first", true, "Breadth-first tree traversal.").shown_as("bool");
        d.param("contamination", 0.1, "Stored only.").shown_as("float");
        d.param("kernel", "gaussian", "Kernel of the density estimator.").shown_as("str");
        d.param("leaf_size", 40, "Leaf size of the tree.").shown_as("int");
        d.param("metric", "euclidean", "Distance metric.").shown_as("str");
        d.param("rtol", 0.0, "Relative tolerance of the density evaluation.").shown_as("float");
        d.param("metric_params", nullptr, "Extra arguments of the metric.").shown_as("dict or None");
    }
};

// Reads the settings from the detector on each call, so a changed attribute takes effect at the
// next fit. The bandwidth is left out because the grid search varies it and fit adds the resolved
// value.
py::dict density_settings(py::object self) {
    py::dict kw;
    for (const char *name : {"algorithm", "atol", "breadth_first", "kernel", "leaf_size", "metric", "rtol", "metric_params"})
        kw[name] = self.attr(name);
    return kw;
}

py::object auto_discover(py::object self, py::object X) {
    // Both ends are included, so the step is 2/9: 0, 0.222, 0.444 and so on up to 2.
    py::object bandwidths = zp::lib::numpy().attr("linspace")(0, 2, 10);
    py::dict grid_values;
    grid_values["bandwidth"] = bandwidths;
    // With no scoring argument the search ranks candidates by KernelDensity's own score, the total
    // log-likelihood of the held-out rows. KFold does not shuffle by default, so the folds are
    // contiguous blocks and row order can change the choice; fewer than three rows raise an error.
    py::object grid = kGridSearchCV()(kKernelDensity()(**density_settings(self)), grid_values,
                                      py::arg("cv") = kKFold()(py::arg("n_splits") = 3));
    grid.attr("fit")(X);
    self.attr("bandwidth_") = grid.attr("best_params_")["bandwidth"];
    zentra::py::import_module("sys").attr("stdout").attr("write")(py::str(self.attr("bandwidth_")) + py::str("\n"));
    return py::none();
}
const zp::Method kAutoDiscover{"_auto_discover_bandwidth", "(self, X)", auto_discover,
                               "Three-fold cross-validated choice of the bandwidth among numpy.linspace(0, 2, 10); "
                               "sets bandwidth_ and prints it."};

py::object fit(py::object self, py::object X) {
    py::object bandwidth = zp::read<Params>(self).bandwidth;
    // The type test comes first, so a number is never compared with text. Any other string takes
    // the else branch and reaches KernelDensity unchanged.
    if (py::isinstance<py::str>(bandwidth) && zp::py_eq(bandwidth, py::str("auto")))
        kAutoDiscover(self, X);
    else
        self.attr("bandwidth_") = bandwidth;
    py::dict kw = density_settings(self);
    kw["bandwidth"] = self.attr("bandwidth_");
    py::object estimator = kKernelDensity()(**kw);
    estimator.attr("fit")(X);
    // Stored only once fitting has succeeded: if it raises, an earlier estimator_ stays in place
    // although bandwidth_ has already been replaced.
    self.attr("estimator_") = estimator;
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Kernel density anomaly detector.";
    zp::ClassBuilder c(m, "KDE", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores rows by the negated log density of a kernel density estimate of the training rows "
                       "(higher is more anomalous). With bandwidth \"auto\" the bandwidth is searched (the grid "
                       "starts at 0, which the density estimator refuses: that candidate fails with a warning and "
                       "scores NaN in the search).");
    c.init<Params>();
    c.def("fit", "(self, X)", fit, "Fits the density estimator (after the bandwidth search for \"auto\"); returns self.");
    c.def(kAutoDiscover);
    // Needs estimator_, which fit sets. A log density of -9 gives 9 and one of 0.5 gives -0.5, so
    // scores can be negative; contamination plays no part.
    c.def("anomaly_score", "(self, X)",
          [](py::object self, py::object X) { return -self.attr("estimator_").attr("score_samples")(X); },
          "Minus the log density of every row of X.");
    c.finish();
}
