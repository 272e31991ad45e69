/*
 * Derives a cut-off from training log-likelihoods, either as a quantile or from the spread around
 * the mode of their density, and holds two small helpers for detectors. The stddev method finds
 * the mode with SciPy under the GIL, then runs its kernel without it.
 */
#include "zentra/domain/likelihood_threshold.hpp"
#include "zentra/py/gil.hpp"

#include <span>

#include "zentra/anomaly/likelihood_threshold.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {
// Read from their modules at every call, so a replaced attribute is the one used.
const LazyModule kStats{"scipy.stats"};
const LazyModule kOptimize{"scipy.optimize"};
}  // namespace

double likelihood_threshold(pybind11::handle log_likelihoods, const std::string &method, double threshold) {
    namespace zl = zentra::anomaly::likelihood;
    f64_array L = as_f64(log_likelihoods);
    const std::span<const double> values(L.data(), static_cast<std::size_t>(L.size()));
    if (method == "quantile") {
        ::zentra::py::WithoutGil nogil;
        // The fraction is counted from the other end: a threshold of 0.05 asks for the 0.95
        // quantile.
        return zl::quantile(values, 1.0 - threshold);
    }
    if (method != "stddev") raise(PyExc_ValueError, "unknown likelihood threshold method '" + method + "'");
    pybind11::object density = kStats.attr("gaussian_kde")(L);
    // The optimiser only minimises, so the density is negated and its lowest point is a peak. The
    // estimate comes back as an array, from which the one value is read.
    pybind11::object negated = pybind11::cpp_function(
        [density](pybind11::object x) { return -density(x).cast<f64_array>().data()[0]; });
    const double mode = kOptimize.attr("minimize_scalar")(negated).attr("x").cast<double>();
    zl::StddevThreshold r;
    {
        ::zentra::py::WithoutGil nogil;
        r = zl::stddev_threshold(values, mode, threshold);
    }
    // r is checked only once the GIL is held again, as raising a Python error requires it.
    if (r.below == 0)
        raise(PyExc_ValueError, "The stddev threshold needs training log-likelihoods below the mode of their "
                                "density (" + std::to_string(mode) + "); none lies below it");
    return r.threshold;
}

py::dict mixture_keywords(py::handle self, std::span<const MixtureSetting> settings) {
    py::dict kw;
    // Keyword and attribute share one name, so a setting missing on self raises AttributeError
    // here.
    for (const MixtureSetting &s : settings) kw[s.name] = self.attr(s.name);
    return kw;
}

void set_allowed_methods(py::handle self) {
    py::list allowed;
    allowed.append("quantile");
    allowed.append("stddev");
    self.attr("allowed_methods") = allowed;
}

}  // namespace zentra::py
