// The thresholds that mixture outlier detectors learn on the per-row log-likelihoods of their
// training rows (kernels in zentra/anomaly/likelihood_threshold):
//
// - "quantile": numpy's quantile of the values at level 1 - threshold;
// - "stddev": the mode of SciPy's gaussian_kde of the values (minimize_scalar of the negated
//   density, Brent from the bracket 0, 1), then mean - threshold * the population standard
//   deviation of the values strictly below the mode.  When no value lies below the mode the
//   spread does not exist: ValueError, rather than a NaN threshold that labels every row normal.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>

#include "zentra/domain/param_grid.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py {

namespace py = pybind11;

double likelihood_threshold(pybind11::handle log_likelihoods, const std::string &method, double threshold);

// ---- the mixture outlier detectors (GMMOutlier, BayesianGMMOutlier) ----------------------

// A constructor parameter of the mixture itself, handed to it unchanged: its name, its
// default and, where it says more than the mixture's name, its doc.
struct MixtureSetting {
    const char *name;
    GridValue value;
    const char *doc = nullptr;
};

// The threshold rule's two parameters, then the mixture's settings in their order (each
// documented by the mixture's class name, the first as "Mixture components (<mixture>).").
struct MixtureDetectorParams {
    py::object threshold, method;

    template <class D>
    static void declare_detector(D &d, std::span<const MixtureSetting> settings, const std::string &mixture) {
        using P = MixtureDetectorParams;
        d.param("threshold", &P::threshold, 0.99,
                "Rule parameter: quantile level 1 - threshold (\"quantile\"), or the number of deviations below "
                "the mean (\"stddev\").");
        d.param("method", &P::method, "quantile", "Threshold rule: \"quantile\" or \"stddev\".");
        bool first = true;
        for (const MixtureSetting &s : settings) {
            const std::string doc = s.doc ? std::string(s.doc)
                                          : first ? "Mixture components (" + mixture + ")." : mixture + ".";
            if (s.value.is_none())
                d.param(s.name, nullptr, doc);
            else
                d.param(s.name, s.value.to_python(), doc);
            first = false;
        }
    }
};

// The mixture's constructor keywords: every setting's stored value.
py::dict mixture_keywords(py::handle self, std::span<const MixtureSetting> settings);

// Sets `allowed_methods` to ["quantile", "stddev"].
void set_allowed_methods(py::handle self);

}  // namespace zentra::py
