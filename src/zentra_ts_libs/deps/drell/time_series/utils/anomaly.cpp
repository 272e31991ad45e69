// Anomaly score functions of residual tables: each turns a table of errors (one row per
// time point, in time order, one or more columns) into one score and one threshold per
// row, or (contextual_score) into anomaly segments.  Leading NaN rows (training rows
// without a forecast) score NaN and stay out of the rolling statistics of later rows.
// The arithmetic is zentra/anomaly/residual_scores, run without the GIL.
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// The errors as a C-contiguous float64 table: a one-dimensional input is one column.
zp::f64_array error_table(py::handle errors, const char *func) {
    zp::f64_array a = zp::as_f64(errors);
    // A vector of 500 errors becomes a 500 x 1 table. The reshape goes through the Python method
    // and returns a generic object, so its result is converted to a float64 array again before it
    // replaces a.
    if (a.ndim() == 1) a = zp::as_f64(a.attr("reshape")(-1, 1));
    // Tested after the reshape, so only scalars and inputs of three or more dimensions are refused
    // here. The callers rely on this when they read shape(0) and shape(1) without a check of their
    // own.
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string(func) + "(): errors must be a one- or two-dimensional table, got " +
                                        std::to_string(a.ndim()) + " dimensions");
    return a;
}

// Converts the window to the unsigned type the kernels take. The sign has to be tested first,
// because a cast of -1 would give the largest std::size_t instead of an error. Zero is accepted
// and handed on as it is.
std::size_t window_of(std::int64_t w, const char *func) {
    if (w < 0)
        zp::raise(PyExc_ValueError,
                  std::string(func) + "(): observation_window must not be negative, got " + std::to_string(w));
    return static_cast<std::size_t>(w);
}

using ScoreKernel = void (*)(za::ErrorTable, std::size_t, double, double *, double *);

// Shared body of the four functions that return one score and one threshold per row; they differ
// only in the kernel and in the name used in error messages. Both arguments are checked before
// anything is allocated, while the GIL is still held, as raising a Python exception requires it.
py::tuple scored(py::object errors, std::int64_t window, double threshold, ScoreKernel kernel, const char *func) {
    // This local owns or shares the buffer that the kernel reads through a bare pointer, so it
    // must stay alive until the kernel returns.
    zp::f64_array e = error_table(errors, func);
    const std::size_t w = window_of(window, func);
    const auto n = static_cast<py::ssize_t>(e.shape(0));
    // The output arrays are Python objects and so have to be created before the GIL is released.
    // Their n x 1 shape gives the kernel room for exactly n doubles in each.
    zp::f64_array score = zp::new_f64({n, 1}), thr = zp::new_f64({n, 1});
    {
        ::zentra::py::WithoutGil release;
        // Only raw pointers and sizes cross into the kernel: a 500 x 3 table is passed as 500 rows
        // and 3 columns, with two output buffers of 500 values.
        kernel({e.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(e.shape(1))}, w, threshold,
               score.mutable_data(), thr.mutable_data());
    }
    // The inner scope has ended by now, so the GIL is held again and a Python tuple may be built.
    return py::make_tuple(score, thr);
}

py::tuple chi_square_score(py::object errors, std::int64_t w, double t) {
    return scored(errors, w, t, za::chi_square_scores, "chi_square_score");
}
// The range test is a negated conjunction so that NaN is refused too, since every comparison with
// NaN is false. It runs before the table is looked at, so a bad probability is reported ahead of a
// bad table.
py::tuple q_score(py::object errors, std::int64_t w, double t) {
    // a tail probability outside (0, 1) has no finite quantile: no row could ever be anomalous
    if (!(t > 0.0 && t < 1.0))
        zp::raise(PyExc_ValueError, "q_score(): scoring_threshold is a tail probability and must lie strictly "
                                    "between 0 and 1, got " + py::repr(py::float_(t)).cast<std::string>());
    return scored(errors, w, t, za::q_scores, "q_score");
}
py::tuple window_score(py::object errors, std::int64_t w, double t) {
    return scored(errors, w, t, za::window_scores, "window_score");
}
py::tuple adaptive_window_score(py::object errors, std::int64_t w, double t) {
    return scored(errors, w, t, za::adaptive_window_scores, "adaptive_window_score");
}

// Does not go through scored(), because the number of segments is unknown until the kernel has run
// and no output array can be sized beforehand.
py::list contextual_score(py::object errors, std::int64_t window, double threshold) {
    zp::f64_array e = error_table(errors, "contextual_score");
    const std::size_t w = window_of(window, "contextual_score");
    // Declared outside the block below so that the segments outlive it. A plain C++ vector can be
    // filled without the GIL, which a Python list cannot.
    std::vector<za::Segment> segs;
    {
        ::zentra::py::WithoutGil release;
        segs = za::contextual_segments(
            {e.data(), static_cast<std::size_t>(e.shape(0)), static_cast<std::size_t>(e.shape(1))}, w, threshold);
    }
    py::list out;
    for (const za::Segment &s : segs) out.append(py::make_tuple(s.first, s.last, s.score));
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Anomaly score functions of residual tables: scores and thresholds per row, or anomaly segments.";
    // Appended to the help text of the four row-wise functions. contextual_score returns segments
    // instead and carries its own description.
    const char *rows = " The errors are a table in time order (one row per time point; a one-dimensional input is "
                       "one column); rows holding a NaN score NaN and are left out of the windows of later rows, "
                       "and a row with fewer than two earlier valid rows in its window scores NaN. Returns (scores, "
                       "thresholds), two float64 arrays of one column with one row per error row; a row is "
                       "anomalous when its score is strictly greater than its threshold.";
    // With two columns lying 2 and 3 standard deviations from their local means, the score is 4 +
    // 9 = 13, which exceeds the default threshold of 10.
    zp::def(m, "chi_square_score", "(errors, observation_window=10, scoring_threshold=10)", chi_square_score,
            std::string("Chi-square statistic of each row: the sum over the columns of (e - mean)^2 / var, the mean "
                        "that of the last `observation_window` valid rows before it (the local level), the "
                        "variance the population variance of every earlier valid row (the scale, floored at "
                        "1e-10); the threshold is `scoring_threshold` on every row.") + rows);
    zp::def(m, "q_score", "(errors, observation_window=10, scoring_threshold=1e-05)", q_score,
            std::string("Q-score: the score is the row's mean error, the threshold the Gaussian upper quantile at "
                        "tail probability `scoring_threshold` (strictly between 0 and 1) of the mean errors of the "
                        "last `observation_window` valid rows before it: mean + z * population standard "
                        "deviation, z = sqrt(2) erfc^-1(2 scoring_threshold).") + rows);
    // For example, earlier mean errors with mean 0.2 and deviation 0.05 give a threshold of 0.2 +
    // 4 * 0.05 = 0.4 at the default setting.
    zp::def(m, "window_score", "(errors, observation_window=10, scoring_threshold=4)", window_score,
            std::string("Sliding-window threshold: the score is the row's mean error, the threshold the mean plus "
                        "`scoring_threshold` population standard deviations of the mean errors of the last "
                        "`observation_window` valid rows before it.") + rows);
    zp::def(m, "adaptive_window_score", "(errors, observation_window=10, scoring_threshold=4)",
            adaptive_window_score,
            std::string("Adaptive sliding-window threshold: the score is the row's mean error, the threshold m + "
                        "`scoring_threshold` * sqrt(v), m and v the exponentially weighted mean and variance "
                        "(alpha = 2 / (observation_window + 1)) of the mean errors of every earlier valid row.") +
                rows);
    // For example, z values 1, 4, 5, 2, 3.5 in rows 0 to 4 with threshold 3 give the segments (1,
    // 2, 5) and (4, 4, 3.5).
    zp::def(m, "contextual_score", "(errors, observation_window=10, scoring_threshold=3.0)", contextual_score,
            "Contextual anomaly segments: each valid row's mean error as a z value against the last "
            "`observation_window` valid rows before it (standard deviation floored at 1e-10); every maximal run of "
            "consecutive rows with z > `scoring_threshold` is one segment. Returns a list of (first row, last row, "
            "score) tuples, both rows included, the score the largest z of the run; an empty list when there is no "
            "segment.");
}
