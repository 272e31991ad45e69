// Scores of predicted anomaly labels against true labels that accept a detection within
// a tolerance window.  A label equal to 1 is an anomaly and every other value normal,
// unlike the system's detectors, which mark anomalies with -1.
#include <cmath>
#include <string>

#include "zentra/distances/window_scores.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zd = zentra::distances;

namespace {

// Turns two Python label sequences into ascending lists of anomaly positions and passes them, with
// the window, to the scoring functions of the distances library. The bound functions all go
// through one template, which reads the Python input first and then computes without the
// interpreter lock. Thin wrappers supply the function name for error texts and turn C++ vectors
// back into lists. The F1 and anomaly scores combine two such runs, so they read the labels twice.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ascending positions of the elements equal to 1 (numeric equality: 1, 1.0, True).
std::vector<std::int64_t> anomaly_positions(py::handle given, std::int64_t &length) {
    std::vector<std::int64_t> out;
    // a pandas Series is read by position, not by its index labels
    py::object labels = zp::lib::is_series(given) ? given.attr("values") : py::reinterpret_borrow<py::object>(given);
    if (py::isinstance<py::array>(labels)) {
        py::array a = py::reinterpret_borrow<py::array>(labels);
        const char kind = a.dtype().kind();
        // Only one-dimensional bool, integer and float arrays take the quick path through doubles;
        // object arrays and other shapes fall through to the element-wise Python comparison.
        // Converting integers to double cannot turn another integer into 1.
        if (a.ndim() == 1 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) {
            zp::f64_array v = zp::as_f64(a);
            length = v.size();
            const double *d = v.data();
            for (py::ssize_t i = 0; i < v.size(); ++i)
                if (d[i] == 1.0) out.push_back(i);
            return out;
        }
    }
    // General path for lists and the like: the labels need a length and integer indexing from 0.
    length = zp::length(labels);
    py::object one = py::int_(1);
    for (std::int64_t i = 0; i < length; ++i) {
        py::object item = labels[py::int_(i)];
        if (zp::py_eq(item, one)) out.push_back(i);
    }
    return out;
}

// `fn` names the function whose argument it is, in the refusal of a window beyond 64 bits.
std::int64_t window_of(py::handle window, const char *fn) {
    // Must leave by an exception, because the code after each call carries on as if the check had
    // passed.
    auto refuse = [&] {
        zp::raise(PyExc_TypeError, "window must be an integer number of positions, not " + zp::type_name(window));
    };
    // Python's bool is a subclass of int, so True would otherwise count as a window of 1. A float
    // such as 2.0 has no __index__ and is refused as well.
    if (PyBool_Check(window.ptr()) || !(PyLong_Check(window.ptr()) || zp::has_callable_attr(window, "__index__")))
        refuse();
    // a numpy array has __index__ too; PyNumber_Index refuses one of more than one element
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
    if (!index) {
        // PyNumber_Index left its own Python error pending; it is cleared before the uniform
        // TypeError is raised.
        zp::drop_error();
        refuse();
    }
    int overflow = 0;
    const long long w = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // The value -1 is also the conversion's error mark, so only a pending Python error tells a
    // failure from a real window of -1. Overflow returns -1 too, but without a pending error, and
    // is handled by its flag.
    if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
    // past 64 bits: the converters' OverflowError, naming the argument
    if (overflow != 0) zp::raise_wrong_type(zp::Where::argument(fn, "window"), "int", window);
    return w;
}

// The two sequences are read independently and their lengths stored side by side; unequal lengths
// are not refused here.
zd::LabelPositions positions(py::handle predicted, py::handle ground_truth) {
    zd::LabelPositions p;
    p.predicted = anomaly_positions(predicted, p.np);
    p.truth = anomaly_positions(ground_truth, p.ng);
    return p;
}

py::list float_list(const std::vector<double> &v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
    return out;
}

py::list int_list(const std::vector<std::int64_t> &v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

// Common path of the scores: `f` receives plain C++ data and must not touch Python objects, since
// it runs with the lock released. The window is checked before the labels are read, so a bad
// window is reported first.
template <class F>
auto scored(const char *fn, py::object predicted, py::object ground_truth, py::object window, F f) {
    const std::int64_t w = window_of(window, fn);
    // Has to be complete before the lock is released, because reading labels calls into Python.
    const zd::LabelPositions p = positions(predicted, ground_truth);
    ::zentra::py::WithoutGil nogil;
    return f(p, w);
}

double accuracy(py::object pr, py::object gt, py::object w) {
    return scored("get_window_accuracy", pr, gt, w, zd::window_accuracy);
}
double precision(py::object pr, py::object gt, py::object w) {
    return scored("get_window_precision", pr, gt, w, zd::window_precision);
}
double recall(py::object pr, py::object gt, py::object w) {
    return scored("get_window_recall", pr, gt, w, zd::window_recall);
}

py::object f1_score(py::object pr, py::object gt, py::object w) {
    constexpr const char *fn = "get_window_f1_score";
    const double p = scored(fn, pr, gt, w, zd::window_precision), r = scored(fn, pr, gt, w, zd::window_recall);
    const double sum = p + r;
    // Precision 0.5 and recall 1.0 give 2 * 0.5 / 1.5, about 0.667.
    if (sum > 0) return py::float_(2.0 * (p * r) / (p + r));
    // A NaN fails every comparison, so a NaN sum gets past the test above; the separate tests of p
    // and r then catch the case of NaN beside 0.
    if (sum == 0 || p == 0 || r == 0) return py::int_(0);
    return py::float_(kNaN);
}

py::list missed(py::object pr, py::object gt, py::object w) {
    // The lock guard inside `scored` has ended by the time it returns, so the Python list is built
    // with the lock held.
    return int_list(scored("get_missed_failures", pr, gt, w, zd::missed_failures));
}

py::list weights(py::object pr, py::object gt, py::object w) {
    return float_list(scored("get_change_point_weight", pr, gt, w, zd::change_point_weights));
}

double anomaly_score(py::object pr, py::object gt, py::object w, double false_negative_importance) {
    const std::vector<double> influence = scored("anomaly_score", pr, gt, w, zd::change_point_weights);
    const std::size_t n_missed = scored("anomaly_score", pr, gt, w, zd::missed_failures).size();
    double total = 0.0;
    // NaN marks a prediction without a weight; adding one would turn the whole total into NaN. If
    // no weight is left, the total stays 0.
    for (double v : influence)
        if (!std::isnan(v)) total += v;
    // The count is unsigned, so it becomes a double before it is negated; otherwise -2 would wrap
    // to a huge number. Weights 0.46 and NaN with two missed failures and an importance of 0.1
    // give 0.46 - 0.2 = 0.26.
    return total + (-static_cast<double>(n_missed)) * false_negative_importance;
}

constexpr const char *kLabels =
    " A label equal to 1 (1, 1.0 or True) is an anomaly; every other value (0, -1, NaN) is normal, so labels in "
    "the detectors' -1/1 convention must be mapped first. `window` is an integer number of positions.";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = " A utility file ; scoring utility ";
    // A std::string is needed for the `+` below, since two string literals or char pointers cannot
    // be added.
    const std::string labels = kLabels;
    zp::def(m, "get_window_accuracy", "(predicted, ground_truth, window)", accuracy,
            "Overlap of the positions covered by the backward windows [g - window, g] of the true anomalies and "
            "the forward windows [p, p + window] of the predictions, over their union; NaN when both are empty." +
                labels);
    zp::def(m, "get_window_precision", "(predicted, ground_truth, window)", precision,
            "Share of the predicted anomalies that lie on a true anomaly or at most `window` positions before "
            "one; NaN without a predicted anomaly." + labels);
    zp::def(m, "get_window_recall", "(predicted, ground_truth, window)", recall,
            "Share of the true anomalies with a prediction on them or at most `window` positions before them; "
            "NaN without a true anomaly." + labels);
    zp::def(m, "get_window_f1_score", "(predicted, ground_truth, window)", f1_score,
            "2 P R / (P + R) of the window precision and recall; the integer 0 when their sum or either is 0 "
            "(a NaN beside a 0 included), NaN when both are NaN." + labels);
    zp::def(m, "get_missed_failures", "(predicted, ground_truth, window)", missed,
            "The true anomaly positions with no prediction within `window` positions on either side, ascending." +
                labels);
    zp::def(m, "get_change_point_weight", "(predicted, ground_truth, window)", weights,
            "One weight per predicted anomaly: 2 / (1 + exp(-x)) - 1 of x = (earliest true anomaly from p to "
            "p + window) - p, else of x = (earliest true anomaly from p - window to p) - p, else NaN; NaN also for "
            "every prediction but the earliest inside one event's backward window. A weight whose exponential "
            "overflows (window of 710 or more) is -1." + labels);
    zp::def(m, "anomaly_score", "(predicted, ground_truth, window, false_negative_importance=0.1)", anomaly_score,
            "The sum of the change-point weights that are not NaN minus false_negative_importance for every "
            "missed failure." + labels);
}
