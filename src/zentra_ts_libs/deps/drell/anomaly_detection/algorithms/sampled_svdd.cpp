// A support vector data description learnt by the sampling method: one-class machines on
// small random samples, merged into a master machine until its radius settles.
#include <cmath>
#include <string>

#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kOneClassSVM{"sklearn.svm", "OneClassSVM"};
const zp::LazyAttr kRbfKernel{"sklearn.metrics.pairwise", "rbf_kernel"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};

struct SVDDParams {
    double outlier_fraction = 0.001, kernel_s = 2, stop_tol = 1e-6;
    std::int64_t maxiter = 1000, sample_size = 10, resample_n = 3, n_iter = 30, seed = 2513646;

    template <class D>
    static void declare(D &d) {
        using P = SVDDParams;
        d.param("outlier_fraction", &P::outlier_fraction, 0.001,
                "nu of the one-class machines: at most this share of the training rows lies outside (0 to 1).");
        d.param("kernel_s", &P::kernel_s, 2, "Width s of the Gaussian kernel, gamma = 1 / (2 s^2).")
            .shown_as("float");
        d.param("maxiter", &P::maxiter, 1000, "Most iterations of the sampling loop (at least 1).");
        d.param("sample_size", &P::sample_size, 10, "Rows per random sample; fewer than the training rows.");
        d.param("resample_n", &P::resample_n, 3, "Random samples per iteration (at least one is drawn).");
        d.param("stop_tol", &P::stop_tol, 1e-6, "Relative tolerance on the change of the master radius.");
        d.param("n_iter", &P::n_iter, 30, "Consecutive iterations within tolerance that end the loop.");
        d.param("seed", &P::seed, 2513646,
                "Seed of numpy's global generator, set at every fit; negative: fresh entropy.");
    }
};


// nu for a machine trained on n rows.
double nu_for(double nu, std::int64_t n) { return nu * static_cast<double>(n) > 1 ? nu : 1.0 / static_cast<double>(n); }

// The kernel is left at OneClassSVM's default, the Gaussian one, which is what lets radius_center
// evaluate distances with rbf_kernel and the same gamma.
py::object new_machine(double gamma, double nu) { return kOneClassSVM()(py::arg("gamma") = gamma, py::arg("nu") = nu); }

py::tuple radius_center(py::object self, py::object clf, std::int64_t method) {
    py::object sv = clf.attr("support_vectors_"), a = clf.attr("dual_coef_");
    // dual_coef_ has one row, so where returns row and column indices; item 1 holds the columns,
    // which are positions among the support vectors.
    py::object below = zp::np().attr("where")(zp::py_compare_object(a, py::int_(1), Py_LT))[py::int_(1)];
    // Happens when every coefficient has reached 1; the check comes before the first entry is
    // taken.
    if (py::len(below) == 0)
        zp::raise(PyExc_IndexError,
                  "no support vector has a dual coefficient below 1: the reference support vector is missing");
    py::object s = below[py::int_(0)];
    // Flattened to one weight per support vector and scaled to sum to 1: coefficients 1, 0.5 and
    // 0.5 become 0.5, 0.25 and 0.25. The centre is then a weighted mean of the support vectors in
    // input space.
    py::object c = zp::np().attr("ravel")(a);
    c = c / c.attr("sum")();
    py::object center = zp::np().attr("dot")(c, sv);
    py::object gamma = clf.attr("gamma");
    if (method == 0) {
        // Expands the squared distance between the reference vector and the weighted centre in
        // feature space: k(x, x) is 1 for a Gaussian kernel, followed by minus twice the cross
        // term and plus the centre's own squared norm.
        py::object K = kRbfKernel()(sv, sv, py::arg("gamma") = gamma);
        py::object radius = py::int_(1) - py::int_(2) * zp::np().attr("dot")(K[s], c) + zp::np().attr("dot")(c, zp::np().attr("dot")(K, c));
        return py::make_tuple(radius, center);
    }
    if (method == 1) {
        py::object v = sv[s].attr("reshape")(1, -1);
        py::object k = kRbfKernel()(v, sv, py::arg("gamma") = gamma);
        py::object radius = py::int_(1) - zp::np().attr("dot")(k, c);
        return py::make_tuple(radius, center);
    }
    zp::raise(PyExc_Exception, "wrong method value");
}
const zp::Method kRadiusCenter{"_compute_radius_center", "(self, clf, method=1)", radius_center,
                               "The (radius, centre) of a trained one-class machine: the centre is the "
                               "normalised dual combination of its support vectors; the radius is the squared "
                               "feature-space distance of the first support vector below the bound to it, by "
                               "the full kernel matrix (method 0) or one kernel row (method 1)."};

py::object svm_sample(py::object self, double gamma, double nu, py::object X, py::object sample_indices,
                      bool compute_rc) {
    // Rows are picked by position, which is why fit turns a data frame into an array before it
    // gets here.
    py::object rows = X[sample_indices];
    const std::int64_t n = py::len(rows);
    // nu_for raises nu to at least 1 / n, so that nu * n is never below 1. With nu 0.001, a sample
    // of 10 rows gives 0.01 and is trained with 0.1, while 2000 rows give 2 and keep 0.001. A nu
    // of 0 also becomes usable this way.
    py::object clf = new_machine(gamma, nu_for(nu, n));
    clf.attr("fit")(rows);
    // support_ counts within the sample, so it is mapped back to rows of X: for sample [7, 3, 9]
    // and support [0, 2] the result is [7, 9]. Results of different samples can be merged only in
    // this form.
    py::object sv_ind = zp::np().attr("asarray")(sample_indices)[clf.attr("support_")];
    // The result changes shape with the flag: a bare index array here, a tuple of three otherwise.
    // Callers must unpack accordingly.
    if (!compute_rc) return sv_ind;
    py::tuple rc = kRadiusCenter(self, clf, 1);
    return py::make_tuple(sv_ind, rc[0], rc[1]);
}
const zp::Method kSvmSample{"_do_one_class_svm_sample", "(self, gamma, nu, X, sample_indices, compute_rc=True)",
                            svm_sample,
                            "Trains one machine on the rows of `X` at `sample_indices` and returns the row "
                            "positions of its support vectors, with its radius and centre when `compute_rc`."};

py::object svm_random(py::object self, double gamma, double nu, py::object x_train, std::int64_t sample_size,
                      bool compute_rc) {
    // A row drawn twice also counts twice in the sample size from which nu is derived.
    py::object idx = zp::lib::numpy_random().attr("choice")(py::tuple(x_train.attr("shape"))[0], sample_size);
    return kSvmSample(self, gamma, nu, x_train, idx, compute_rc);
}
const zp::Method kSvmRandom{"_do_one_class_svm_random", "(self, gamma, nu, x_train, sample_size, compute_rc=True)",
                            svm_random,
                            "`_do_one_class_svm_sample` on `sample_size` rows drawn with replacement by "
                            "numpy.random.choice."};

// Method 1 yields a one-element array and method 0 a scalar; flattening first lets both be read as
// a double.
double first_value(py::handle radius) { return zp::as_real(zp::np().attr("ravel")(radius)[py::int_(0)], "radius"); }

// Starts from the support vectors of one random sample, then repeatedly merges fresh samples with
// the last master's support vectors and retrains. Only row positions travel between iterations;
// the last set trains the machine kept in clf_.
py::object fit(py::object self, py::object X, py::object y) {
    X = X.attr("astype")(zp::np().attr("float64"));
    if (zp::lib::is_data_frame(X)) X = X.attr("to_numpy")();
    if (py::cast<std::int64_t>(X.attr("ndim")) != 2) zp::raise(PyExc_ValueError, "X must be 2d array.");
    const auto p = zp::read<SVDDParams>(self);
    if (p.maxiter < 0) zp::raise(PyExc_ValueError, "maxiter cannot be less than zero.");
    const auto nobs = py::cast<std::int64_t>(py::tuple(X.attr("shape"))[0]);
    // Strictly more rows than sample_size are needed: with 10, a table of 10 rows is refused and
    // one of 11 accepted.
    if (nobs <= p.sample_size) zp::raise(PyExc_ValueError, "nobs is less than the sample size.");
    // Tests the square, not the width: a kernel_s of 1e-200 is not 0 but its square underflows to
    // 0.
    if (p.kernel_s * p.kernel_s == 0)  // gamma divides by the squared width
        zp::raise_wrong_value_also(PyExc_ZeroDivisionError, zp::Where::parameter_of("SampleSVDD", "kernel_s"),
                                   "a kernel width whose square is not 0 (gamma = 0.5 / kernel_s**2)",
                                   zp::read_param<py::object>(self, "kernel_s"));
    // The default width 2 gives gamma = 0.5 / 4 = 0.125.
    const double gamma = 0.5 / (p.kernel_s * p.kernel_s), nu = p.outlier_fraction;
    // The finiteness tests are needed besides the range test because a NaN passes both nu < 0 and
    // nu > 1 as false. A nu of 0 is let through, since nu_for raises it.
    if (!std::isfinite(gamma) || !std::isfinite(nu) || nu < 0 || nu > 1)
        zp::raise(PyExc_ValueError, "parameter to SVM has issues. Check value of nu and gamma");
    // Without an iteration sv_master would stay a null object and could not be used after the
    // loop.
    if (p.maxiter == 0)
        zp::raise(PyExc_ValueError,
                  "maxiter must be at least 1: the final machine is trained on the support vectors of the last "
                  "master machine, and no iteration makes one.");
    // From here on the result for a given seed depends on the order and number of draws, so
    // adding, removing or moving a kSvmRandom call changes the fitted machine.
    zp::lib::numpy_random().attr("seed")(py::arg("seed") = p.seed >= 0 ? py::object(py::int_(p.seed)) : py::none());

    // Supplies the first support vectors to merge and the first radius to compare with.
    py::tuple first = kSvmRandom(self, gamma, nu, X, p.sample_size, true);
    py::object sv_prev = first[0];
    double radius_prev = first_value(first[1]);
    py::object sv_master;
    py::object union1d = zp::np().attr("union1d");
    std::int64_t streak = 0;
    bool converged = false;
    for (std::int64_t i = 0; i < p.maxiter && !converged; ++i) {
        py::object local = kSvmRandom(self, gamma, nu, X, p.sample_size, false);
        // Starts at 1 because one sample has already been drawn: resample_n 3 adds two more, and 1
        // or less adds none.
        for (std::int64_t r = 1; r < p.resample_n; ++r)
            local = union1d(kSvmRandom(self, gamma, nu, X, p.sample_size, false), local);
        // union1d sorts the positions and drops duplicates, so a row found by several samples
        // enters the master's training set once. Carrying sv_prev over is what passes the
        // description on to the next iteration.
        py::object merged = union1d(local, sv_prev);
        py::tuple master = kSvmSample(self, gamma, nu, X, merged, true);
        sv_master = master[0];
        const double radius_master = first_value(master[1]);
        // The change is measured relative to the previous radius: at 0.5 and tolerance 1e-6, a
        // move of up to 5e-7 counts. A single larger move restarts the count, so the iterations
        // must be consecutive.
        if (std::fabs(radius_master - radius_prev) <= p.stop_tol * std::fabs(radius_prev))
            ++streak;
        else
            streak = 0;
        // An n_iter of 0 or less is met at once and ends the loop after one iteration. On
        // convergence the previous values need no update, as sv_master already holds the newest
        // positions.
        if (streak >= p.n_iter) {
            converged = true;
        } else {
            sv_prev = sv_master;
            radius_prev = radius_master;
        }
    }
    // Also reached when maxiter runs out, without an error: the last master is used either way. nu
    // is now derived from the number of support vectors, so 20 of them with nu 0.001 train with
    // 0.05.
    const std::int64_t nsv = py::len(sv_master);
    py::object clf = new_machine(gamma, nu_for(nu, nsv));
    clf.attr("fit")(X[sv_master]);
    self.attr("clf_") = clf;
    return self;
}

// Shared gate for predict and anomaly_score: the constructor sets clf_ to None, and only a
// completed fit replaces it, so a failed refit leaves the earlier machine in place.
py::object machine(py::object self) {
    py::object clf = self.attr("clf_");
    if (clf.is_none())
        zp::raise(kNotFittedError().ptr(), "This SampleSVDD is not fitted yet: call fit before scoring.");
    return clf;
}

py::object anomaly_score(py::object self, py::object X) { return machine(self).attr("decision_function")(X); }
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "The final machine's signed decision values: higher means more normal."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The sampled support vector data description detector.";
    zp::ClassBuilder c(m, "SampleSVDD", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Sample SVDD : Extension to One Class SVM to build Support Vector Data Description");
    c.init<SVDDParams>([](zp::Args &a) { a.self().attr("clf_") = py::none(); });
    c.def(kRadiusCenter);
    c.def(kSvmSample);
    c.def(kSvmRandom);
    c.def("fit", "(self, X, y=None)", fit,
          "Learns the description from `X` (rows by features; `y` is ignored) by the sampling method: numpy's "
          "global generator is seeded from `seed` at every call, machines are trained on random samples and "
          "their support vectors merged into a master machine until its radius has stayed within `stop_tol` "
          "for `n_iter` iterations (or `maxiter` iterations ran); the final machine (`clf_`) is trained on the "
          "last master support vectors. Bad inputs raise ValueError before anything is drawn.");
    c.def(
        "predict", "(self, X)", [](py::object self, py::object X) { return machine(self).attr("predict")(X); },
        "1 for rows inside the description (normal), -1 outside (anomaly).");
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score`.");
    py::object cls = c.finish();
    // Assigned after finish, which returns the class, so that the docstring is exactly this text.
    cls.attr("__doc__") = py::str("Sample SVDD : Extension to One Class SVM to build Support Vector Data Description");
}
