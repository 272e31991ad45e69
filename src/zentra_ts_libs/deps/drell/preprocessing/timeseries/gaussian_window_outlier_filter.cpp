// Outlier filter whose window rule is the one-sided normal tail probability.
#include <cmath>

#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

// Declared ahead because the function and the method object refer to each other: the object needs
// the function's address, and the function calls through the object.
py::object normal_probability(py::object self, double x, double mean, double std);
const zp::Method kNormalProbability{
    "_normalProbability", "(self, x, mean, std)", normal_probability,
    "One-sided upper-tail probability 0.5 erfc(z / sqrt(2)) of z = (x - mean) / std; a value below the mean "
    "takes the probability of its mirror image 2 mean - x."};

py::object normal_probability(py::object self, double x, double mean, double std) {
    // With mean 3, a value 1 is judged as 5. The mirrored value is no longer below the mean, so
    // the call nests once at most. Going through the method object lets an override see the
    // mirrored call.
    if (x < mean) return kNormalProbability(self, 2.0 * mean - x, mean, std);
    return py::float_(zo::normal_tail(x, mean, std));
}

// The rule that Filter is instantiated with. judge is the C++ form and library the form that calls
// the Python method, so a change to the flagging rule has to be made in both.
struct GaussianRule {
    static constexpr const char *kClass = "GaussianWindowFilter";
    static constexpr bool kListResult = true;
    static constexpr bool kTruthTest = true;
    static constexpr const char *kRuleDoc =
        "Window positions (a list, ascending, possibly empty) of the values whose tail probability under a "
        "normal distribution with the window's NaN-skipping mean and population deviation is at most "
        "`probability_threshold`. A window whose values are all equal flags nothing; NaN values are skipped.";

    struct Params : zp::filters::FrameParams {
        double probability_threshold = 0.01;
        template <class D>
        static void declare(D &d) {
            FrameParams::declare(d);
            d.param("probability_threshold", &Params::probability_threshold, 0.01,
                    "A value whose one-sided tail probability is at most this is an outlier.");
        }
    };
    struct Config {
        double threshold;
    };
    static Config config(py::handle self) { return {zp::read_param<double>(self, "probability_threshold")}; }
    // An overridden _normalProbability must be called for each value, which only library does.
    static bool own(py::handle self) { return kNormalProbability.runs_own(self); }
    static zo::Outcome judge(const Config &c, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        return zo::gaussian_rule(w, c.threshold, out, s);
    }
    // The rule with an overridden _normalProbability: called for every value.
    static py::object library(py::handle self, const Config &c, zo::Values w) {
        py::list found;
        zo::Scratch s;
        // Drops the NaN values but remembers where the others stood: [5, NaN, 7] keeps 5 and 7
        // with window positions 0 and 2.
        zo::split_kept(w, s);
        if (s.kept.empty()) return found;
        bool equal = true;
        // Tested on the values themselves because rounding in the mean can leave equal values with
        // a tiny nonzero deviation, as three times 0.1 does. A single kept value counts as equal
        // and is not flagged.
        for (double v : s.kept) equal = equal && v == s.kept[0];
        // With the population deviation, none of n values lies more than sqrt(n - 1) deviations
        // from the mean. Under the normal tail and the default threshold, six kept values or fewer
        // thus flag nothing: sqrt(5) is about 2.236, below the 2.326 needed.
        const zo::MeanStd ms = zo::nan_mean_std(w, s);
        if (equal || ms.std == 0.0) return found;
        py::float_ thr(c.threshold);
        for (std::size_t i = 0; i < s.kept.size(); ++i) {
            py::object p = kNormalProbability(self, s.kept[i], ms.mean, ms.std);
            // Compared as Python objects, since an override may return something other than a
            // float. Equality counts as an outlier: at 0.01, a value 2.4 deviations out (about
            // 0.0082) is flagged and one 2 deviations out (about 0.0228) is not.
            if (zp::py_le(p, thr)) found.append(py::int_(s.kept_at[i]));
        }
        return found;
    }
    static void define_extra(zp::ClassBuilder &c) { c.def(kNormalProbability); }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each value by its normal tail probability in the window.";
    zp::filters::Filter<GaussianRule>::define(
        m,
        "Outlier mask of a series table by normal tail probabilities within sliding windows.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end); a value is "
        "an outlier (1.0) when, in a window that holds it, the probability of lying at least as far from the "
        "window mean on the same side, under a normal distribution with the window's mean and population "
        "deviation, is at most `probability_threshold` (the default 0.01 flags values about 2.326 "
        "deviations or more from the mean). A window whose non-missing values are all equal flags nothing. "
        "NaN values are never flagged and take no part in the statistics.\n\n`set_params` departs from "
        "scikit-learn's: it stores only the declared parameters, ignores other keys without a message and "
        "returns the filter.");
}
