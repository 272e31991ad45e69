// Covariance window detector: one covariance of the complete training rows, compared with the
// covariance of every look-back window of the scored table by a matrix distance; the distance
// is the score of the window's last row.  The sample-covariance windows run in one C++ pass
// (on up to n_jobs threads, joblib's meaning of the value); an estimator base learner is
// refitted per window through joblib Parallel.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/covariance/window_covariance.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace cv = zentra::covariance;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char *kDistances = "zentra_ts_libs.deps.drell.utils.distribution_distances";
// The module's import path, by which anomaly_score looks up _score_window for joblib; it has to
// follow the module if that is moved or renamed.
constexpr const char *kSelf = "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.covariance_detector";

const zp::LazyAttr kCheckEstimator{"sklearn.utils.estimator_checks", "check_estimator"};
const zp::LazyAttr kNotFitted{"sklearn.exceptions", "NotFittedError"};
const zp::LazyAttr kCopy{"copy", "copy"};

// The two window settings have no member here: they are declared by name and default alone, and
// the code fetches them with read_param, which converts them to the number type asked for.
struct CovParams {
    py::object base_learner, distance_metric, n_jobs;
    template <class D>
    static void declare(D &d) {
        d.param("base_learner", &CovParams::base_learner, "covariance",
                "'covariance' or 'slide_covariance' (the sample covariance of the complete rows), or a covariance "
                "estimator that has covariance_ after fit.");
        d.param("distance_metric", &CovParams::distance_metric, "euclidean", "One of 'euclidean', 'logdet', 'riemannian', 'kullback'.");
        d.param("lookback_win", 50, "Window length in rows.");
        d.param("lookback_win_data_cutoff", 0.1,
                "A block needs at least int(lookback_win_data_cutoff * lookback_win) complete rows.");
        d.param("n_jobs", &CovParams::n_jobs, 1, "Workers scoring the windows (joblib's meaning: -1 is every core).");
    }
};

// Returns nullptr for an unknown name, and metric_of uses that as its membership test. A new
// metric needs a line here and its name in the error text there.
const char *distance_function(const std::string &metric) {
    if (metric == "euclidean") return "compute_euclidean_distance";
    if (metric == "logdet") return "compute_logdet_distance";
    if (metric == "riemannian") return "compute_riemannian_distance";
    if (metric == "kullback") return "compute_sym_kullback_distance";
    return nullptr;
}

// A distance_metric that is not a string becomes the empty string, which distance_function does
// not know, so it ends in the same ValueError. What this returns can be passed to
// distance_function without a null check.
std::string metric_of(py::handle self) {
    py::object m = zp::read<CovParams>(self).distance_metric;
    std::string s = py::isinstance<py::str>(m) ? m.cast<std::string>() : std::string();
    if (!distance_function(s))
        zp::raise(PyExc_ValueError, "CovarianceAnomaly: distance_metric must be one of 'euclidean', 'logdet', "
                                    "'riemannian', 'kullback'; got " + std::string(py::repr(m)));
    return s;
}

// False means an estimator object, not an unknown name: a string other than the two accepted ones
// raises. Callers can therefore use a false result to go straight to the learner's fit.
bool is_sample_covariance(py::handle learner) {
    if (!py::isinstance<py::str>(learner)) return false;
    const std::string s = learner.cast<std::string>();
    if (s == "covariance" || s == "slide_covariance") return true;
    zp::raise(PyExc_Exception, "Invalid base learner.");
}

// The product is truncated, not rounded: 0.1 of a window of 55 rows is 5.5, so 5 complete rows are
// enough. The same limit applies to the training table, although it is derived from the window
// length.
std::int64_t min_rows(py::handle self) {
    const double cut = zp::read_param<double>(self, "lookback_win_data_cutoff");
    const auto w = zp::read_param<std::int64_t>(self, "lookback_win");
    const double prod = cut * static_cast<double>(w);
    // Converting an infinite or NaN double to an integer is undefined in C++, so such a product
    // becomes 0, which means no minimum.
    return std::isfinite(prod) ? static_cast<std::int64_t>(prod) : 0;
}

// A data frame is reduced to its values first. Unlike some detectors, a one-dimensional series is
// refused here rather than read as a single column.
zp::f64_array table_of(py::object X) {
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    zp::f64_array a = zp::as_f64(X);
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, "CovarianceAnomaly: X must be two-dimensional, got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    return a;
}

const zp::Where kJobs = zp::Where::parameter_of("CovarianceAnomaly", "n_jobs");

// None means one thread. Negative values count back from the number of processors: with 8 of them,
// -1 gives 8, -3 gives 6, and -20 falls below 1 and is raised to 1.
unsigned threads_of(py::handle self) {
    py::object v = zp::read<CovParams>(self).n_jobs;
    if (v.is_none()) return 1;
    const auto n = zp::read_param<std::int64_t>(self, "n_jobs");
    if (n == 0) zp::raise(PyExc_ValueError, "CovarianceAnomaly: n_jobs == 0 has no meaning");
    // The cap keeps a very large n_jobs from wrapping round when it is narrowed to unsigned.
    if (n > 0) return static_cast<unsigned>(std::min<std::int64_t>(n, 65536));
    const std::int64_t t = static_cast<std::int64_t>(zentra::parallel::processor_count()) + 1 + n;
    return t < 1 ? 1u : static_cast<unsigned>(t);
}

// Sample covariance of the complete rows of a table, with the row-count rule.
py::array sample_covariance(py::handle self, py::object X) {
    zp::f64_array a = table_of(X);
    const std::size_t n = a.shape(0), m = a.shape(1);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(m)});
    std::size_t cnt;
    {
        ::zentra::py::WithoutGil nogil;
        cnt = cv::block_covariance(a.data(), m, 0, n, out.mutable_data());
    }
    // The number of complete rows comes back from the same pass that fills the matrix, so the test
    // can only follow the computation. It stands outside the block above because min_rows reads
    // Python attributes and needs the GIL.
    if (static_cast<std::int64_t>(cnt) < min_rows(self))
        zp::raise(PyExc_Exception, "Insufficient Data Point for Learning");
    return std::move(out);
}

// Gives fit its training covariance. The two named learners share the C++ sample covariance; an
// estimator is fitted on X as given, without the row filter or the row minimum of the sample path.
py::object get_cov(py::object self, py::object X) {
    py::object learner = zp::read<CovParams>(self).base_learner;
    if (is_sample_covariance(learner)) return sample_covariance(self, X);
    if (!kCheckEstimator()(learner).is_none()) zp::raise(PyExc_Exception, "Invalid base learner.");
    learner.attr("fit")(X);
    return learner.attr("covariance_");
}

// None stands for "no single training covariance"; score_window turns it into NaN. C is a
// covariance matrix, not a table of rows.
py::object get_distance(py::object self, py::object C) {
    py::list db = self.attr("train_covDB_");
    if (py::len(db) != 1) return py::none();
    const std::string metric = metric_of(self);
    return zp::import_attr(kDistances, distance_function(metric))(db[0], C);
}

py::object fit(py::object self, py::object X, py::object) {
    zp::require_worker_count(zp::read<CovParams>(self).n_jobs, kJobs);  // refused at fit, as at scoring
    // Emptied before the covariance is computed, so a fit that fails after this point leaves no
    // covariance from an earlier fit. Scoring then finds a length other than 1 and gives NaN.
    self.attr("train_covDB_") = py::list();
    // The learner works on a shallow copy of X, which for a NumPy array has its own data, so a
    // learner that changes its input in place does not alter the caller's array.
    py::object C = get_cov(self, kCopy()(X));
    py::list db = self.attr("train_covDB_");
    // A learner may hand back a list of covariances. More than one is stored as it comes, but the
    // distance is defined for exactly one, so the scores are then NaN.
    if (py::isinstance<py::list>(C))
        for (py::handle c : C) db.append(c);
    else
        db.append(C);
    return self;
}

// One window of an estimator base learner: the complete rows, the refit, the distance.
py::list score_window(py::object self, py::object window) {
    zp::f64_array a = table_of(window);
    const std::size_t n = a.shape(0), m = a.shape(1);
    std::vector<py::ssize_t> keep;
    for (std::size_t r = 0; r < n; ++r) {
        bool ok = true;
        // A row is dropped when one of its values is NaN. Infinite values do not make a row
        // incomplete here and reach the learner.
        for (std::size_t j = 0; j < m; ++j) ok = ok && !std::isnan(a.data()[r * m + j]);
        if (ok) keep.push_back(static_cast<py::ssize_t>(r));
    }
    py::list out;
    py::object d = py::float_(kNaN);
    // With too few complete rows the learner is not refitted and d keeps its NaN.
    if (static_cast<std::int64_t>(keep.size()) >= min_rows(self)) {
        py::array rows = py::array(a).attr("__getitem__")(py::array_t<py::ssize_t>(keep.size(), keep.data()));
        py::object learner = zp::read<CovParams>(self).base_learner;
        learner.attr("fit")(rows.attr("copy")());
        py::object v = get_distance(self, kCopy()(learner.attr("covariance_")));
        d = v.is_none() ? py::object(py::float_(kNaN)) : v;
    }
    // The one distance is repeated for each column, matching the shape of the final score matrix;
    // anomaly_score reads back the first entry.
    for (std::size_t j = 0; j < m; ++j) out.append(d);
    return out;
}

// Settings are checked first, then one distance per window is gathered in d by one of three
// routes: the learner through joblib, the Euclidean kernel, or a Python distance per window. The
// shared ending spreads d over the score matrix.
py::object anomaly_score(py::object self, py::object X) {
    if (!zp::attr_readable(self, "train_covDB_"))
        zp::raise(kNotFitted().ptr(), "This CovarianceAnomaly instance is not fitted yet. Call 'fit' with "
                                      "appropriate arguments before using this estimator.");
    const std::string metric = metric_of(self);
    const auto p = zp::read<CovParams>(self);
    zp::require_worker_count(p.n_jobs, kJobs);
    py::object learner = p.base_learner;
    const bool sample = is_sample_covariance(learner);
    zp::f64_array a = table_of(kCopy()(X));
    const std::size_t n = a.shape(0), m = a.shape(1);
    const auto w = zp::read_param<std::int64_t>(self, "lookback_win");
    if (w < 1) zp::raise(PyExc_ValueError, "CovarianceAnomaly: lookback_win must be at least 1, got " + std::to_string(w));
    zp::f64_array scores = zp::new_f64({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
    // Filled with NaN up front, so the first w - 1 rows, which end no complete window, need no
    // further handling.
    std::fill(scores.mutable_data(), scores.mutable_data() + n * m, kNaN);
    if (n < static_cast<std::size_t>(w)) return std::move(scores);
    // The two tests above guarantee 1 <= w <= n, so these unsigned differences cannot wrap. For n
    // = 100 and w = 50 there are 51 windows and start is 49: window 0 covers rows 0 to 49 and
    // scores row 49, window 50 scores row 99.
    const std::size_t windows = n - w + 1, start = w - 1;
    const std::int64_t need = min_rows(self);
    std::vector<double> d(windows, kNaN);
    py::list db = self.attr("train_covDB_");
    if (!sample) {
        py::object joblib = zp::lib::joblib();
        // The function is fetched from the module by name because process workers receive a
        // function by reference and must be able to import it themselves.
        py::object task = joblib.attr("delayed")(zp::import_attr(kSelf, "_score_window"));
        py::list calls;
        py::object arr = a;
        for (std::size_t k = 0; k < windows; ++k)
            calls.append(task(self, arr.attr("__getitem__")(py::slice(k, k + w, 1))));
        zp::PackagePools pools;
        py::list res = joblib.attr("Parallel")(py::arg("n_jobs") = zp::capped_workers(p.n_jobs, kJobs))(calls);
        for (std::size_t k = 0; k < windows; ++k) d[k] = py::float_(py::list(res[k])[0]).cast<double>();
    } else if (py::len(db) != 1) {
        // no single training covariance: no distance
    } else {
        zp::f64_array train = zp::as_f64(db[0]);
        // The kernel handles the Euclidean metric with a training matrix that matches the table's
        // columns. A matrix of another shape goes to the Python distance function instead, so the
        // kernel does not read past the training buffer.
        const bool plain = metric == "euclidean" && train.ndim() == 2 && train.shape(0) == static_cast<py::ssize_t>(m) &&
                           train.shape(1) == static_cast<py::ssize_t>(m);
        if (plain) {
            // Read before the GIL is released, since it looks at a Python attribute.
            const unsigned t = threads_of(self);
            ::zentra::py::WithoutGil nogil;
            cv::window_euclidean_distances(a.data(), n, m, w, need, train.data(), t, d.data());
        } else {
            py::object fn = zp::import_attr(kDistances, distance_function(metric));
            for (std::size_t k = 0; k < windows; ++k) {
                zp::f64_array C = zp::new_f64({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(m)});
                const std::size_t cnt = cv::block_covariance(a.data(), m, k, w, C.mutable_data());
                // Skipping leaves the NaN that d was filled with. The matrix has already been
                // computed by then, as the count is a result of the same call.
                if (static_cast<std::int64_t>(cnt) < need) continue;
                py::object v = fn(db[0], C);
                d[k] = v.is_none() ? kNaN : py::float_(v).cast<double>();
            }
        }
    }
    double *sp = scores.mutable_data();
    // Window k belongs to its last row, start + k, and the distance goes into all m columns of
    // that row.
    for (std::size_t k = 0; k < windows; ++k)
        for (std::size_t j = 0; j < m; ++j) sp[(start + k) * m + j] = d[k];
    return std::move(scores);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Covariance window detector.";
    // anomaly_score finds this function under this very name through kSelf, so the registration
    // has to stay although it is not a method of the detector.
    zp::def(m, "_score_window", "(detector, window)", score_window,
            "Score of one window with an estimator base learner: one value per column (a list).");
    zp::ClassBuilder c(m, "CovarianceAnomaly", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Scores every look-back window of a table by the distance of its covariance (complete rows "
                       "only) from the covariance of the complete training rows; the distance is the score of the "
                       "window's last row, repeated in every column, and the first lookback_win - 1 rows, and the "
                       "windows with too few complete rows, are NaN. `predict` returns the scores.");
    c.init<CovParams>();
    c.def("_get_cov", "(self, X)", get_cov,
          "The sample covariance of the complete rows of X (or the base learner's covariance_ after fit).");
    c.def("_get_distance", "(self, X)", get_distance,
          "Distance of the covariance X from the training covariance, or None without a single one.");
    c.def("fit", "(self, X, y=None)", fit, "Stores the training covariance in train_covDB_; returns the detector.");
    c.def("predict", "(self, X)", anomaly_score, "The same as anomaly_score.");
    c.def("anomaly_score", "(self, X)", anomaly_score, "The score matrix (rows x columns) of X.");
    c.finish();
}
