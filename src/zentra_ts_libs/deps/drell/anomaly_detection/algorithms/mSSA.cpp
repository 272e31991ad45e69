// Change points of a multivariate series by singular spectrum analysis with a fixed base:
// the window after each change point is the base; every later page is scored by its
// distance from the base subspace and the window's leading singular values by their
// distance from the base's, each in a one-sided cumulative sum with its own alarm level.
#include <cmath>
#include <limits>
#include <string>

#include "zentra/changepoint/mssa.hpp"
#include "zentra/domain/changepoint.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zc = zentra::changepoint;
namespace zpc = zentra::py::changepoint;

namespace {

// Scans a table of series for change points and leaves the results on the Python object. calculate
// takes the series from ts_, which has to be set first because construction leaves it None. The
// loop alternates between two states: a rebase takes the window starting at t as the new base and
// jumps past it, and a test compares the window ending at t with that base. Scores go into the
// buffers obtained from scan_scores, where each cumulative sum continues from the entry before t.
// The labels are written to cp_ once the loop has ended.
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};
// Set while the module is initialised, before a scan can run, because every rebase passes the
// module on to rebuild.
zp::Persistent g_module;

// The members stay Python objects, so the caller's values are converted where they are used; only
// training_ratio is turned into a float at construction.
struct Params {
    py::object distance_threshold, normalize, rank, rows, singular_threshold, skip, training_ratio, window_size;
    template <class D>
    static void declare(D &d) {
        d.param("window_size", &Params::window_size, 200, "Samples per series in one window; a scan cuts it to whole pages.").shown_as("int");
        d.param("rows", &Params::rows, 30, "Samples per page: the rows of a page matrix.").shown_as("int");
        d.param("rank", &Params::rank, nullptr, "Leading singular directions of the base; None or 0: estimated at every rebase.")
            .shown_as("int or None");
        d.param("singular_threshold", &Params::singular_threshold, 2, "Multiplier of the singular shift constant: the singular alarm level.")
            .shown_as("number");
        d.param("distance_threshold", &Params::distance_threshold, 10, "Multiplier of eps: the distance alarm level.").shown_as("number");
        d.param("training_ratio", &Params::training_ratio, 0.5, "Share of a window's pages that estimates the shift constants (a float).")
            .shown_as("float");
        d.param("skip", &Params::skip, true, "True: test every rows-th sample and fill blocks of rows; False: every sample.")
            .shown_as("bool");
        d.param("normalize", &Params::normalize, true, "Standardize every series first (only with two or more series).").shown_as("bool");
    }
};


// int(v) of a number parameter: a float is truncated; an infinite one is refused as the
// OverflowError of int(), a NaN as its ValueError, one beyond 64 bits as the converters'
// OverflowError.
std::int64_t integer(py::handle v, const char *name) {
    // Anything with __index__ passes, so True reads as 1, while a string or None is refused under
    // the parameter's name.
    if (!PyIndex_Check(v.ptr()) && !PyFloat_Check(v.ptr()))
        zp::raise(PyExc_TypeError, std::string(name) + " must be a number, got " + py::repr(v).cast<std::string>());
    const zp::Where where = zp::Where::parameter_of("Mssa", name);
    if (PyFloat_Check(v.ptr()))
        zp::require_finite(PyFloat_AsDouble(v.ptr()), where, v, "a finite number", PyExc_OverflowError);
    // For a float this truncates toward zero (30.9 gives 30, -2.9 gives -2). The Python integer
    // has no size limit, so it can be compared with the 64-bit bounds before the cast.
    py::int_ whole(py::reinterpret_borrow<py::object>(v));
    if (PyIndex_Check(v.ptr())) return zp::convert<std::int64_t>(v, where);
    if (zp::py_gt(whole, py::int_(std::numeric_limits<std::int64_t>::max())) ||
        zp::py_lt(whole, py::int_(std::numeric_limits<std::int64_t>::min())))
        zp::raise_wrong_value_also(PyExc_OverflowError, where, "a number that fits in 64 bits", v);
    return whole.cast<std::int64_t>();
}

// The scan (also run by predict and anomaly_score).
py::object calculate(py::object self) {
    // the shift estimates take int(pages x training_ratio) pages: refused before the scan changes anything
    py::object ratio = zp::read<Params>(self).training_ratio;
    zp::require_finite(py::float_(ratio).cast<double>(), zp::Where::parameter_of("Mssa", "training_ratio"), ratio,
                       "a finite float", PyExc_OverflowError);
    const std::int64_t rows = integer(zp::read<Params>(self).rows, "rows");
    const bool skip = zp::py_truth(zp::read<Params>(self).skip);
    py::object raw = zp::np().attr("asarray")(self.attr("ts_"));
    zpc::require_table(raw, "Mssa");
    const auto n = static_cast<std::int64_t>(zp::length(raw));
    const auto N = raw.attr("shape")[py::int_(1)].cast<std::int64_t>();
    py::object first = raw[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    // Every sample starts as 1, no change point. Shape and dtype come from the first column before
    // any standardising, so an integer series gets integer labels.
    py::object cp = zp::np().attr("ones")(first.attr("shape"), py::arg("dtype") = first.attr("dtype"));
    if (rows == 0)  // the page count divides window_size by rows
        zp::raise_wrong_value_also(PyExc_ZeroDivisionError, zp::Where::parameter_of("Mssa", "rows"),
                                   "a non-zero number of samples per page", zp::read<Params>(self).rows);
    const double ws = py::float_(zp::read<Params>(self).window_size).cast<double>();
    // With window_size 200 and rows 30 the quotient 6.67 becomes 6 pages, so a window really spans
    // 180 samples.
    const double pages = std::trunc(ws / static_cast<double>(rows));
    // a window of pages the series positions cannot count is refused before any work
    if (!(std::fabs(pages * static_cast<double>(rows)) < 0x1p62))
        zp::raise_wrong_value_also(std::isinf(ws) ? PyExc_OverflowError : nullptr,
                                   zp::Where::parameter_of("Mssa", "window_size"),
                                   "a finite number of samples below 2**62", zp::read<Params>(self).window_size);
    // The bound above keeps this cast defined. Its negated comparison also catches a NaN page
    // count, which compares false with everything.
    const auto C = static_cast<std::int64_t>(pages);
    if (C < 1)
        zp::raise(PyExc_ValueError, "window_size (" + py::repr(zp::read<Params>(self).window_size).cast<std::string>() +
                                        ") must hold at least one page of rows (" + std::to_string(rows) + ")");
    const std::int64_t W = C * rows;
    // With skip the scan moves a page at a time and one result covers the whole page; without it
    // every sample gets its own decomposition and score.
    const std::int64_t step = skip ? rows : 1;
    self.attr("no_ts_") = N;
    self.attr("cols_ts_") = C;
    // cols_ is the width of a page matrix, pages times series: 6 pages of 3 series give 18
    // columns. check_param later bounds the rank by it.
    self.attr("cols_") = C * N;
    // The rounded length replaces the parameter. A second scan then divides 180 by 30 and arrives
    // at the same 6 pages.
    self.attr("window_size") = W;
    // The standardised table replaces ts_ itself, so a later scan without new data starts from
    // these values. A single series is left in its own units.
    if (zp::py_truth(zp::read<Params>(self).normalize) && N > 1) {
        py::object scaler = kStandardScaler()();
        self.attr("scaler_") = scaler;
        self.attr("ts_") = scaler.attr("fit_transform")(self.attr("ts_"));
    }
    zpc::Series series = zpc::read_series(self.attr("ts_"));
    const zc::Table ts = series.table();
    const zpc::ScanScores scores = zpc::scan_scores(self, static_cast<std::size_t>(n));
    double *d = scores.d, *g = scores.g, *dc = scores.dc, *sc = scores.sc;
    std::vector<std::int64_t> marks;
    std::int64_t t = 0;
    bool rebase = true;
    zpc::Base base;
    double singular_h = 0, distance_h = 0;
    const auto R = static_cast<std::size_t>(rows);
    // A position needs a whole step of samples from t onwards, so the writes below stay inside the
    // score buffers.
    while (t <= n - step) {
        zp::check_interrupt();  // a decomposition per position of the scan
        // A new base is taken only if a test can follow it. With n = 1000, W = 180 and step = 30
        // the last possible start is 790, which moves t to 970, where exactly one step is left.
        if (rebase && t > n - step - W) break;
        if (rebase) {
            // The base covers samples t to t + W - 1; after an alarm it therefore begins at the
            // change point itself.
            const zc::Matrix bm = zc::page_matrix(ts, static_cast<std::size_t>(t), R, static_cast<std::size_t>(C));
            base = zpc::rebuild(self, bm, zp::read<Params>(self).rank, g_module.get(), false);
            // Both alarm levels belong to the current base and stay fixed until the next rebase. A
            // multiplier of 2 and a singular shift of 0.4 give a level of 0.8.
            singular_h = py::float_(zp::read<Params>(self).singular_threshold).cast<double>() * base.singular_shift;
            distance_h = py::float_(zp::read<Params>(self).distance_threshold).cast<double>() * base.eps;
            t += W;
        }
        // The test window covers the W samples before t. Right after a rebase that is the base
        // window itself; each further step replaces its oldest samples with newer ones.
        const zc::Matrix test = zc::page_matrix(ts, static_cast<std::size_t>(t - W), R, static_cast<std::size_t>(C));
        // Takes base.r values because the subtraction below needs vectors of equal length.
        const zc::Vector test_sv = zpc::leading_singular_values(test, base.r);
        // The last N columns, one per series, are measured against the base subspace. Subtracting
        // the shift makes ordinary distances pull the sum down, so only a lasting excess builds
        // up.
        const double dt = zc::distance_statistic(base.perp_basis, test.rightCols(N)) - base.distance_shift;
        const std::int64_t end = std::min(n, t + step);
        // The previous sum is read from the buffer. After a rebase with W greater than step, the
        // entry before t was not written by this loop and still holds what scan_scores supplied.
        const double dprev = t > 0 ? dc[t - 1] : 0.0;
        // Clipping at zero keeps quiet stretches from building up credit: a sum of 1.0 with a step
        // of -1.5 becomes 0, and a following 0.5 gives 0.5 rather than 0.
        const double dsum = std::max(dprev + dt, 0.0);
        const double gt = (test_sv - base.singular_values).norm() - base.singular_shift;
        const double gprev = t > 0 ? sc[t - 1] : 0.0;
        const double gsum = std::max(gprev + gt, 0.0);
        for (std::int64_t i = t; i < end; ++i) d[i] = dt, dc[i] = dsum, g[i] = gt, sc[i] = gsum;
        // Either sum reaching its level is enough. t is not advanced here, so the next pass starts
        // the new base at the marked sample, or ends the scan if too few samples remain.
        if (dc[t] >= distance_h || sc[t] >= singular_h) {
            marks.push_back(t);
            rebase = true;
        } else {
            rebase = false;
            t += step;
        }
    }
    // Marks are positions the loop has tested, hence below n, and need no bounds check.
    for (std::int64_t m : marks) cp[py::int_(m)] = -1;
    self.attr("cp_") = cp;
    return py::none();
}

// Raises on the first failed check and returns None otherwise. It works on the stored window_size,
// which a scan has already rounded to whole pages.
py::object check_param(py::object self) {
    const auto p = zp::read<Params>(self);
    py::object rank = p.rank;
    const double rows = py::float_(p.rows).cast<double>();
    const double ws = py::float_(p.window_size).cast<double>();
    // None and 0 ask for an estimated rank, so there is nothing to bound and cols_ is not read.
    if (zp::py_truth(rank)) {
        const double r = py::float_(rank).cast<double>();
        const double cols = py::float_(self.attr("cols_")).cast<double>();
        if (r > std::min(cols, rows) || r <= 0) zp::raise(PyExc_RuntimeError, "Rank is bigger then matrix size");
    }
    if (ws < 2 * rows) zp::raise(PyExc_RuntimeError, "Window size is too small, must be > 2*rows");
    // Stricter than the check before it: with rows = 30 a window of 60 passes there but is refused
    // here, since 30 is not below 60 / 2.
    if (rows >= ws / 2 || rows <= 2)
        zp::raise(PyExc_RuntimeError, "Number of rows is not correct, must be 2 < rows < window_size/2");
    if (py::float_(p.training_ratio).cast<double>() >= 1)
        zp::raise(PyExc_RuntimeError, "Training ratio must be less than 1");
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Change-point detection by multivariate singular spectrum analysis with a fixed base window.";
    m.attr("utils") = zentra::py::import_module("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.utils");
    g_module = m;
    zp::ClassBuilder c(m, "Mssa", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Change points of a multivariate series: the window of window_size samples (whole pages of "
                       "rows samples) after each change point is the base; every later page is scored by the "
                       "squared sum of the series' norms off the base's leading subspace and the window's leading "
                       "singular values by their distance from the base's, each accumulated in a one-sided "
                       "cumulative sum whose alarm level comes from the base window. `predict` labels change "
                       "points -1 and every other sample 1. The scores are float64.");
    c.init<Params>([](zp::Args &a) {
        py::object self = a.self();
        // a float stays the very object (clone checks identity)
        py::object ratio = zp::read<Params>(self).training_ratio;
        // Only an exact float is left alone; an integer or a float subclass such as numpy's
        // float64 is replaced by a plain float.
        if (!PyFloat_CheckExact(ratio.ptr()))
            self.attr("training_ratio") = py::float_(zpc::number_param(ratio, "training_ratio"));
        self.attr("ts_") = py::none();
    });
    zpc::def_scan_methods(c, calculate);
    c.def("_check_param", "(self)", check_param,
          "RuntimeError when a parameter is out of range (the rank check needs cols_, which a scan writes).");
    c.def(zpc::kFixedSingularShift);
    c.def(zpc::kFixedDistanceShift);
    c.finish();
}
