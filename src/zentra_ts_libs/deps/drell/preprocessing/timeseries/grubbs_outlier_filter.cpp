// Outlier filter whose window rule is the iterative Grubbs test.
#include <cmath>

#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

// Supplies the per-window decision that the Filter template turns into a Python class in the
// module body. config reads the Python attributes once into a plain Config, and judge then decides
// one window from that Config, writing positions to `out` and the kind of answer to the returned
// Outcome. An unsupported test type is not refused by config: it travels as -1 until judge meets a
// window holding a value and answers Outcome::library, for which library raises. The rule holds no
// state of its own, since working memory comes in through the Scratch argument.
struct GrubbsRule {
    static constexpr const char *kClass = "GrubbsTestFilter";
    static constexpr bool kListResult = false;
    static constexpr bool kTruthTest = false;
    static constexpr const char *kRuleDoc =
        "Window positions (int64, in the order the test found them, never empty) of the values that the "
        "iterative Grubbs test of `test_type` rejects at significance `alpha` among the window's non-NaN "
        "values; None when it rejects none or the window holds no value. Raises \"Test type is not supported\" "
        "for another `test_type` when the window holds a value.";

    // test_type stays a Python object, so a value of another type can be stored and is first
    // compared with the known names in config.
    struct Params : zp::filters::FrameParams {
        py::object test_type;
        double alpha = 0.05;
        template <class D>
        static void declare(D &d) {
            FrameParams::declare(d);
            d.param("test_type", &Params::test_type, "two-sided",
                    "\"two-sided\" (the value farthest from the mean), \"one-sided-min\" (the smallest value) "
                    "or \"one-sided-max\" (the largest value).");
            d.param("alpha", &Params::alpha, 0.05, "Significance level of the test, in (0, 1).");
        }
    };
    struct Config {
        int test = -1;  // GrubbsTest, or -1 when the type is not supported
        double alpha = 0.05;
    };
    static Config config(py::handle self) {
        Config c;
        py::object t = self.attr("test_type");
        // The order of these names is tied to the GrubbsTest enumerators, because judge casts the
        // index to that enum: "one-sided-max" gives 2, which becomes the enumerator of value 2.
        // Reordering either side alone would run the wrong test.
        const char *names[] = {"two-sided", "one-sided-min", "one-sided-max"};
        for (int i = 0; i < 3 && c.test < 0; ++i) {
            // A value equal to none of the names, such as None, leaves test at -1 and raises
            // nothing here.
            if (zp::py_eq(t, py::str(names[i]))) c.test = i;
        }
        c.alpha = zp::read_param<double>(self, "alpha");
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // along with 0, 1 and everything outside them.
        if (!(c.alpha > 0.0 && c.alpha < 1.0)) {
            zp::raise(PyExc_ValueError, "The 'alpha' parameter of " + zp::class_name_of(self) +
                                            " must be a significance level in (0, 1). Got " +
                                            py::repr(self.attr("alpha")).cast<std::string>() + " instead.");
        }
        return c;
    }
    static bool own(py::handle) { return true; }
    static zo::Outcome judge(const Config &c, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        if (c.test < 0) {
            // Cleared by hand because grubbs_rule, which otherwise receives `out`, is not reached
            // on this path.
            out.clear();
            zo::split_kept(w, s);
            // A window without a kept value yields none, so a column of NaN passes even with an
            // unsupported test type.
            return s.kept.empty() ? zo::Outcome::none : zo::Outcome::library;
        }
        // The cast is in range here: config sets test to 0, 1 or 2, and -1 has returned above.
        return zo::grubbs_rule(w, static_cast<zo::GrubbsTest>(c.test), c.alpha, out, s);
    }
    // Reached only for a window holding a value when the test type is not supported.
    static py::object library(py::handle, const Config &, zo::Values) {
        // The type is the plain Exception, so a caller's `except ValueError` does not catch it,
        // unlike the alpha error from config.
        zp::raise(PyExc_Exception, "Test type is not supported");
    }
    static void define_extra(zp::ClassBuilder &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each window by the Grubbs test.";
    zp::filters::Filter<GrubbsRule>::define(
        m,
        "Performs outlier detection on time series data using Grubbs Test.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end). Within a "
        "window the test is repeated on the non-NaN values: G = max |x - mean| / s (s with ddof 1; the "
        "smallest or largest value for the one-sided forms) is compared with the critical value "
        "(n - 1) / sqrt(n) * sqrt(t^2 / (n - 2 + t^2)), t the upper alpha / (2n) (two-sided) or alpha / n "
        "point of Student's t with n - 2 degrees of freedom; a rejected value is removed and the test runs "
        "again. Fewer than three values or no spread end the test. A rejected value is an outlier (1.0); "
        "NaN values are never flagged. A `test_type` other than \"two-sided\", \"one-sided-min\" and "
        "\"one-sided-max\" raises \"Test type is not supported\" when a window is judged; an `alpha` outside "
        "(0, 1) raises ValueError.\n\n`set_params` departs from scikit-learn's: it stores only the declared "
        "parameters, ignores other keys without a message and returns the filter.");
}
