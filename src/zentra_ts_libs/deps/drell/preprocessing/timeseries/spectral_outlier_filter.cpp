// Outlier filter whose window rule rebuilds the window without its strongest Fourier
// coefficients.
#include <cmath>

#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

// Supplies the window rule that Filter is instantiated with. config reads the two attributes of
// the Python object into a Config, judge sends an integer count to fft_rule, and any other count
// is answered with Outcome::library, for which library() holds the steps. Both routes end in the
// same fft_rule, so they differ only in how the count is interpreted.
struct SpectralRule {
    static constexpr const char *kClass = "FFTFilter";
    static constexpr bool kListResult = false;
    static constexpr bool kTruthTest = false;
    static constexpr const char *kRuleDoc =
        "Window positions (int64, ascending, possibly empty) of the values whose magnitude exceeds the largest "
        "magnitude of the window rebuilt without its `max_frequency_component` strongest Fourier coefficients "
        "(by absolute real part, ties included); with `scale` the values are standardised first and each is "
        "its own one-value transform. None when `max_frequency_component` <= 0, the window holds no value, or "
        "its values are all equal.";

    struct Params : zp::filters::FrameParams {
        // Held as a plain Python object because non-integers are accepted here; config decides
        // later which route the value takes.
        py::object max_frequency_component;
        py::object scale;
        template <class D>
        static void declare(D &d) {
            // The inherited parameters are declared first, so they come before the two added here.
            FrameParams::declare(d);
            d.param("max_frequency_component", &Params::max_frequency_component, 1,
                    "How many coefficients are removed from each window, the strongest first; 0 or less "
                    "switches the rule off.");
            d.param("scale", &Params::scale, false,
                    "When true (by its truth value), each window is standardised before the spectral steps.");
        }
    };
    struct Config {
        // Stays 0 when integer is false; judge returns before reading it in that case.
        std::int64_t components = 0;
        bool integer = true;  // false: every window is judged by the general steps (non-integer count)
        bool scale = false;
        // The attribute as found. library() compares it through Python's own operators and names
        // its type in the error text.
        py::object raw;
    };
    static Config config(py::handle self) {
        Config c;
        c.raw = self.attr("max_frequency_component");
        c.scale = zp::py_truth(self.attr("scale"));
        // Python ints, bools (True counts as 1) and objects with __index__, such as NumPy
        // integers, take the integer route. A float such as 2.0 does not, even though its value is
        // whole.
        if (PyLong_Check(c.raw.ptr()) || (PyIndex_Check(c.raw.ptr()) && !PyFloat_Check(c.raw.ptr()))) {
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(c.raw.ptr()));
            // __index__ may run Python code and fail; its exception is passed on unchanged.
            if (!i) throw py::error_already_set();
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            // Counts beyond 64 bits are clamped: 10**30 becomes the largest int64, which still
            // means every coefficient, and -10**30 becomes 0, which switches the rule off just as
            // a negative count does.
            c.components = overflow > 0 ? std::numeric_limits<std::int64_t>::max() : (overflow < 0 ? 0 : v);
        } else {
            c.integer = false;
        }
        return c;
    }
    static bool own(py::handle) { return true; }
    static zo::Outcome judge(const Config &c, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        if (!c.integer) return zo::Outcome::library;
        return zo::fft_rule(w, c.components, c.scale, out, s);
    }
    // A count that is not an integer: compared with 0, then used as a position in the sorted
    // magnitudes (the host's TypeError) unless it reaches the number of kept values.
    static py::object library(py::handle, const Config &c, zo::Values w) {
        py::int_ zero(0);
        // The comparison with 0 comes before the window is looked at, so a count of -0.5 gives
        // None whatever the window holds.
        if (zp::py_le(c.raw, zero)) return py::none();
        zo::Scratch s;
        zo::split_kept(w, s);
        if (s.kept.empty()) return py::none();
        bool equal = true;
        // A single kept value equals itself, so a window with one value also ends in None.
        for (double v : s.kept) equal = equal && v == s.kept[0];
        if (equal) return py::none();
        py::int_ n(s.kept.size());
        // With 6 kept values a count of 2.5 raises here, while 6.0, 7.5 or infinity goes on to the
        // removal of every coefficient.
        if (zp::py_lt(c.raw, n)) {
            zp::raise(PyExc_TypeError, std::string("list indices must be integers or slices, not ") +
                                           Py_TYPE(c.raw.ptr())->tp_name);
        }
        // every coefficient goes: the count is at least the number of kept values
        zo::Positions out;
        // The number of kept values stands in for the raw count, since fft_rule takes an integer
        // and a larger count could remove nothing more.
        zo::fft_rule(w, static_cast<std::int64_t>(s.kept.size()), c.scale, out, s);
        return zp::filters::positions_result(out, false);
    }
    static void define_extra(zp::ClassBuilder &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each window against its spectral reconstruction.";
    // In the example of the text below, 100, 101, 100, 102, 100, 101 sum to 604, so the strongest
    // coefficient is the one that carries the mean of about 100.67. Without it the rebuilt window
    // holds only the deviations, at most about 1.33 in magnitude, and every value exceeds that.
    zp::filters::Filter<SpectralRule>::define(
        m,
        "Outlier mask of a series table against sliding windows rebuilt without their strongest Fourier "
        "coefficients.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end). For each "
        "window the discrete Fourier transform of its non-NaN values loses its `max_frequency_component` "
        "strongest coefficients (by the absolute value of their real parts, ties included), the window is "
        "rebuilt from the rest, and a value is an outlier (1.0) when its magnitude exceeds the largest "
        "magnitude of the rebuilt window. The transform's coefficient n - k is the exact conjugate of "
        "coefficient k, so a conjugate pair is removed or kept together and the rebuilt window is real.\n\n"
        "Magnitudes are measured from 0, not from the rebuilt window: with the defaults every value of a "
        "window whose level lies far from 0 compared with its spread is flagged (100, 101, 100, 102, 100, 101 "
        "flags every value), and with `scale` true every window that is not constant flags at least one "
        "value. A window whose values are all equal flags nothing. NaN values are never flagged.\n\n"
        "`set_params` departs from scikit-learn's: it stores only the declared parameters, ignores other "
        "keys without a message and returns the filter.");
}
