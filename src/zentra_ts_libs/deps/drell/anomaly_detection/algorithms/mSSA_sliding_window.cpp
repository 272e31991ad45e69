// Change points of a multivariate series by singular spectrum analysis with a moving base:
// at every tested position the base is the window just before it; the next block of rows
// is scored by its distance from the base subspace and a test window (which may overlap
// the base by whole pages) by the distance of its leading singular values from the base's.
#include <cmath>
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

// Scans a table of series while rebuilding the base at every position. init rounds the window to
// whole pages and checks the parameters once, and calculate derives the page counts again from the
// attributes. Each pass decomposes the W samples before t, tests the next block of rows by
// distance, and only if that raises no alarm tests the singular values of a window starting V
// samples before t. An alarm sets rebase, which moves t a full window on, so that the next base
// starts at the change. Marks are collected during the loop and turned into cp_ at the end.
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};
// Filled during module initialisation and handed to rebuild at every tested position.
zp::Persistent g_module;


// Stricter than a plain integer conversion: True and 30.0 are both refused with a TypeError, while
// numpy integers pass through __index__.
std::int64_t whole(py::handle v, const char *name) {
    if (!PyIndex_Check(v.ptr()) || PyBool_Check(v.ptr()))
        zp::raise(PyExc_TypeError, std::string(name) + " must be an integer, got " + py::repr(v).cast<std::string>());
    return zp::convert<std::int64_t>(v, zp::Where::parameter_of("MssaMw", name));
}

// The page count: window_size / rows, truncated; a zero rows is refused as the division's error.
std::int64_t trunc_div(std::int64_t a, std::int64_t b, py::handle rows) {
    if (b == 0)
        zp::raise_wrong_value_also(PyExc_ZeroDivisionError, zp::Where::parameter_of("MssaMw", "rows"),
                                   "a non-zero number of samples per page", rows);
    // 200 samples in pages of 30 give 6.67, so 6 pages.
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(a) / static_cast<double>(b)));
}

// A truncated count of samples; one no int64 holds (an infinite or NaN ratio, refused next) as 0.
std::int64_t truncated(double v) { return std::fabs(v) < 0x1p63 ? static_cast<std::int64_t>(std::trunc(v)) : 0; }

// Returns a (passed, message) pair for a failed range check, so init can store both before
// raising. Wrong types and a zero rows still raise from the helpers.
py::object check_param(py::object self) {
    const std::int64_t rows = whole(self.attr("rows"), "rows");
    const std::int64_t ws = whole(self.attr("window_size"), "window_size");
    const std::int64_t cols = trunc_div(ws, rows, self.attr("rows"));
    py::object rank = self.attr("rank");
    // None and 0 leave the rank to be estimated. Otherwise it is bounded by the smaller of page
    // length and page count: rows 30 and window 180 allow at most 6.
    if (!rank.is_none() && zp::py_truth(rank)) {
        const std::int64_t r = whole(rank, "rank");
        if (r > std::min(rows, cols) || r < 0) return py::make_tuple(false, "error in rank parameter");
    }
    if (ws < 4) return py::make_tuple(false, "error in window size");
    // Exactly two pages are accepted: rows 30 with a window of 60 passes. A requested window of 50
    // has already been rounded to 30 by init and fails here.
    if (static_cast<double>(rows) > static_cast<double>(ws) / 2 || rows < 2)
        return py::make_tuple(false, "error in window rows");
    if (py::float_(self.attr("training_ratio")).cast<double>() >= 1) return py::make_tuple(false, "error in training ratio");
    return py::make_tuple(true, "");
}

// The order matters: the window is rounded and the ratios become floats before check_param reads
// them from the attributes.
void init(zp::Args &a) {
    py::object self = a.self();
    const std::int64_t rows = whole(self.attr("rows"), "rows");
    const std::int64_t cols = trunc_div(whole(self.attr("window_size"), "window_size"), rows, self.attr("rows"));
    self.attr("cols") = cols;
    self.attr("window_size") = rows * cols;
    self.attr("training_ratio") = py::float_(zpc::number_param(self.attr("training_ratio"), "training_ratio"));
    const double overlap = zpc::number_param(self.attr("overlap_ratio"), "overlap_ratio");
    self.attr("overlap_ratio") = py::float_(overlap);
    // A provisional count in samples. calculate replaces it by whole pages: 180 samples with an
    // overlap of 0.25 give 45 here and 30 there.
    self.attr("window_overlap") = truncated(static_cast<double>(rows * cols) * overlap);
    py::tuple checked = check_param(self);
    // The outcome is stored before the raise, so the attributes tell the same story as the
    // exception.
    self.attr("param_checked") = checked[0];
    self.attr("param_error_msg") = checked[1];
    if (!zp::py_truth(checked[0])) zp::raise(PyExc_RuntimeError, checked[1].cast<std::string>());
    // an overlap of a whole window or more would start the first test window before the series
    if (!(overlap >= 0.0 && overlap < 1.0))
        zp::raise(PyExc_RuntimeError, "error in overlap ratio: it must lie in [0, 1), got " + std::to_string(overlap));
    self.attr("ts_") = py::none();
}

// Writes through Python's sys.stdout, looked up at each call, so a redirected stream receives the
// text.
void print_line(const char *text) {
    py::object out = zentra::py::import_module("sys").attr("stdout");
    out.attr("write")(std::string(text) + "\n");
}

py::object calculate(py::object self) {
    // the shift estimates take int(pages x training_ratio) pages: refused before the scan changes anything
    py::object ratio = self.attr("training_ratio");
    zp::require_finite(py::float_(ratio).cast<double>(), zp::Where::parameter_of("MssaMw", "training_ratio"), ratio,
                       "a finite float", PyExc_OverflowError);
    py::object raw = zp::np().attr("asarray")(self.attr("ts_"));
    // a one-dimensional series is read as a single column
    if (raw.attr("ndim").cast<int>() == 1) raw = raw.attr("reshape")(-1, 1);
    zpc::require_table(raw, "MssaMw");
    const auto n = static_cast<std::int64_t>(zp::length(raw));
    const auto N = raw.attr("shape")[py::int_(1)].cast<std::int64_t>();
    py::object first = raw[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    // Here 0 means no change and 1 a mark; the last step maps them to 1 and -1. The dtype is that
    // of the first column before standardising.
    py::object cp = zp::np().attr("zeros")(first.attr("shape"), py::arg("dtype") = first.attr("dtype"));
    const std::int64_t rows = whole(self.attr("rows"), "rows");
    const bool skip = zp::py_truth(self.attr("skip"));
    const std::int64_t step = skip ? rows : 1;
    const std::int64_t C = trunc_div(whole(self.attr("window_size"), "window_size"), rows, self.attr("rows"));
    const std::int64_t W = C * rows;
    const double overlap = py::float_(self.attr("overlap_ratio")).cast<double>();
    // The overlap is cut to whole pages: 6 pages with a ratio of 0.25 give 1.5, so 1 page, or 30
    // samples. For a ratio below 1 this stays smaller than W.
    const std::int64_t V = truncated(static_cast<double>(C) * overlap) * rows;
    self.attr("no_ts_") = N;
    self.attr("cols_ts_") = C;
    self.attr("cols") = C * N;
    self.attr("window_size") = W;
    self.attr("window_overlap") = V;
    if (zp::py_truth(self.attr("normalize")) && N > 1) {
        py::object scaler = kStandardScaler()();
        self.attr("scaler") = scaler;
        // Fits on raw rather than ts_, because raw has already been given its two-dimensional
        // shape.
        self.attr("ts_") = scaler.attr("fit_transform")(raw);
        raw = self.attr("ts_");
    }
    zpc::Series series = zpc::read_series(raw);
    const zc::Table ts = series.table();
    const zpc::ScanScores scores = zpc::scan_scores(self, static_cast<std::size_t>(n));
    double *d = scores.d, *g = scores.g, *dc = scores.dc, *sc = scores.sc;
    std::vector<std::int64_t> marks;
    const auto R = static_cast<std::size_t>(rows);
    const double s_thr = py::float_(self.attr("singular_threshold")).cast<double>();
    const double d_thr = py::float_(self.attr("distance_threshold")).cast<double>();
    std::int64_t t = 0;
    bool rebase = true, singular_test = true;
    // t is captured by reference, so each call writes at the current position. One value and its
    // clipped running sum are repeated over the step; a sum of 0.2 with a value of -0.5 becomes 0.
    auto fill = [&](double *v, double *cum, double value) {
        const double sum = std::max((t > 0 ? cum[t - 1] : 0.0) + value, 0.0);
        for (std::int64_t i = t; i < std::min(n, t + step); ++i) v[i] = value, cum[i] = sum;
    };
    // The distance test reads rows samples from t onwards, so that many must remain even when step
    // is 1.
    while (t <= n - rows) {
        zp::check_interrupt();  // a decomposition per position of the scan
        if (rebase) {
            // A rebase needs a whole window plus one block to test. With n = 1000, W = 180 and
            // rows = 30 the last possible start is 790.
            if (t > n - W - rows) {
                print_line("breaking: not enough data for base matrix");
                break;
            }
            t += W;
        }
        // The base ends just before t, so it contains none of the samples in the block being
        // scored.
        const zc::Matrix bm = zc::page_matrix(ts, static_cast<std::size_t>(t - W), R, static_cast<std::size_t>(C));
        // Unlike a fixed base, subspace, shifts and both alarm levels are new at every position,
        // while the cumulative sums carry on across them.
        const zpc::Base base = zpc::rebuild(self, bm, self.attr("rank"), g_module.get(), true);
        const double singular_h = s_thr * base.singular_shift, distance_h = d_thr * base.eps;
        zc::Vector test_sv;
        // The test window runs from t - V to t - V + W - 1 and has to end inside the series. With
        // n = 1000, W = 180 and V = 30 it fits up to t = 850.
        if (singular_test && t <= n - (W - V)) {
            const zc::Matrix test = zc::page_matrix(ts, static_cast<std::size_t>(t - V), R, static_cast<std::size_t>(C));
            test_sv = zpc::leading_singular_values(test, base.r);
        } else {
            // t only grows, so once the window no longer fits it will not fit again. The distance
            // test goes on alone for the remaining positions.
            singular_test = false;
        }
        zc::Matrix block(rows, N);
        for (std::int64_t p = 0; p < rows; ++p)
            for (std::int64_t s = 0; s < N; ++s) block(p, s) = ts.at(static_cast<std::size_t>(t + p), static_cast<std::size_t>(s));
        fill(d, dc, zc::distance_statistic(base.perp_basis, block) - base.distance_shift);
        // The distance is judged first; its alarm skips the singular test, so no singular score is
        // written for this position.
        if (dc[t] >= distance_h) {
            if (skip) {
                marks.push_back(t);
            } else {
                // Without skip the change is placed after the block just tested. An alarm at 400
                // with rows 30 marks 430, and the next base covers 430 to 609.
                marks.push_back(t + rows);
                t += rows;
            }
            rebase = true;
            continue;
        }
        if (singular_test) {
            fill(g, sc, (test_sv - base.singular_values).norm() - base.singular_shift);
            if (sc[t] >= singular_h) {
                if (skip) {
                    marks.push_back(t);
                } else {
                    // Without skip the mark goes to the first sample after the test window, and t
                    // moves there so that the new base holds only later samples.
                    marks.push_back(t + W - V);
                    t += W - V;
                }
                rebase = true;
                continue;
            }
        }
        rebase = false;
        t += step;
    }
    // a mark one past the last sample has no label to carry it
    for (std::int64_t mk : marks)
        if (mk < n) cp[py::int_(mk)] = 1;
    // The arrays from where are cast back, so the labels have the dtype of the input series.
    self.attr("cp_") = zp::np().attr("where")(zp::np().attr("not_equal")(cp, 0), -1, 1).attr("astype")(cp.attr("dtype"));
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Change-point detection by multivariate singular spectrum analysis with a moving base window.";
    m.attr("utils") = zentra::py::import_module("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.utils");
    g_module = m;
    zp::ClassBuilder c(m, "MssaMw", {},
                       "Change points of a multivariate series with a moving base: at every tested position the "
                       "base is the window of window_size samples (whole pages of rows samples) just before it; "
                       "the next rows samples are scored by the squared sum of the series' norms off the base's "
                       "leading subspace and a test window overlapping the base by whole pages by the distance of "
                       "its leading singular values from the base's, each in a one-sided cumulative sum. "
                       "The parameters are checked here (RuntimeError). The scores are float64.");
    zp::Defaults defaults;
    // The values stand in the order of the @ numbers in the signature below, so inserting a
    // parameter means changing both together.
    for (py::object v : {py::object(py::int_(200)), py::object(py::int_(30)), py::object(py::none()),
                         py::object(py::int_(2)), py::object(py::int_(10)), py::object(py::float_(0.5)),
                         py::object(py::bool_(true)), py::object(py::bool_(true)), py::object(py::float_(0.0))})
        defaults.add(v);
    c.init("(self, window_size=@0, rows=@1, rank=@2, singular_threshold=@3, distance_threshold=@4, "
           "training_ratio=@5, skip=@6, normalize=@7, overlap_ratio=@8)",
           defaults, init, "Stores the parameters, rounds window_size down to whole pages and checks them.");
    zpc::def_scan_methods(c, calculate);
    c.def("_check_param", "(self)", check_param, "(passed, message) of the parameter checks.");
    c.def(zpc::kMovingSingularShift);
    c.def(zpc::kMovingDistanceShift);
    c.finish();
}
