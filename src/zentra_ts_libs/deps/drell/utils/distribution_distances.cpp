// Distances and divergences between Gaussian models given by covariance and precision
// matrices, and Gaussian likelihood scores of data under a precision matrix.  The
// linear algebra (determinants, inverses, eigenvalues, singular values, the empirical
// covariance) is numpy's, SciPy's and scikit-learn's; the arithmetic around it runs on
// the array buffers.  Nothing is validated or clamped: degenerate matrices give IEEE
// infinities or NaN as values.
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "zentra/distances/gaussian.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zd = zentra::distances;

namespace {

// These handles are called twice, as in `kDet()(m)`: the first call yields the Python function,
// the second applies it. Both need the GIL, so they stay outside any `NoGil` scope.
const zp::LazyAttr kDet{"numpy.linalg", "det"};
const zp::LazyAttr kSlogdet{"numpy.linalg", "slogdet"};
const zp::LazyAttr kInv{"numpy.linalg", "inv"};
const zp::LazyAttr kNorm{"numpy.linalg", "norm"};
const zp::LazyAttr kMatrixRank{"numpy.linalg", "matrix_rank"};
const zp::LazyAttr kEigvalsh{"scipy.linalg", "eigvalsh"};
const zp::LazyAttr kSvdvals{"scipy.linalg", "svdvals"};
const zp::LazyAttr kEmpiricalCovariance{"sklearn.covariance", "empirical_covariance"};
const zp::LazyAttr kFastLogdet{"sklearn.utils.extmath", "fast_logdet"};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Loops above this many entries run without the GIL.
constexpr py::ssize_t kNoGilEntries = 4096;

// Scope guard that releases the GIL when the work is large enough and takes it back on
// destruction. The limit is inclusive: a 64 x 64 matrix (4096 entries) releases, a 63 x 63 one
// (3969) does not. No Python object may be created, called or released while it is active, and
// since small inputs keep the GIL, a breach would show only on large ones.
struct NoGil {
    std::optional<::zentra::py::WithoutGil> release;
    explicit NoGil(py::ssize_t entries) {
        if (entries >= kNoGilEntries) release.emplace();
    }
};

const double *ptr(const zp::f64_array &a) { return a.data(); }
std::size_t count(const zp::f64_array &a) { return static_cast<std::size_t>(a.size()); }

// The rank is compared first because `b` is indexed with the dimensions of `a`. Shapes (3,) and
// (1, 3) differ here although numpy can broadcast them, and such pairs go to the callers' numpy
// branches. Two zero-dimensional arrays count as equal.
bool same_shape(const py::array &a, const py::array &b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.shape(d) != b.shape(d)) return false;
    return true;
}

// The rank test has to come first: `shape(1)` does not exist for a one-dimensional array.
bool is_square(const py::array &a, py::ssize_t n) { return a.ndim() == 2 && a.shape(0) == n && a.shape(1) == n; }

py::object numpy_fn(const char *name) { return zp::lib::numpy().attr(name); }

// a - b: on the buffers for equal shapes, otherwise numpy's broadcasting subtraction
// (which raises its shape error when the shapes do not fit).
zp::f64_array difference(const zp::f64_array &a, const zp::f64_array &b) {
    if (!same_shape(a, b)) return zp::as_f64(numpy_fn("subtract")(a, b));
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    zp::f64_array out = zp::new_f64(shape);
    // Declared after the arrays, so it is destroyed before them and the GIL is held again when
    // they drop their references. The other functions that put a guard in the same scope as their
    // arrays depend on this order too.
    NoGil nogil(a.size());
    zd::subtract(ptr(a), ptr(b), count(a), out.mutable_data());
    return out;
}

zd::Determinant determinant(py::handle m) {
    const double det = kDet()(m).cast<double>();
    if (std::isnan(det) || zd::finite_normal(det)) return zd::plain_determinant(det);
    // zero, subnormal or infinite: the sign and log-magnitude of the same matrix
    py::tuple s = kSlogdet()(m);
    zd::Determinant d;
    d.det = det;
    d.sign = s[0].cast<double>();
    d.logabs = s[1].cast<double>();
    return d;
}

// Raises the error Python gives for `shape[0]` of a zero-dimensional array. A one-dimensional
// array passes and yields its length, so a caller that needs a matrix has to check that itself.
py::ssize_t rows_of(const py::array &a) {
    if (a.ndim() == 0) zp::raise(PyExc_IndexError, "tuple index out of range");
    return a.shape(0);
}

// ---- covariance distances ---------------------------------------------------------

double euclidean(py::object train, py::object test) {
    // numpy defines the "fro" order for matrices only, so one-dimensional input raises its
    // ValueError. A difference with rows (3, 0) and (0, 4) gives 5.
    zp::f64_array d = difference(zp::as_f64(train), zp::as_f64(test));
    return kNorm()(d, py::arg("ord") = "fro").cast<double>();
}

// For the 1 x 1 matrices 1 and 4 the midpoint is 2.5, so t1 = ln 2.5 = 0.916, t2 = 0.5 ln 4 =
// 0.693 and the distance is sqrt(0.223) = 0.472. Equal shapes take the midpoint on the buffers;
// other shapes are left to numpy's broadcasting or its shape error.
double logdet_distance(py::object train, py::object test) {
    zp::f64_array a = zp::as_f64(train), b = zp::as_f64(test);
    py::object mid;
    if (same_shape(a, b)) {
        zp::f64_array m = zp::new_f64(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
        zd::midpoint(ptr(a), ptr(b), count(a), m.mutable_data());
        mid = m;
    } else {
        mid = numpy_fn("true_divide")(numpy_fn("add")(a, b), 2.0);
    }
    const double t1 = zd::log_det(determinant(mid));
    const double t2 = 0.5 * zd::log_det_product(determinant(a), determinant(b));
    return std::sqrt(t1 - t2);
}

// The arguments go to SciPy as they came, without the float64 conversion used elsewhere. Swapping
// them inverts each eigenvalue and only flips the sign of its logarithm, so the distance is
// symmetric: eigenvalues e and 1/e give sqrt(1 + 1) = 1.414 either way.
double riemannian(py::object train, py::object test) {
    zp::f64_array ev = zp::as_f64(kEigvalsh()(train, test));
    return zd::log_eigen_norm(ptr(ev), count(ev));
}

// For the 1 x 1 matrices A = 1 and B = 4 the trace is 0.25 and the log ratio ln 4 = 1.386, giving
// 0.5 (0.25 - 1 + 1.386) = 0.318. The other direction gives 0.807, so the argument order matters.
double kullback(py::object train, py::object test) {
    zp::f64_array a = zp::as_f64(train), b = zp::as_f64(test);
    const double d = static_cast<double>(rows_of(a));
    const double logdet = zd::log_det_ratio(determinant(b), determinant(a));
    zp::f64_array b_inv = zp::as_f64(kInv()(b));
    double trace;
    // The buffer loop reads n x n entries from both matrices without bounds checks, so it runs
    // only when both are n x n. Anything else goes through numpy, which raises the shape error or
    // broadcasts.
    if (b_inv.ndim() == 2 && is_square(a, b_inv.shape(0))) {
        NoGil nogil(a.size());
        trace = zd::trace_of_product(ptr(b_inv), ptr(a), static_cast<std::size_t>(a.shape(0)));
    } else {
        trace = numpy_fn("trace")(numpy_fn("matmul")(b_inv, a)).cast<double>();
    }
    return 0.5 * (trace - d + logdet);
}

// The log ratios of the two directions cancel apart from rounding, leaving 0.5 (trace(inv(B) A) +
// trace(inv(A) B)) - d. For 1 and 4 that is 0.5 (0.25 + 4) - 1 = 1.125. Both matrices are
// inverted, so a singular one on either side raises.
double sym_kullback(py::object train, py::object test) { return kullback(train, test) + kullback(test, train); }

// Both branches leave a squared quantity in `s`, which is why the root is taken only at the end.
// For a difference with rows (3, 0) and (0, 4) the frobenius branch gives 25, scaled by 2 rows to
// 12.5, with root 3.54; the spectral branch gives 16, then 8 and 2.83. The subtraction comes
// first, so a shape mismatch is reported before an unknown norm.
double error_norm(py::object comp_cov, py::object train_cov, py::object norm, zp::Truth scaling, zp::Truth squared) {
    zp::f64_array e = difference(zp::as_f64(comp_cov), zp::as_f64(train_cov));
    double s;
    if (zp::py_eq(norm, py::str("frobenius"))) {
        NoGil nogil(e.size());
        s = zd::sum_squares(ptr(e), count(e));
    } else if (zp::py_eq(norm, py::str("spectral"))) {
        try {
            // The singular values of E^T E are the squares of those of E, so the largest one is
            // already the squared spectral norm.
            py::object ete = numpy_fn("matmul")(e.attr("T"), e);
            s = numpy_fn("max")(kSvdvals()(ete)).cast<double>();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;  // an interrupt is not a failed norm
            return kNaN;  // non-finite entries, no convergence...: no spectral norm
        } catch (const std::exception &) {
            return kNaN;
        }
    } else {
        zp::raise(PyExc_NotImplementedError, "Only spectral and frobenius norms are implemented");
    }
    if (scaling) s = s / static_cast<double>(rows_of(e));
    return squared ? s : std::sqrt(s);
}

bool is_invertible(py::object a) {
    py::array m = numpy_fn("asarray")(a);
    py::object rank = kMatrixRank()(m);
    // Printed before the shape test, so a non-square matrix still writes its rank line. The
    // determinant is asked for only when the matrix is square, because numpy raises otherwise.
    py::print(rank);  // through sys.stdout, like any print
    const bool square = m.ndim() == 2 && m.shape(0) == m.shape(1);
    if (square) py::print(kDet()(m));
    // The order of the two tests matters: for a stack of matrices `rank` is an array, and the
    // false `square` keeps it out of the comparison.
    return square && zp::py_eq(rank, py::int_(m.shape(0)));
}

// ---- likelihood scores ---------------------------------------------------------------

double log_likelihood(py::object emp_cov, py::object precision) {
    zp::f64_array s = zp::as_f64(emp_cov), p = zp::as_f64(precision);
    const double dim = static_cast<double>(rows_of(p));
    double dot;
    if (same_shape(s, p)) {
        NoGil nogil(s.size());
        dot = zd::entrywise_dot(ptr(s), ptr(p), count(s));
    } else {
        dot = numpy_fn("sum")(numpy_fn("multiply")(s, p)).cast<double>();
    }
    double ll = -dot;
    ll = ll + kFastLogdet()(p).cast<double>();
    ll = ll - dim * std::log(2 * std::numbers::pi);
    return ll / 2.0;
}

double compute_score(py::object X_test, py::object train_precision, py::object location, py::object) {
    py::object centred = numpy_fn("subtract")(X_test, location);
    // The rows are already centred on the model's location, and `assume_centered` keeps
    // scikit-learn from subtracting their own mean as well. Otherwise a shift of the test data
    // would vanish from the score: rows that are all 3 against a location of 1 give a covariance
    // of 4, not 0.
    py::object s = kEmpiricalCovariance()(centred, py::arg("assume_centered") = true);
    return log_likelihood(s, train_precision);
}

py::array mahalanobis(py::object observations, py::object precision, py::object location) {
    zp::f64_array c = zp::as_f64(numpy_fn("subtract")(observations, location));
    zp::f64_array p = zp::as_f64(precision);
    if (c.ndim() == 2 && is_square(p, c.shape(1))) {
        zp::f64_array out = zp::new_f64({c.shape(0)});
        // The work is rows x columns x columns, since each row passes over the whole precision
        // matrix. For 100 rows of 10 features that is 10000, above the limit, although the data
        // itself has only 1000 entries.
        NoGil nogil(c.size() * c.shape(1));
        zd::row_quadratic_forms(ptr(c), static_cast<std::size_t>(c.shape(0)), ptr(p), static_cast<std::size_t>(p.shape(0)),
                                out.mutable_data());
        return out;
    }
    // The same quadratic form in numpy operations, for shapes the buffer loop does not take; numpy
    // raises its own errors where they do not fit. Under an identity precision the row (1, 2)
    // gives 5.
    py::object cp = numpy_fn("matmul")(c, p);
    return numpy_fn("sum")(numpy_fn("multiply")(cp, c), py::arg("axis") = 1);
}

// ---- per-feature divergences -----------------------------------------------------------

// The feature position as numpy reads it (negative positions count from the end).
std::size_t feature_position(std::int64_t i, py::ssize_t n) {
    // With n = 5 the accepted positions are -5 to 4: -1 becomes 4, while 5 and -6 raise. With n =
    // 0 every position is refused.
    if (i < -n || i >= n)
        zp::raise(PyExc_IndexError,
                  "index " + std::to_string(i) + " is out of bounds for axis 0 with size " + std::to_string(n));
    return static_cast<std::size_t>(i < 0 ? i + n : i);
}

// Precondition of the pointer loops in the two per-feature functions: they read n x n doubles from
// each matrix, so a smaller one would be read past its end. `what` names the offending argument in
// the message.
void require_square(const zp::f64_array &m, py::ssize_t n, const char *what) {
    if (!is_square(m, n))
        zp::raise(PyExc_ValueError, std::string(what) + " must be a " + std::to_string(n) + " x " + std::to_string(n) +
                                        " matrix like train_covariance");
}

double kl_divergence(py::object train_cov, py::object train_prec, py::object test_cov, py::object test_prec,
                     std::int64_t feature_index) {
    zp::f64_array ca = zp::as_f64(train_cov), pa = zp::as_f64(train_prec);
    zp::f64_array cb = zp::as_f64(test_cov), pb = zp::as_f64(test_prec);
    const py::ssize_t n = rows_of(ca);
    // Resolved before the shape checks, so a bad index is reported ahead of a badly shaped matrix.
    const std::size_t i = feature_position(feature_index, n);
    require_square(ca, n, "train_covariance");
    require_square(pa, n, "train_precision");
    require_square(cb, n, "test_covariance");
    require_square(pb, n, "test_precision");
    NoGil nogil(n * n);
    const auto un = static_cast<std::size_t>(n);
    // The two calls swap the roles of the models: each passes one model's own covariance and
    // precision, then the precision of the other.
    const double d1 = zd::conditional_divergence(ptr(ca), ptr(pa), ptr(pb), un, i);
    const double d2 = zd::conditional_divergence(ptr(cb), ptr(pb), ptr(pa), un, i);
    return zd::nan_max(d1, d2);
}

// The unnamed parameters are the two covariances; they keep their places so that the positions
// match the Python signature. The work is linear in the number of features, and the GIL is kept
// throughout.
double neighbour_distance(py::object, py::object train_prec, py::object, py::object test_prec,
                          std::int64_t feature_index, py::object train_sample_cov, py::object test_sample_cov,
                          double threshold) {
    zp::f64_array pa = zp::as_f64(train_prec), pb = zp::as_f64(test_prec);
    zp::f64_array sa = zp::as_f64(train_sample_cov), sb = zp::as_f64(test_sample_cov);
    // Has to precede `shape(1)`, which a one-dimensional array does not have. The column count
    // then sets the size that all four matrices are checked against.
    if (pa.ndim() != 2) zp::raise(PyExc_ValueError, "train_precision must be a square matrix");
    const py::ssize_t n = pa.shape(1);
    const std::size_t i = feature_position(feature_index, rows_of(pa));
    require_square(pa, n, "train_precision");
    require_square(pb, n, "test_precision");
    require_square(sa, n, "train_sample_cov");
    require_square(sb, n, "test_sample_cov");
    const auto un = static_cast<std::size_t>(n);
    // Matrices are stored row by row, so column i starts at offset i and advances by n. For n = 4
    // and i = 2 the column is entries 2, 6, 10 and 14, while the precision row used below is
    // entries 8 to 11.
    const double *a = ptr(sa) + i, *b = ptr(sb) + i;  // column i, n doubles apart
    // Both scores compare the same two covariance columns; only the precision row that selects the
    // neighbours changes.
    const double d1 = zd::neighbour_score(ptr(pa) + i * un, a, b, n, un, threshold);
    const double d2 = zd::neighbour_score(ptr(pb) + i * un, a, b, n, un, threshold);
    return zd::nan_max(d1, d2);
}

// Twice the divergence of the full distributions, with 0.0001 inside the logarithm; a
// ValueError or OSError on the way (mismatched shapes, a logarithm of 0 or below) gives
// NaN, as the guarded block did.
double kl_between_distributions(py::object train_cov, py::object, py::object test_cov, py::object test_prec,
                                py::object mean_train, py::object mean_test) {
    try {
        zp::f64_array ca = zp::as_f64(train_cov), cb = zp::as_f64(test_cov), pb = zp::as_f64(test_prec);
        zp::f64_array ma = zp::as_f64(mean_train), mb = zp::as_f64(mean_test);
        const py::ssize_t n = rows_of(ca);
        // Checked before any pointer loop, because those loops trust n. A mismatch returns NaN
        // directly instead of raising.
        if (!is_square(ca, n) || !is_square(pb, n) || ma.ndim() != 1 || mb.ndim() != 1 || ma.shape(0) != n ||
            mb.shape(0) != n)
            return kNaN;  // the products' shape error, swallowed
        const auto un = static_cast<std::size_t>(n);
        double part1, part2;
        {
            // The inner block ends the release before the determinants below, which call numpy and
            // need the GIL. `delta` is plain C++ memory, so allocating it here is allowed.
            NoGil nogil(n * n);
            part1 = zd::trace_of_product(ptr(pb), ptr(ca), un);
            std::vector<double> delta(un);
            zd::subtract(ptr(mb), ptr(ma), un, delta.data());
            part2 = zd::quadratic_form(ptr(pb), delta.data(), un);
        }
        const double ratio = zd::det_ratio(determinant(cb), determinant(ca));
        // The added 0.0001 keeps a singular training-to-test ratio finite: a ratio of 0 gives
        // ln(0.0001) = -9.21, not minus infinity. A slightly negative ratio such as -0.00005 still
        // passes; only a sum of 0 or below ends in NaN.
        const double arg = 0.0001 + ratio;
        if (std::isnan(arg)) return kNaN;
        if (arg <= 0.0) return kNaN;  // the logarithm's domain error, swallowed
        // One-feature example: training variance 1, test variance 4 (precision 0.25) and a mean
        // shift of 2 give 0.25 + 1 - 1 + ln(4.0001) = 1.636.
        return ((part1 + part2) - static_cast<double>(n)) + std::log(arg);
    } catch (py::error_already_set &e) {
        // Other Python errors, such as a TypeError or an interrupt, pass through to the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        return kNaN;
    }
}

}  // namespace

// The signature strings carry the Python names and defaults, while the C++ functions declare no
// defaults. Parameters are listed in the same order as in C++, so a change to one side has to be
// made on the other, including for arguments that are accepted but unused.
ZENTRA_MODULE(m) {
    m.doc() = "Distances and divergences between Gaussian models given by covariance and precision matrices, "
              "and Gaussian likelihood scores under a precision matrix. The functions keep no state and validate "
              "nothing; degenerate matrices give IEEE infinities or NaN as values.";

    zp::def(m, "compute_euclidean_distance", "(train_covariance, test_covariance)", euclidean,
            "Frobenius norm of train_covariance - test_covariance.");
    zp::def(m, "compute_logdet_distance", "(train_covariance, test_covariance)", logdet_distance,
            "Square root of the Jensen-Bregman log-determinant divergence: sqrt(ln det((A + B) / 2) - "
            "0.5 ln(det A det B)); the radicand is not clamped (slightly below zero gives NaN). Where the "
            "determinants or their product leave the floating-point range (tens of features), the logarithms "
            "are taken from the log-determinants, which changes no value where the product is finite.");
    zp::def(m, "compute_riemannian_distance", "(train_covariance, test_covariance)", riemannian,
            "Affine-invariant Riemannian distance: sqrt(sum of ln(l)^2) over the generalised eigenvalues of "
            "A v = l B v (SciPy eigvalsh); B must be positive definite.");
    zp::def(m, "compute_kullback_distance", "(train_covariance, test_covariance)", kullback,
            "0.5 (trace(inv(B) A) - d + ln(det B / det A)): the divergence KL(N(0, A) || N(0, B)). A singular B "
            "raises numpy's singular-matrix error; a singular A gives infinity. The logarithm of the ratio is "
            "taken from the log-determinants where the plain ratio leaves the floating-point range.");
    zp::def(m, "compute_sym_kullback_distance", "(train_covariance, test_covariance)", sym_kullback,
            "compute_kullback_distance(A, B) + compute_kullback_distance(B, A).");
    zp::def(m, "compute_error_norm", "(comp_cov, train_covariance, norm='frobenius', scaling=True, squared=True)",
            error_norm,
            "Error norm of comp_cov - train_covariance: 'frobenius' (the sum of the squared entries) or "
            "'spectral' (the largest singular value of E^T E; NaN when that fails), divided by the number of "
            "rows when scaling, its square root unless squared. Any other norm raises NotImplementedError.");
    zp::def(m, "is_invertible", "(a)", is_invertible,
            "Writes the rank of a and, when a is square, its determinant (one line each, to sys.stdout); True "
            "when a is square and of full rank.");
    zp::def(m, "log_likelihood", "(emp_cov, precision)", log_likelihood,
            "0.5 (fast_logdet(P) - sum(S * P) - p ln(2 pi)): the expected Gaussian log-likelihood of the empirical "
            "covariance S under the precision P (minus infinity when det P is not positive).");
    zp::def(m, "compute_score", "(X_test, train_precision, location, y=None)", compute_score,
            "log_likelihood of the empirical covariance of X_test - location about zero under train_precision; "
            "y is not used.");
    zp::def(m, "compute_mahalanobis", "(observations, precision, location)", mahalanobis,
            "Squared Mahalanobis distance of every row of observations - location under precision (no square "
            "root), one value per row.");
    zp::def(m, "compute_KL_divergence",
            "(train_covariance, train_precision, test_covariance, test_precision, feature_index)", kl_divergence,
            "The larger of the two directed divergences of the conditional distribution of feature "
            "`feature_index` given the others (NaN when either is NaN).");
    zp::def(m, "compute_stochstic_neighbour_distance_detectors",
            "(train_covariance, train_precision, test_covariance, test_precision, feature_index, "
            "train_sample_cov, test_sample_cov, threshold=0.0001)",
            neighbour_distance,
            "The larger of the two neighbourhood scores of feature `feature_index`: the neighbours are the "
            "entries of its precision row with absolute value at least `threshold` (in the training and in the "
            "window model), and each score is |I.(a - b)| / |(1 + I.a)(1 + I.b)| over the sample covariance "
            "columns a (training) and b (window). The two covariances are accepted and not used.");
    zp::def(m, "compute_KL_divergence_between_distribution",
            "(train_covariance, train_precision, test_covariance, test_precision, mean_train, mean_test)",
            kl_between_distributions,
            "trace(P_B C_A) + d^T P_B d - n + ln(0.0001 + det C_B / det C_A), d = mean_test - mean_train: twice "
            "the divergence of the full distributions, not halved, with 0.0001 inside the logarithm, so identical "
            "models give ln(1.0001), not 0. A ValueError or OSError on the way (mismatched shapes, a logarithm "
            "of 0 or below) gives NaN. train_precision is accepted and not used.");
}
