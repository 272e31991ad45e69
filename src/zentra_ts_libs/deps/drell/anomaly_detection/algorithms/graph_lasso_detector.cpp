// Graphical lasso with a shrinkage fallback: scikit-learn's GraphicalLasso fit first; when its
// solver reports a floating-point failure, the problem is solved again on shrunk copies of the
// centred empirical covariance (shrinkage 0.1, 0.2, ... by repeated addition, ten tries).
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The fallback's facilities, read from the module at every call.
const zp::LazyModule kCovariance{"sklearn.covariance"};

zp::Persistent g_logger;

py::object base() { return zp::import_attr("sklearn.covariance", "GraphicalLasso"); }

bool is_floating_point_error(py::error_already_set &e) { return e.matches(PyExc_FloatingPointError); }

py::object fit(py::object self, py::object X) {
    try {
        base().attr("fit")(self, X);
        return self;
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;  // Ctrl-C ends the fit as KeyboardInterrupt
        if (!is_floating_point_error(e)) {
            if (!e.trace().is_none()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
            g_logger.obj().attr("error")(py::str(e.value()), py::arg("exc_info") = e.value());
            zp::raise_from(e, PyExc_Exception, "Error while training AnomalyGraphLasso");
        }
    }
    py::object np = zp::lib::numpy();
    py::object S0 = kCovariance.attr("empirical_covariance")(np.attr("asarray")(X), py::arg("assume_centered") = false);
    double s = 0.1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        try {
            py::object shrunk = kCovariance.attr("shrunk_covariance")(S0, py::arg("shrinkage") = s);
            py::tuple r = kCovariance.attr("graphical_lasso")(shrunk, self.attr("alpha"), py::arg("return_n_iter") = true);
            self.attr("covariance_") = np.attr("array")(r[0], py::arg("copy") = true);
            self.attr("precision_") = np.attr("array")(r[1], py::arg("copy") = true);
            self.attr("n_iter_") = r[2];
            return self;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FloatingPointError)) throw;
            if (attempt == 9)
                zp::raise_from(e, PyExc_FloatingPointError,
                               "AnomalyGraphLasso: the graphical lasso failed on the empirical covariance and on "
                               "ten shrunk covariances (shrinkage 0.1 to 1.0); no precision matrix was learnt");
        }
        s += 0.1;
    }
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Graphical lasso with shrinkage fallback.";
    g_logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("LOGGER") = g_logger.obj();
    zp::ClassBuilder c(m, "AnomalyGraphLasso", {base()},
                       "GraphicalLasso whose fit retries on shrunk covariances when the solver fails with a "
                       "FloatingPointError: up to ten solves at shrinkage 0.1, 0.2, ... (alpha of the estimator, "
                       "the solver's other defaults), keeping copies of the first accepted solution.  When every "
                       "try fails, fit raises FloatingPointError.  Any other failure of the first fit is logged "
                       "through LOGGER and raised as \"Error while training AnomalyGraphLasso\".");
    c.def("fit", "(self, X)", fit, "Fits the sparse precision of the rows of X; returns the estimator.");
    c.finish();
}
