// Robust graphical-lasso cleaning of a covariance-like matrix: M = L + S with L positive
// semidefinite and S sparse, a sparse precision matrix fitted to L on the way.
#include <cmath>
#include <limits>

#include "zentra/covariance/robust_glasso.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace cv = zentra::covariance;

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

const zp::LazyAttr kAsMatrix{"numpy", "asmatrix"};
const zp::LazyAttr kBroadcastTo{"numpy", "broadcast_to"};
const zp::LazyAttr kLinAlgError{"numpy.linalg", "LinAlgError"};
const zp::LazyAttr kWarn{"warnings", "warn"};
const zp::LazyAttr kConvergenceWarning{"sklearn.exceptions", "ConvergenceWarning"};

// The fields keep the Python objects as they were given. Type and range are checked in solve,
// which the method taking explicit arguments shares, so both entry points refuse the same values.
struct GgmParams {
    py::object epsilon, lambda_, maxIteration, pho;
    template <class D>
    static void declare(D &d) {
        d.param("pho", &GgmParams::pho, zp::required, "Weight of the l1 penalty on the precision matrix (non-negative).");
        d.param("lambda_", &GgmParams::lambda_, zp::required, "Weight of the l1 penalty on the sparse part S (non-negative).");
        d.param("maxIteration", &GgmParams::maxIteration, 1000, "Iteration limit of the solver (at least 1).");
        d.param("epsilon", &GgmParams::epsilon, nullptr, "Tolerance of both convergence measures; None means 1e-7.");
    }
};

// Python's bool is a subclass of int and would pass the integer test, hence the exclusion in
// front. The numbers.Real test lets in numpy scalars such as float32 that are not Python floats.
bool is_real(py::handle v) {
    return !PyBool_Check(v.ptr()) && (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) ||
                                      py::isinstance(v, zp::import_attr("numbers", "Real")));
}

// Zero is accepted, which switches the penalty in question off. An integer too large for a double
// already fails in the conversion, before the range test.
double non_negative(py::handle v, const char *name) {
    if (!is_real(v))
        zp::raise(PyExc_TypeError, std::string("RobustGGM: ") + name + " must be a real number, not " +
                                       std::string(py::str(py::type::of(v).attr("__name__"))));
    const double x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    if (!std::isfinite(x) || x < 0.0)
        zp::raise(PyExc_ValueError, std::string("RobustGGM: ") + name + " must be finite and non-negative, got " +
                                        std::string(py::repr(v)));
    return x;
}

// The test is on the type, not on the value: 10 and a numpy int64 pass, while 10.0 and True raise
// a TypeError.
std::int64_t iteration_limit(py::handle v) {
    if (PyBool_Check(v.ptr()) || !py::isinstance(v, zp::import_attr("numbers", "Integral")))
        zp::raise(PyExc_TypeError, "RobustGGM: maxIteration must be an integer, not " +
                                       std::string(py::str(py::type::of(v).attr("__name__"))));
    const auto n = py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>();
    if (n < 1) zp::raise(PyExc_ValueError, "RobustGGM: maxIteration must be at least 1, got " + std::to_string(n));
    return n;
}

double tolerance(py::handle v) { return v.is_none() ? 1e-7 : non_negative(v, "epsilon"); }

// A numeric array or a data frame (its values), as a square, finite float64 matrix.
Eigen::MatrixXd square_matrix(py::object X, const char *what) {
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    // numpy.matrix derives from ndarray, so the matrices returned by the methods here can be
    // passed straight back in.
    if (!py::isinstance<py::array>(X))
        zp::raise(PyExc_TypeError, std::string("RobustGGM: ") + what + " must be a numpy array or a data frame, not " +
                                       std::string(py::str(py::type::of(X).attr("__name__"))));
    zp::f64_array a = zp::as_f64(X);
    if (a.ndim() != 2 || a.shape(0) != a.shape(1) || a.shape(0) == 0)
        zp::raise(PyExc_ValueError, std::string("RobustGGM: ") + what + " must be a non-empty square matrix, got shape " +
                                        std::string(py::str(X.attr("shape"))));
    const Eigen::Index p = a.shape(0);
    // The map reads the p * p doubles as contiguous rows, so a buffer 1, 2, 3, 4 has 2 at row 0,
    // column 1. Assigning it to a MatrixXd copies the values into storage of its own, which lets
    // the solver run on them without the GIL.
    Eigen::MatrixXd M = Eigen::Map<const RowMat>(a.data(), p, p);
    if (!M.allFinite()) zp::raise(PyExc_ValueError, std::string("RobustGGM: ") + what + " holds NaN or infinite values");
    return M;
}

py::object to_matrix(const Eigen::MatrixXd &A) {
    zp::f64_array out = zp::new_f64({A.rows(), A.cols()});
    // Writing through a row-major map puts the entries where numpy expects them, although A itself
    // is stored by columns.
    Eigen::Map<RowMat>(out.mutable_data(), A.rows(), A.cols()) = A;
    return kAsMatrix()(out);
}

// Runs f with the GIL released and turns C++ exceptions into Python ones. f must therefore touch
// no Python object; the callers below capture Eigen matrices and plain numbers only.
template <class F>
auto without_gil(F &&f) {
    // The guard lives inside the try block, so unwinding destroys it before a handler starts and
    // the Python errors are raised with the GIL held again. Moving the guard out of the block
    // would break that.
    try {
        ::zentra::py::WithoutGil nogil;
        return f();
    } catch (const cv::GlassoDiverged &e) {
        zp::raise(PyExc_FloatingPointError,
                  "RobustGGM: the iterates became non-finite in iteration " + std::to_string(e.iteration) +
                      " (the penalty grows by 1.2 per iteration); use a smaller maxIteration");
    } catch (const std::runtime_error &e) {
        zp::raise(kLinAlgError().ptr(), e.what());
    }
}

// Converts and checks the arguments while the GIL is held, the scalars before the matrix, so that
// a bad weight is reported before the matrix is copied. Only then does the solver start.
py::tuple solve(py::object M_obj, py::object pho_obj, py::object lambda_obj, py::object max_obj, py::object eps_obj) {
    const double pho = non_negative(pho_obj, "pho");
    const double lambda = non_negative(lambda_obj, "lambda_");
    const std::int64_t limit = iteration_limit(max_obj);
    const double epsilon = tolerance(eps_obj);
    const Eigen::MatrixXd M = square_matrix(M_obj, "the matrix");
    cv::GlassoResult r = without_gil([&] { return cv::robust_glasso_s_first(M, pho, lambda, limit, epsilon); });
    // An iteration number beyond the limit is taken as no convergence: with a limit of 1000, 1000
    // stays silent and 1001 warns. The last iterates are still returned, unless the caller's
    // warning filter turns the warning into an exception.
    if (r.iteration > limit)
        kWarn()(py::str("RobustGGM did not converge within {} iterations").format(limit), kConvergenceWarning());
    // None tells the caller that a criterion was not measured, which a number such as 0.0 could
    // not be told apart from.
    py::object c1 = r.measured ? py::object(py::float_(r.criterion1)) : py::none();
    py::object c2 = r.measured ? py::object(py::float_(r.criterion2)) : py::none();
    return py::make_tuple(to_matrix(r.theta), to_matrix(r.S), to_matrix(r.L), py::int_(r.iteration), c1, c2);
}

py::object transform_impl(py::object self, py::object X) {
    // The parameters are read on each call, so a changed attribute takes effect at the next
    // transform.
    const auto p = zp::read<GgmParams>(self);
    py::tuple r = solve(X, p.pho, p.lambda_, p.maxIteration, p.epsilon);
    // Position 2 is L in the tuple (theta, S, L, iteration, criterion1, criterion2); reordering
    // that tuple would change what transform returns.
    return r[2];
}
const zp::Method kTransform{"_transform", "(self, X)", transform_impl,
                            "L of the solver for X (a data frame is read through its values)."};

py::object soft_threshold(py::object data, py::object value, py::object substitute) {
    if (!py::isinstance<py::array>(data))
        zp::raise(PyExc_TypeError, "_soft_threshold(): data must be a numpy array, not " +
                                       std::string(py::str(py::type::of(data).attr("__name__"))));
    zp::f64_array x = zp::as_f64(data);
    // Gives each entry of data its own threshold, from a scalar or from a smaller array:
    // thresholds of shape (3,) apply to each row of a (2, 3) array. A shape that does not
    // broadcast to that of data raises numpy's ValueError.
    zp::f64_array v = zp::as_f64(kBroadcastTo()(zp::as_f64(value), x.attr("shape")));
    const bool plain = py::bool_(substitute == py::int_(0));
    const double sub = plain ? 0.0 : py::float_(substitute).cast<double>();
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    zp::f64_array out = zp::new_f64(shape);
    const py::ssize_t n = x.size();
    const double *xp = x.data();
    double *op = out.mutable_data();
    // the broadcast view may have zero strides: read it through numpy's index arithmetic
    zp::f64_array vc = zp::as_f64(v);
    const double *vp = vc.data();
    // One flat index walks the data, the thresholds and the output together, which relies on the
    // three arrays having the same shape and element order.
    for (py::ssize_t i = 0; i < n; ++i) {
        const double t = cv::soft_threshold_ieee(xp[i], vp[i]);
        // The comparison is strict. With value 1 and substitute 9, an entry 3 becomes 3 * (1 -
        // 1/3) = 2, an entry -0.5 becomes 9, and an entry 1 becomes 0 by the formula, since its
        // magnitude is not below the threshold.
        op[i] = (!plain && std::abs(xp[i]) < vp[i]) ? sub : t;
    }
    return std::move(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Robust graphical-lasso cleaning of a covariance-like matrix.";
    zp::ClassBuilder c(m, "RobustGGM", {zp::lib::sklearn_base().attr("BaseEstimator"),
                                        zp::lib::sklearn_base().attr("TransformerMixin")},
                       "Splits a square, covariance-like matrix M into a positive-semidefinite part L and a sparse "
                       "part S of outlying entries while fitting a sparse precision matrix to L (an ADMM); "
                       "`transform` returns L as a numpy.matrix. Nothing is fitted or stored: every call solves "
                       "anew. Reaching `maxIteration` without convergence returns the last iterates with a "
                       "ConvergenceWarning.");
    c.init<GgmParams>();
    c.def(
        "fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
        "Stores nothing; returns the estimator.");
    c.def(kTransform);
    c.def(
        "transform", "(self, X)", [](py::object self, py::object X) { return kTransform(self, X); },
        "The cleaned matrix L (numpy.matrix).");
    c.def(
        "fit_transform", "(self, X, y=None, **fit_params)",
        [](py::object self, py::object X, py::object, py::dict) { return kTransform(self, X); },
        "The same as `transform`; y and the keywords are ignored.");
    // Works from its arguments alone and reads no attribute of the instance. An epsilon of None
    // reaches tolerance and becomes 1e-7, as it does for the constructor's parameter.
    c.def("_Robust_glasso_S_first", "(self, M, pho_, lambda_, maxIteration=1000, epsilon=None)",
          [](py::object, py::object M, py::object pho, py::object lambda, py::object limit, py::object eps) {
              return solve(M, pho, lambda, limit, eps);
          },
          "The ADMM; returns (theta_, S, L, iteration, criterion1, criterion2). The criteria are None when "
          "maxIteration is 1 (they are measured from iteration 2).");
    c.def(
        "_solve_theta", "(self, decomp, mu_1)",
        [](py::object, py::object decomp, double mu) {
            // The update divides by 2 mu_1, so zero is refused along with negative and non-finite
            // values.
            if (!(mu > 0.0) || !std::isfinite(mu))
                zp::raise(PyExc_ValueError, "_solve_theta(): mu_1 must be positive and finite");
            const Eigen::MatrixXd D = square_matrix(decomp, "decomp");
            // The square root exceeds |w|, so each new eigenvalue is positive even where w is not.
            // With mu_1 = 4, w = 3 gives (3 + 5) / 8 = 1 and w = -3 gives (-3 + 5) / 8 = 0.25.
            return to_matrix(without_gil([&] { return cv::solve_theta(D, mu); }));
        },
        "The precision-matrix update (1 / (2 mu_1)) Q diag(w + sqrt(w^2 + 4 mu_1)) Q^T (numpy.matrix).");
    c.def(
        "_solve_L", "(self, theta_, M, S, mu_2, U_2)",
        [](py::object, py::object theta, py::object M, py::object S, double mu, py::object U2) {
            // Uses the operands' own Python operators, with none of the shape or finiteness checks
            // of square_matrix. For one entry with M - S = 2, mu_2 = 4, U_2 = 3 and theta_ = 1 the
            // result is 2 + 0.25 * 2 = 2.5.
            return (M - S) + py::float_(1.0 / mu) * (U2 - theta);
        },
        "(M - S) + (1 / mu_2) (U_2 - theta_), entry by entry.");
    c.def("_soft_threshold", "(self, data, value, substitute=0)",
          [](py::object, py::object data, py::object value, py::object sub) { return soft_threshold(data, value, sub); },
          "data * max(1 - value / |data|, 0) entry by entry in IEEE arithmetic (a plain array); with a nonzero "
          "substitute, the entries whose magnitude is below value get the substitute.");
    c.def(
        "_projectSPD", "(self, A)",
        [](py::object, py::object A) {
            const Eigen::MatrixXd D = square_matrix(A, "A");
            // Negative eigenvalues are cut to zero and the others kept: eigenvalues 3 and -1
            // become 3 and 0.
            return to_matrix(without_gil([&] { return cv::project_spd(D); }));
        },
        "The positive-semidefinite projection Q diag(max(w, 0)) Q^T (numpy.matrix).");
    c.finish();
}
