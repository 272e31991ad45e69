// Outlier filter whose window rule is the median absolute deviation.
#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

// Supplies the median-distance decision for one window, which the Filter template turns into a
// Python class in the module body. config reads the threshold from the Python object, and judge
// passes it with the window to median_rule, which fills the positions and chooses the outcome. The
// rule holds no state between windows.
struct MedianRule {
    static constexpr const char *kClass = "MedianFilter";
    static constexpr bool kListResult = false;
    static constexpr bool kTruthTest = false;
    static constexpr const char *kRuleDoc =
        "Window positions (int64, ascending) of the values whose distance from the window median exceeds "
        "`median_threshold` median absolute deviations (strictly); None when the window holds no value or "
        "its median absolute deviation is not above 0. NaN values are left out and never flagged.";

    struct Params : zp::filters::FrameParams {
        // The default stands both here and in declare, so the two must be changed together.
        double median_threshold = 3;
        template <class D>
        static void declare(D &d) {
            FrameParams::declare(d);
            d.param("median_threshold", &Params::median_threshold, 3,
                    "A value is an outlier when |x - median| / MAD of its window is above this.");
        }
    };
    struct Config {
        double threshold;
    };
    // The attribute becomes a double here, so judge works without touching a Python object.
    static Config config(py::handle self) { return {zp::read_param<double>(self, "median_threshold")}; }
    static bool own(py::handle) { return true; }
    static zo::Outcome judge(const Config &c, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        // For the window 1, 2, 3, 4, 100 the median is 3 and the distances are 2, 1, 0, 1, 97,
        // whose median is 1. With a threshold of 3 only 100 is flagged, at position 4; a distance
        // of exactly 3 would pass.
        return zo::median_rule(w, c.threshold, out, s);
    }
    // Unlike the Grubbs and histogram rules, this one has no second route, so library just gives
    // None, the answer for nothing flagged.
    static py::object library(py::handle, const Config &, zo::Values) { return py::none(); }
    static void define_extra(zp::ClassBuilder &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each window by its median absolute deviation.";
    zp::filters::Filter<MedianRule>::define(
        m,
        "Outlier mask of a series table by the median absolute deviation of sliding windows.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end); a value is "
        "an outlier (1.0) when, in a window that holds it, |x - median| / MAD exceeds `median_threshold`, with "
        "the unscaled median absolute deviation MAD. A window whose MAD is 0 (more than half of its values "
        "equal to its median, e.g. 5, 5, 5, 5, 100) flags nothing. NaN values are never flagged and take no "
        "part in the statistics.\n\n`set_params` departs from scikit-learn's: it stores only the declared "
        "parameters, ignores other keys without a message and returns the filter.");
}
