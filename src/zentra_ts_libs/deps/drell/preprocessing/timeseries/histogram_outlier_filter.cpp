// Outlier filter whose window rule is a local histogram.
#include <algorithm>
#include <cmath>

#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

// The rule on numpy's histogram of the kept values (any `bins` numpy takes).
py::object numpy_histogram_rule(const zo::Scratch &s, py::handle bins, double threshold) {
    py::object np = zp::lib::numpy();
    py::list values;
    for (double v : s.kept) values.append(py::float_(v));
    py::tuple hist = np.attr("histogram")(values, py::arg("bins") = bins);
    // numpy returns the counts as integers, and edges given by the caller may be integers too.
    // Both become float64 so that the double pointers below read them correctly.
    py::array_t<double> counts = np.attr("asarray")(hist[0], py::arg("dtype") = np.attr("float64"));
    py::array_t<double> edges = np.attr("asarray")(hist[1], py::arg("dtype") = np.attr("float64"));
    // For nb counts there are nb + 1 edges, which is why e[j + 1] and e[nb] are valid below.
    const auto nb = static_cast<std::size_t>(counts.shape(0));
    const double *c = counts.data();
    const double *e = edges.data();
    double total = 0.0;
    // Only values that fell into a bin are summed. With explicit edges 0, 1, 2 the values 0.5, 1.5
    // and 9 give a total of 2, so each bin has a share of 0.5.
    for (std::size_t j = 0; j < nb; ++j) total += c[j];
    total *= 1.0;
    // The first bin's width serves every interval, which matters for unequal edges. With edges 0,
    // 1, 4 the width is 1 and the second centre 2.5, so its interval is 2 to 3, widened to 4 as
    // the last bin; a value of 1.5 lies in that bin but in neither interval and is flagged.
    const double width = e[1] - e[0];
    std::vector<double> bounds;
    for (std::size_t j = 0; j < nb; ++j) {
        // A share equal to the threshold is not frequent. The negated form also skips a NaN share,
        // which 0 / 0 gives when no value fell into a bin.
        if (!(c[j] / total > threshold)) continue;
        const double centre = e[j] + (e[j + 1] - e[j]) / 2.0;
        double lo = centre - 0.5 * width, hi = centre + 0.5 * width;
        // Rounding of centre minus half a width could land just above the first edge and drop the
        // smallest value; the same holds for the last edge below. An outer bin that is not
        // frequent has been skipped already, so its edge is not covered by this.
        if (j == 0) lo = std::min(lo, e[0]);
        if (j == nb - 1) hi = std::max(hi, e[nb]);
        // bounds is a flat list of pairs, the low end at even indices and the high end right after
        // it.
        bounds.push_back(lo);
        bounds.push_back(hi);
    }
    zo::Positions out;
    for (std::size_t i = 0; i < s.kept.size(); ++i) {
        bool covered = false;
        // Steps from pair to pair. Without a frequent bin bounds is empty, the loop does not run
        // and every kept value is flagged.
        for (std::size_t j = 0; j + 1 < bounds.size() && !covered; j += 2)
            covered = s.kept[i] >= bounds[j] && s.kept[i] <= bounds[j + 1];
        // kept_at runs parallel to kept and turns an index among the kept values into a position
        // in the window, which differs once a NaN has been left out.
        if (!covered) out.push_back(s.kept_at[i]);
    }
    if (out.empty()) return py::none();
    return zp::filters::positions_result(out, false);
}

// Decides a window either with the built-in histogram_rule or through numpy. config sorts the
// `bins` setting into the two routes, judge takes the built-in one or answers Outcome::library,
// and library then repeats the decision with numpy.histogram on the original setting. Both routes
// have to agree on what a frequent bin and its interval are, so a change to one must be made in
// the other.
struct HistogramRule {
    static constexpr const char *kClass = "LocalHistogramFilter";
    static constexpr bool kListResult = false;
    static constexpr bool kTruthTest = false;
    static constexpr const char *kRuleDoc =
        "Window positions (int64, ascending, never empty) of the values outside every frequent bin of the "
        "histogram of the window's non-NaN values (a bin is frequent when its share of those values is "
        "above `threshold`; each frequent bin covers the closed interval of the first bin's width around its "
        "centre, the outer intervals reaching at least the outer edges); None when nothing is flagged or the "
        "window holds no value.";

    struct Params : zp::filters::FrameParams {
        double threshold = 0.005;
        // Kept as a Python object because it may be a number, a name or a sequence of edges, and
        // numpy must receive it unchanged.
        py::object no_histogram_bins;
        template <class D>
        static void declare(D &d) {
            FrameParams::declare(d);
            d.param("threshold", &Params::threshold, 0.005,
                    "A bin is frequent when the share of the window's counted values in it is above this.");
            d.param("no_histogram_bins", &Params::no_histogram_bins, "auto",
                    "The `bins` of numpy.histogram: a number of equal bins, a bin-width rule name or the edges.");
        }
    };
    struct Config {
        double threshold;
        std::int64_t bins;  // equal bins; 0: "auto"; -1: numpy decides every window
        py::object bins_object;
    };
    static Config config(py::handle self) {
        // Starts at -1, the numpy route; the branches below move to the built-in route only for
        // settings they recognise.
        Config c{zp::read_param<double>(self, "threshold"), -1, self.attr("no_histogram_bins")};
        py::handle b = c.bins_object;
        if (PyUnicode_Check(b.ptr())) {
            // Another rule name, such as "fd", keeps -1 and is left to numpy.
            if (py::str(b).cast<std::string>() == "auto") c.bins = 0;
        } else if (PyIndex_Check(b.ptr()) && !PyFloat_Check(b.ptr()) &&
                   zp::lib::numpy().attr("ndim")(b).cast<int>() == 0) {
            // PyNumber_Index returns a new reference, hence the steal; null means that a Python
            // exception is already set, which the next line throws on.
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(b.ptr()));
            if (!i) throw py::error_already_set();
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            // Zero, negative counts and integers beyond 64 bits keep -1, so numpy answers them,
            // and only when a window holding a value is judged.
            if (overflow == 0 && v >= 1) c.bins = v;
        }
        return c;
    }
    static bool own(py::handle) { return true; }
    static zo::Outcome judge(const Config &c, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        if (c.bins < 0) {
            out.clear();
            // Splitting first lets an all-NaN window end as none without a call to numpy.
            zo::split_kept(w, s);
            return s.kept.empty() ? zo::Outcome::none : zo::Outcome::library;
        }
        // The outcome is passed on as it is, so the built-in rule can itself hand a window to
        // library, as it does for infinite values.
        return zo::histogram_rule(w, c.bins, c.threshold, out, s);
    }
    static py::object library(py::handle, const Config &c, zo::Values w) {
        // judge's scratch is not passed in, so the window is split again into a local one.
        zo::Scratch s;
        zo::split_kept(w, s);
        if (s.kept.empty()) return py::none();
        // Passes the original object rather than c.bins, whose 0 for "auto" means nothing to
        // numpy.
        return numpy_histogram_rule(s, c.bins_object, c.threshold);
    }
    static void define_extra(zp::ClassBuilder &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each window by a local histogram.";
    zp::filters::Filter<HistogramRule>::define(
        m,
        "Outlier mask of a series table by local histograms of sliding windows.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end). In the "
        "histogram of a window's non-NaN values (numpy.histogram with `bins` = `no_histogram_bins`), a bin "
        "is frequent when its share of those values is above `threshold`; a value is an outlier (1.0) when, "
        "in a window that holds it, it lies in no closed interval of the first bin's width around the centre "
        "of a frequent bin. The first interval never starts above the first edge and the last never ends "
        "below the last edge, so the window's smallest and largest values are judged by their bins, not by "
        "rounding.\n\nWith the defaults (at most 20 values per window, `threshold` 0.005) every non-empty bin "
        "is frequent (that holds whenever a window has fewer than 1 / `threshold` values), so the default "
        "filter flags next to nothing (a value only by rounding at an edge beside an empty bin): raise "
        "`threshold` or lower the bin count to make it judge. NaN values are "
        "never flagged and do not count in the shares. Integer bin counts and \"auto\" are computed here "
        "exactly as numpy computes them; other `bins` values, and windows holding an infinite value, are "
        "handed to numpy.histogram (its results and errors).\n\n`set_params` departs from scikit-learn's: "
        "it stores only the declared parameters, ignores other keys without a message and returns the filter.");
}
