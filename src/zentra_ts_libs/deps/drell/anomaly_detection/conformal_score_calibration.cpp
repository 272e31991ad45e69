// Calibration of anomaly scores against the scores of clean data: conformal quantiles,
// conformal and empirical values, and the conformal anomaly threshold.
#include <cmath>
#include <limits>
#include <vector>

#include "zentra/anomaly/score_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {


// The 121 evenly spaced levels 0, 1/120, ..., 1 (numpy's linspace), as a fresh list per
// instance: an array default would break scikit-learn's comparison of parameters with
// their defaults.
py::object default_levels() { return zp::np().attr("linspace")(0, 1, 121).attr("tolist")(); }

// For the scores 1, 2, 3, 4 at percentile 50 the level is ceil(5 * 0.5) / 4 = 0.75. That falls at
// position 0.75 * 3 = 2.25 of the sorted scores, and "higher" moves up to position 3, giving 4.
// The n + 1 and the rounding up both push the quantile towards the larger scores.
py::object conformal_percentile(py::object scores, py::object percentile) {
    py::object arr = zp::np().attr("asarray")(scores);
    const py::ssize_t n = py::len(arr);
    py::object share = zp::np().attr("true_divide")(percentile, 100);
    py::object level = zp::np().attr("ceil")(py::int_(n + 1) * share) / py::int_(n);
    // Percentile 100 of four scores would give the level 5/4, and numpy refuses levels above 1.
    level = zp::np().attr("minimum")(level, 1);
    return zp::np().attr("quantile")(arr, level, py::arg("method") = "higher");
}

// The scores to calibrate, one per element of a one-dimensional input.
zp::f64_array score_values(py::object anomaly_score) {
    // A column of shape (n, 1), such as the one GeneralizedAnomalyModel's predict returns, is
    // refused and has to be flattened by the caller. So is a bare number.
    py::array arr = zp::np().attr("asarray")(anomaly_score);
    if (arr.ndim() != 1)
        zp::raise(PyExc_ValueError, "anomaly_score must be one-dimensional (one score per element), got " +
                                        std::to_string(arr.ndim()) + " dimensions");
    return zp::as_f64(arr);
}

py::object conformal_fit(py::object self, py::object s_healthy) {
    self.attr("s_healthy_") = s_healthy;
    py::list quantiles;
    // Copying into a new list accepts an array or a tuple of levels, and keeps later edits of
    // outlier_levels away from the fitted state. Changed levels take effect at the next fit.
    py::list alphas = py::list(self.attr("outlier_levels"));
    self.attr("alpha_list_") = alphas;
    for (py::handle alpha : alphas) {
        // The C call returns a new reference, which is taken over here, or null with a Python
        // error set, which is rethrown below.
        py::object rest = py::reinterpret_steal<py::object>(PyNumber_Subtract(py::int_(1).ptr(), alpha.ptr()));
        if (!rest) throw py::error_already_set();
        // Level 0 asks for percentile 100, the largest healthy score, and level 1 for percentile
        // 0, the smallest, so the quantiles fall or stay level as the levels rise.
        quantiles.append(conformal_percentile(s_healthy, py::int_(100) * rest));
    }
    self.attr("quantile_list_") = quantiles;
    return self;
}

py::object conformal_transform(py::object self, py::object anomaly_score) {
    // Only the two fitted lists are read from here on; the healthy scores themselves are no longer
    // needed.
    zp::f64_array alphas = zp::as_f64(zp::np().attr("asarray")(self.attr("alpha_list_"), py::arg("dtype") = "float64"));
    zp::f64_array quantiles =
        zp::as_f64(zp::np().attr("asarray")(self.attr("quantile_list_"), py::arg("dtype") = "float64"));
    zp::f64_array scores = score_values(anomaly_score);
    const py::ssize_t levels = alphas.size(), n = scores.size();
    // Without a level there is no last entry to start from, and a[levels - 1] would read before
    // the array. Empty input with no levels still gives an empty result.
    if (levels == 0 && n > 0) zp::raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    zp::f64_array out = zp::new_f64({n});
    const double *a = alphas.data(), *q = quantiles.data(), *s = scores.data();
    double *dst = out.mutable_data();
    // Healthy scores 1, 2, 3, 4 with levels 0, 0.5, 1 have the quantiles 4, 4, 1. A score of 5
    // exceeds the first quantile and gets 0; a score of 4 is not strictly above it and gets the
    // last level, 1. A NaN score exceeds no quantile and also gets the last level.
    for (py::ssize_t i = 0; i < n; ++i) {
        // the smallest level whose quantile lies strictly below the score; the last level always counts
        double value = a[levels - 1];
        // All levels are scanned and the smallest match is kept, so they need not be sorted. Once
        // a NaN level has matched it stays, because no later level compares below NaN.
        for (py::ssize_t j = 0; j < levels - 1; ++j)
            if (s[i] > q[j] && (a[j] < value || std::isnan(a[j]))) value = a[j];
        if (std::isnan(a[levels - 1])) value = a[levels - 1];
        dst[i] = value;
    }
    return out;
}

py::object vanilla_transform(py::object self, py::object anomaly_score) {
    py::object healthy = self.attr("s_healthy_");
    // fit stores whatever it is given, so a list of healthy scores is accepted there and refused
    // only here.
    if (!py::isinstance<py::array>(healthy))
        zp::raise(PyExc_TypeError, "s_healthy_ must be a numpy array, not " + zp::type_name(healthy));
    py::array h = healthy;
    const py::ssize_t n = h.ndim() > 0 ? h.shape(0) : 0;
    zp::f64_array hv = zp::as_f64(zp::np().attr("ravel")(h));
    zp::f64_array scores = score_values(anomaly_score);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(scores.size()));
    za::counts_at_or_below(hv.data(), static_cast<std::size_t>(hv.size()), scores.data(),
                           static_cast<std::size_t>(scores.size()), counts.data());
    // With healthy scores 1, 2, 3, 4 a score of 3 has three at or below it: 3/5 = 0.6 when
    // conformal, 3/4 = 0.75 otherwise. The flag is read at this point, so changing it needs no new
    // fit.
    const double denominator = static_cast<double>(zp::py_truth(self.attr("conformal")) ? n + 1 : n);
    zp::f64_array out = zp::new_f64({scores.size()});
    for (std::size_t i = 0; i < counts.size(); ++i)
        out.mutable_data()[i] = static_cast<double>(counts[i]) / denominator;
    return out;
}

py::object ad_threshold(py::object train_score, double prob) {
    py::array arr = zp::np().attr("asarray")(train_score);
    // Checked first because an empty input has no score that could serve as the threshold.
    if (arr.size() == 0)
        zp::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    // Repeated scores count once: four distinct values give the levels 0, 1/3, 2/3 and 1.
    const py::ssize_t m = py::len(zp::np().attr("unique")(arr));
    zp::f64_array levels = zp::as_f64(zp::np().attr("linspace")(0, 1, m));
    py::array flat = zp::np().attr("ravel")(arr);
    zp::f64_array values = zp::as_f64(flat);
    std::ptrdiff_t index;
    {
        ::zentra::py::WithoutGil release;
        index = za::conformal_threshold_index(values.data(), static_cast<std::size_t>(values.size()), levels.data(),
                                              static_cast<std::size_t>(levels.size()), prob);
    }
    // A negative index means that no score was picked; the NaN is wrapped as a numpy float64
    // rather than a Python float.
    if (index < 0) return zp::np().attr("float64")(std::numeric_limits<double>::quiet_NaN());
    // Indexing the caller's flattened array instead of the float64 values keeps its type, so
    // integer scores give an integer threshold.
    return flat[py::int_(index)];
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Conformal calibration of anomaly scores against clean scores, and the conformal anomaly threshold.";
    py::object base = zp::lib::sklearn_base();
    std::vector<py::object> bases{base.attr("TransformerMixin"), base.attr("BaseEstimator")};

    zp::def(m, "conformal_percentile", "(scores, percentile)", conformal_percentile,
            "The conformal quantile of the n samples `scores` at `percentile` (0 to 100, or an array of them): "
            "numpy's \"higher\" quantile at the level min(ceil((n + 1) * percentile / 100) / n, 1), so 0 gives "
            "the smallest and 100 the largest score.");

    zp::ClassBuilder conformal(m, "ConformalAnomalyScore2Prob", bases,
                               "Turns anomaly scores into conformal p-values against healthy scores: the value "
                               "of a score is the smallest outlier level whose conformal quantile of the healthy "
                               "scores lies strictly below it (the last level when none does). Low values are "
                               "anomalous.");
    conformal.init("(self, outlier_levels=@0)",
                   zp::Defaults().add(zp::Factory{py::cpp_function(default_levels), py::none()}));
    conformal.def("fit", "(self, s_healthy)", conformal_fit,
                  "Keeps the healthy scores (`s_healthy_`), the levels as a list (`alpha_list_`) and one "
                  "conformal quantile per level at percentile 100 * (1 - level) (`quantile_list_`).");
    conformal.def("transform", "(self, anomaly_score)", conformal_transform,
                  "One conformal value per score (a one-dimensional float array); an empty level list fails.");
    conformal.finish();

    zp::ClassBuilder vanilla(m, "VanillaAnomalyScore2Prob", bases,
                             "Turns anomaly scores into the fraction of healthy scores at or below them, over n + "
                             "1 (`conformal` true) or n. High values are anomalous.");
    vanilla.init("(self, conformal=True)");
    vanilla.def(
        "fit", "(self, s_healthy)",
        [](py::object self, py::object s_healthy) {
            // This keeps a reference to the caller's array, not a copy, so later in-place changes
            // to it show up in transform.
            self.attr("s_healthy_") = s_healthy;
            return self;
        },
        "Keeps the healthy scores (a numpy array) as `s_healthy_`.");
    vanilla.def("transform", "(self, anomaly_score)", vanilla_transform,
                "One fraction per score (a one-dimensional float array).");
    vanilla.finish();

    // By the definition below, clean scores 1, 2, 3, 4 have the quantiles 4, 4, 3, 1. Only the
    // score 4 gets a conformal value below 1, namely 2/3, hence a probability of 1/3. No
    // probability exceeds 0.99, so the default returns the largest score, 4; small samples often
    // end this way.
    zp::def(m, "get_ad_threshold", "(train_score, prob=0.99)", ad_threshold,
            "The conformal anomaly threshold of the clean scores `train_score` at the probability `prob`: with "
            "one outlier level per distinct score (evenly spaced from 0 to 1), each score's anomaly "
            "probability is 1 minus its conformal value; when some probability exceeds `prob`, the threshold "
            "is the smallest score whose probability reaches `prob`, otherwise the largest score. It is always "
            "one of the scores. The scores are sorted once and every value found by binary search, so the "
            "work grows as n log n.");
}
