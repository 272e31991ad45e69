// Outlier filter whose window rule is the quartile fences.
#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

// Supplies the quartile-fence decision for one window, which the Filter template turns into a
// Python class in the module body. config reads the fence factor from the Python object, and judge
// passes it with the window to iqr_rule, which fills the positions and chooses the outcome.
// Nothing is remembered from one window to the next.
struct IQRRule {
    static constexpr const char *kClass = "IQRFilter";
    static constexpr bool kListResult = false;
    static constexpr bool kTruthTest = false;
    static constexpr const char *kRuleDoc =
        "Window positions (int64, ascending) of the values outside the fences q25 - k iqr and q75 + k iqr "
        "(k = `iqr_threshold`, quartiles by linear interpolation; a value on a fence is inside); None when "
        "the window holds no value. NaN values are left out and never flagged.";

    struct Params : zp::filters::FrameParams {
        // Repeated as the default in declare; keep both equal.
        double iqr_threshold = 1.5;
        template <class D>
        static void declare(D &d) {
            FrameParams::declare(d);
            d.param("iqr_threshold", &Params::iqr_threshold, 1.5,
                    "k: the fences lie k interquartile ranges below the first and above the third quartile.");
        }
    };
    struct Config {
        double threshold;
    };
    // Reads the factor into a plain double, which is all that judge needs from the Python side.
    static Config config(py::handle self) { return {zp::read_param<double>(self, "iqr_threshold")}; }
    static bool own(py::handle) { return true; }
    static zo::Outcome judge(const Config &c, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        // For the window 1, 2, 3, 4, 100 the quartiles are 2 and 4, so with a factor of 1.5 the
        // fences are 2 - 3 = -1 and 4 + 3 = 7. Only 100 is flagged, at position 4; a value of
        // exactly 7 would stay.
        return zo::iqr_rule(w, c.threshold, out, s);
    }
    // There is no second way to judge a window here, so this gives None, the answer for nothing
    // flagged.
    static py::object library(py::handle, const Config &, zo::Values) { return py::none(); }
    static void define_extra(zp::ClassBuilder &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each window by its quartile fences.";
    zp::filters::Filter<IQRRule>::define(
        m,
        "Outlier mask of a series table by the quartile fences of sliding windows.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end); a value is "
        "an outlier (1.0) when, in a window that holds it, it lies below q25 - k iqr or above q75 + k iqr "
        "(k = `iqr_threshold`). There is no guard for a zero spread: with iqr 0 every value that differs "
        "from the quartile value is an outlier. NaN values are never flagged and take no part in the "
        "statistics.\n\n`set_params` departs from scikit-learn's: it stores only the declared "
        "parameters, ignores other keys without a message and returns the filter.");
}
