// Sparse precision matrix under an L1 penalty by a quadratic-approximation Newton method:
// the objective, the soft threshold, the Armijo step, the coordinate-descent direction,
// the outer loop and the estimator over them.  The solver runs on the array buffers
// without the GIL; its printed lines go to sys.stdout.
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "zentra/covariance/quic.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/lapack.hpp"
#include "zentra/parallel/blas_threads.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/domain/precision_solver.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace cv = zentra::covariance;

namespace {

const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kEmpiricalCovariance{"sklearn.covariance", "empirical_covariance"};
const zp::LazyAttr kWarn{"warnings", "warn"};
const zp::LazyAttr kConvergenceWarning{"sklearn.exceptions", "ConvergenceWarning"};

// Shared by both refusals in penalty, so a NaN and a negative value are described in the same
// words.
constexpr const char *kPenalty = "a non-negative finite float";

// The weight of the L1 penalty: a negative one rewards non-zero entries, so that the objective
// has no minimum, and a NaN or an infinite one leaves no finite objective.  Refused before any
// work, naming the parameter and the value.
double penalty(py::handle value, const zp::Where &w) {
    // Goes through Python's float conversion, so integers and NumPy scalars are accepted as well.
    const double lambda = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    // Has to be tested apart from the sign: a NaN compares false with 0 and would slip through the
    // next line. A value of -0.0 passes both tests and later counts as 0.
    zp::require_finite(lambda, w, value, kPenalty);
    if (lambda < 0.0) zp::raise_wrong_value(w, kPenalty, value);
    return lambda;
}

// The ConvergenceWarning of a solve that ran max_iter iterations without meeting its test.  It
// names the last iteration by the returned n_iter (the zero-based index of the last iteration,
// max_iter - 1 here), so that the two never disagree.
std::string convergence_text(std::int64_t max_iter, std::int64_t last, std::int64_t sweeps, double change, double tol) {
    // The change is printed in exponent form because std::to_string has six fixed decimals and
    // would show 3.2e-08 as 0.000000. The tolerance goes through Python's repr for the same
    // reason, so 1e-5 reads 1e-05.
    char buf[120];
    std::snprintf(buf, sizeof buf, "the last relative cost change |cost change| / |cost| is %.3e", change);
    return "graph_quic: did not converge by its last iteration, n_iter=" + std::to_string(last) +
           " (iterations are counted from 0: all max_iter=" + std::to_string(max_iter) +
           " ran), with Newton directions of max_Newton_iter=" + std::to_string(sweeps) +
           " coordinate-descent sweeps: " + buf + ", not below tol=" + py::repr(py::float_(tol)).cast<std::string>() +
           ". The result is the last step's; a larger max_Newton_iter (or max_iter) may bring it closer to the "
           "optimum.";
}

// Runs a kernel without the GIL, its errors as Python's.
template <class F>
auto solver_call(F &&f) {
    // Done before the solver starts, while the caller still holds the GIL. Kernels called without
    // this wrapper need their own ensure_lapack call, as in objective.
    zp::ensure_lapack();
    return zp::run_solver<cv::QuicNonFinite>(std::forward<F>(f));
}

// Formats numbers only and makes no Python call, so the solver's callback can use it while the GIL
// is released.
std::string progress_line(std::int64_t it, double cost, double diff) {
    char buf[160];
    // The space flag reserves a column for a minus sign, so positive and negative costs line up:
    // 12.5 prints as 1.25e+01 after one extra blank. The cast makes the argument match %lli
    // whatever type std::int64_t stands for.
    std::snprintf(buf, sizeof buf, "[graph_quic] Iteration % 3lli, cost % 3.2e, difference %.3e",
                  static_cast<long long>(it), cost, diff);
    return buf;
}

// The optional L must be the Cholesky factor of the same precision; only its size is checked. The
// log-determinant is then twice the sum of the logs of its diagonal: L = diag(2, 3) gives 2 * (log
// 2 + log 3) = log 36, about 3.58.
double objective(py::object emp_cov, py::object precision, py::object L, double lambda) {
    const Eigen::MatrixXd X = zp::square_matrix(precision, "_objective", "precision");
    const Eigen::MatrixXd S = zp::square_matrix(emp_cov, "_objective", "emp_cov", X.rows());
    zp::ensure_lapack();
    // Without a factor the null pointer makes the kernel work out the determinant from X itself.
    if (L.is_none()) return cv::quic_objective(S, X, nullptr, lambda);
    const Eigen::MatrixXd F = zp::square_matrix(L, "_objective", "L", X.rows());
    return cv::quic_objective(S, X, &F, lambda);
}

// Shrinks towards zero by r: with r = 1, 3 becomes 2, -3 becomes -2 and -0.5 becomes 0. Both
// arguments broadcast against each other, so a single r can serve a whole matrix.
py::object soft_threshold(py::object z, py::object r) {
    py::object np = zp::lib::numpy();
    py::object za = np.attr("asarray")(z), ra = np.attr("asarray")(r);
    // Settled on the inputs: a float is returned only when neither argument has a dimension, and
    // an array of one element stays an array.
    const bool scalar = za.attr("ndim").cast<int>() == 0 && ra.attr("ndim").cast<int>() == 0;
    // Shapes (3, 1) and (4,) both become (3, 4). The results can be views that repeat elements
    // through their strides, so the flat loop below depends on as_f64 giving plain row-major
    // buffers.
    py::tuple b = np.attr("broadcast_arrays")(za, ra);
    zp::f64_array zb = zp::as_f64(b[0]), rb = zp::as_f64(b[1]);
    std::vector<py::ssize_t> shape(zb.shape(), zb.shape() + zb.ndim());
    zp::f64_array out = zp::new_f64(shape);
    const double *zp_ = zb.data(), *rp = rb.data();
    double *op = out.mutable_data();
    // An empty input leaves the loop unentered and returns an empty array of the broadcast shape.
    for (py::ssize_t i = 0; i < zb.size(); ++i) op[i] = cv::quic_soft_threshold(zp_[i], rp[i]);
    if (scalar) return py::float_(op[0]);
    return std::move(out);
}

// X, its inverse W, the covariance and the direction must share one order, which X sets.
// current_cost is taken from the caller as the cost at X, and acceptance is judged against it:
// with cost 10, step 0.5, sigma 0.499 and predicted change -2, a trial must cost at most 10 -
// 0.499 = 9.501.
py::tuple armijo_step(py::object emp_cov, py::object X_obj, py::object W_obj, py::object D_obj, double current_cost,
                      double lambda, double beta, double sigma) {
    const Eigen::MatrixXd X = zp::square_matrix(X_obj, "armijo_step", "X");
    const Eigen::Index p = X.rows();
    const Eigen::MatrixXd S = zp::square_matrix(emp_cov, "armijo_step", "emp_cov", p);
    const Eigen::MatrixXd W = zp::square_matrix(W_obj, "armijo_step", "W", p);
    const Eigen::MatrixXd D = zp::square_matrix(D_obj, "armijo_step", "D", p);
    cv::ArmijoResult r = solver_call([&] {
        // A failed factorisation is an expected event of the search, so it is printed and a
        // shorter step follows. The line goes through the kernel-side writer since the GIL is not
        // held here.
        return cv::quic_armijo_step(S, X, W, D, current_cost, lambda, beta, sigma,
                                    [](const std::string &m) { zp::write_line_from_kernel("error: " + m); });
    });
    // L is returned along with the new point so that its log-determinant can be had without
    // factorising again; _objective accepts it as its L argument.
    return py::make_tuple(zp::matrix_array(r.X), zp::matrix_array(r.W), zp::matrix_array(r.L), py::float_(r.cost));
}

// W is expected to be the inverse of X. Entries that are zero in X and whose gradient |S - W| is
// within the penalty stay out of the sweeps: with a penalty of 0.1 and a tolerance of 1e-5, a
// value of 0.05 is below 0.09999 and its direction entry remains 0.
py::array newton_direction(py::object X_obj, py::object W_obj, py::object emp_cov, std::int64_t sweeps, double lambda,
                           double inner_tolerance) {
    const Eigen::MatrixXd S = zp::square_matrix(emp_cov, "approximate_newton_direction", "emp_cov");
    const Eigen::Index p = S.rows();
    const Eigen::MatrixXd X = zp::square_matrix(X_obj, "approximate_newton_direction", "X", p);
    const Eigen::MatrixXd W = zp::square_matrix(W_obj, "approximate_newton_direction", "W", p);
    return zp::matrix_array(solver_call([&] { return cv::quic_newton_direction(X, W, S, sweeps, lambda, inner_tolerance); }));
}

// Two routes: a zero penalty is solved directly by inversion, and a positive one runs the Newton
// loop. Input checks come before the kernel, and the warning and the Python results after it.
py::tuple graph_quic(py::object emp_cov, py::object cov_init, py::object lambda_obj, double beta, double sigma,
                     double tol, double inner_tol, std::int64_t max_iter, std::int64_t sweeps, zp::Truth verbose) {
    // Checked before the matrices are converted, so a bad penalty is reported without any work on
    // them.
    const double lambda = penalty(lambda_obj, zp::Where::argument("graph_quic", "regularize_param"));
    const Eigen::MatrixXd S = zp::square_matrix(emp_cov, "graph_quic", "emp_cov");
    const Eigen::Index p = S.rows();
    // Without a penalty the optimum is the inverse of S itself. This route returns before max_iter
    // is looked at, so a max_iter of 0 is accepted here.
    if (lambda == 0.0) {
        const Eigen::MatrixXd P = solver_call([&] { return cv::general_inverse(S); });
        // At the inverse tr(S P) is p, so no product is needed. For S = diag(2, 4), P has
        // log-determinant -log 8 and the cost is 2 + 2.08 = 4.08.
        const double cost = static_cast<double>(p) - cv::fast_logdet(P);
        // Differs in form from the other route: the third item is a single float and not a list,
        // and the second is the caller's own emp_cov object and not a copy.
        return py::make_tuple(zp::matrix_array(P), emp_cov, py::float_(cost), py::int_(0));
    }
    // The loop reports the index of its last iteration, which exists only when at least one runs;
    // max_iter = 1 gives n_iter 0.
    if (max_iter < 1)
        zp::raise(PyExc_ValueError, "graph_quic(): max_iter must be at least 1 when regularize_param is not 0, got " +
                                        std::to_string(max_iter));
    // Stays empty when no start is given, and the kernel then gets a null pointer and starts from
    // S. The matrix lives in this frame, so the pointer is valid for the whole solve.
    std::optional<Eigen::MatrixXd> init;
    if (!cov_init.is_none()) init = zp::square_matrix(cov_init, "graph_quic", "cov_init", p);
    const bool talk = verbose.value;
    cv::QuicResult r = solver_call([&] {
        return cv::quic_solve(S, init ? &*init : nullptr, lambda, beta, sigma, tol, inner_tol, max_iter, sweeps, talk,
                              [](const cv::QuicLine &l) {
                                  // One callback carries two kinds of line: progress lines, asked
                                  // for by verbose, and error messages, which get the "error: "
                                  // prefix.
                                  zp::write_line_from_kernel(l.progress ? progress_line(l.iteration, l.cost, l.difference)
                                                              : "error: " + l.message);
                              });
    });
    // warned here, on the caller's thread with the GIL, once the kernel is done
    if (!r.converged)
        kWarn()(py::str(convergence_text(max_iter, r.iteration, sweeps, r.last_change, tol)), kConvergenceWarning());
    // Built only now because Python lists and floats need the GIL; the kernel collects the costs
    // in its own container.
    py::list costs;
    for (double c : r.costs) costs.append(py::float_(c));
    return py::make_tuple(zp::matrix_array(r.precision), zp::matrix_array(r.covariance), costs, py::int_(r.iteration));
}

// Only assume_centered has a member, as fit uses it directly. The other parameters are forwarded
// to the solver by attribute name.
struct QuicParams {
    py::object assume_centered;
    template <class D>
    static void declare(D &d) {
        d.param("regularize_param", 0.1, "Weight of the L1 penalty on every entry of the precision (non-negative); "
                                         "0 gives the inverse of the empirical covariance.");
        d.param("beta", 0.5, "Step shrink factor of the Armijo step.");
        d.param("sigma", 0.5, "Sufficient-decrease fraction of the Armijo step.");
        d.param("tol", 1e-5, "Relative tolerance of the outer convergence test.");
        d.param("inner_tol", 1e-5, "Lowers the threshold of the free set of the Newton direction.");
        d.param("max_iter", 50, "Largest number of outer iterations (at least 1 with a penalty).");
        d.param("max_Newton_iter", 100, "Coordinate-descent sweeps per Newton direction.");
        d.param("verbose", false, "Print one progress line per outer iteration.");
        d.param("assume_centered", &QuicParams::assume_centered, false, "Take the data as centred (zero location, uncentred covariance).");
    }
};

// The multiply-adds of a covariance product (rows x columns^2) from which the BLAS's threads take
// part: about a second of one thread's work, far more than their spinning after it costs the solve.
constexpr double kTallCovarianceMacs = 4e9;

py::object fit(py::object self, py::object X) {
    // The returned value is dropped; the call is there to refuse a bad penalty under the
    // estimator's name before X is validated. graph_quic repeats the test under its own argument
    // name.
    penalty(self.attr("regularize_param"), zp::Where::parameter_of("GraphQUIC", "regularize_param"));
    py::dict kw;
    // One column has no off-diagonal entry to make sparse, and one row has no spread, so both are
    // refused. Passing the estimator lets check_array put its name in the message.
    kw["ensure_min_features"] = 2;
    kw["ensure_min_samples"] = 2;
    kw["estimator"] = self;
    py::object A = kCheckArray()(X, **kw);
    // Taken by truth value, so 1 or a NumPy bool works like True. The same flag selects the
    // location and the kind of covariance below, which must agree.
    const bool centred = py::bool_(zp::read<QuicParams>(self).assume_centered);
    py::object np = zp::lib::numpy();
    py::tuple shape = A.attr("shape");
    const py::ssize_t n = shape[0].cast<py::ssize_t>(), p = shape[1].cast<py::ssize_t>();
    // A centred fit stores a zero vector with one entry per column, matching a covariance whose
    // products are taken about zero.
    self.attr("location_") = centred ? np.attr("zeros")(p) : A.attr("mean")(py::arg("axis") = 0);
    // Declared outside the block so that the thread limit ends with the block while the matrix
    // lives on. The cost is multiplied in doubles, out of reach of integer overflow: 100,000 rows
    // by 200 columns reach 4e9, while 1,000 rows by 200 columns come to 4e7 and stay on one
    // thread.
    py::object S;
    {
        // The solve runs on one BLAS thread (below): the covariance's product before it runs there
        // too, or the BLAS's threads, woken for it, would spin beside the solve; only the product of
        // a table so tall that their share outweighs that keeps them.
        const zentra::parallel::BlasOnOneThreadFor blas(static_cast<double>(n) * static_cast<double>(p) *
                                                            static_cast<double>(p),
                                                        kTallCovarianceMacs);
        S = kEmpiricalCovariance()(A, py::arg("assume_centered") = centred);
    }
    // the module's own function, so that a replaced module attribute is the one that runs
    py::object solver =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver", "graph_quic");
    // One attempt on one covariance, repeated by solve_with_shrinkage with shrunk matrices when
    // needed. The attributes are set after the solver has returned, so an attempt that raises
    // leaves none of its results behind.
    auto solve = [&](py::object cov) {
        py::dict kw;
        // Each name serves both as attribute of the estimator and as keyword of graph_quic, so
        // renaming one means changing the parameter, the signature and this list together.
        // cov_init is not passed, so each attempt starts from its own covariance.
        for (const char *name : {"regularize_param", "beta", "sigma", "tol", "inner_tol", "max_iter",
                                 "max_Newton_iter", "verbose"})
            kw[name] = self.attr(name);
        py::tuple r = solver(cov, **kw);
        self.attr("precision_") = r[0];
        self.attr("covariance_") = r[1];
        // A list of costs after a penalised solve, but a single float when regularize_param is 0.
        self.attr("costs") = r[2];
        self.attr("n_iter_") = r[3];
    };
    // the whole solve, shrinkage retries included, with the BLAS at one thread
    const zentra::parallel::BlasOnOneThreadFor blas;
    zp::solve_with_shrinkage(S, solve);
    return self;
}

}  // namespace

namespace {

// Builds and returns the class. It is not run by the module block itself but by the lazy global,
// because looking up the base class imports scikit-learn's covariance module.
py::object define_solver(py::module_ m) {
    zp::ClassBuilder c(m, "GraphQUIC", {zp::import_attr("sklearn.covariance", "EmpiricalCovariance")},
                       "Sparse inverse covariance under an L1 penalty on every entry (a quadratic-approximation "
                       "Newton method). `fit` sets location_, precision_, covariance_, costs and n_iter_ (the zero-based "
                       "index of the last iteration run, max_iter - 1 when all ran); when the "
                       "solve meets non-finite arithmetic it is retried on shrunk covariances (shrinkage 0.1, 0.2, "
                       "... ten attempts), and the last FloatingPointError is raised when all of them fail. A "
                       "solve that stops at max_iter without converging warns with ConvergenceWarning; a negative "
                       "regularize_param is refused at fit.");
    // Makes the inherited get_precision return the stored sparse matrix instead of a
    // pseudo-inverse of covariance_.
    c.init<QuicParams>([](zp::Args &a) { a.self().attr("store_precision") = true; });
    c.def("fit", "(self, X)", fit, "Fits the sparse precision on the rows of X; returns the estimator.");
    return c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sparse precision matrix under an L1 penalty by a quadratic-approximation Newton method.";
    zp::def(m, "_objective", "(emp_cov, precision, L=None, regularize_param=0.5)", objective,
            "trace(S X) - log det X + regularize_param * sum |X_ij| (diagonal included); the log-determinant from "
            "the diagonal of the Cholesky factor L when given, otherwise fast_logdet (minus infinity for a "
            "non-positive determinant, so the cost is then infinite).");
    zp::def(m, "soft_threshold", "(z, r)", soft_threshold,
            "sign(z) * max(|z| - r, 0) entry by entry (a float for two scalars).");
    zp::def(m, "armijo_step", "(emp_cov, X, W, D, current_cost, regularize_param, beta=0.5, sigma=0.499)",
            armijo_step,
            "Backtracking from the full step X + D with steps beta**i until the trial is positive definite (its "
            "Cholesky factorisation succeeds with a positive diagonal; a failed one prints 'error: ' and the "
            "message) and its cost is within current_cost + alpha * sigma * delta. Returns (new_X, new_W, L, "
            "new_cost). Once the trial point no longer differs from X, X itself is returned with its "
            "factor-based cost; FloatingPointError when the direction, the predicted decrease or current_cost "
            "is not finite, or when no trial could be accepted.");
    zp::def(m, "approximate_newton_direction", "(X, W, emp_cov, max_newton_iter, regularize_param, inner_tolerance)",
            newton_direction,
            "Newton direction D of the L1-penalised log-determinant problem by max_newton_iter cyclic "
            "coordinate-descent sweeps over the free set (|S - W| > regularize_param - inner_tolerance or X "
            "non-zero), upper-triangle entries in row-major order, updated sequentially.");
    // The default tol of 1e-12 is far stricter than the estimator's 1e-5, which fit passes
    // explicitly. At a cost of 100 the loop stops once the change is below 1e-3 with 1e-5, but
    // only below 1e-10 with 1e-12.
    zp::def(m, "graph_quic",
            "(emp_cov, cov_init=None, regularize_param=0.1, beta=0.5, sigma=0.5, tol=1e-12, inner_tol=1e-05, "
            "max_iter=50, max_Newton_iter=100, verbose=False)",
            graph_quic,
            "Returns (precision, covariance, costs, n_iter). regularize_param 0 gives (inv(emp_cov), emp_cov, "
            "p - logdet, 0). Otherwise the Newton loop from 0.95 * (cov_init or emp_cov) with the diagonal of "
            "emp_cov, stopping when |cost change| < tol * |cost|; max_iter must then be at least 1 (ValueError). "
            "n_iter is the zero-based index of the last iteration run (max_iter - 1 when all ran). An asymmetric "
            "start covariance gives the first cost at its general inverse, and the loop goes on from that "
            "inverse's symmetric part. A solve that reaches max_iter without meeting the test warns with "
            "ConvergenceWarning naming that n_iter. A negative, NaN or "
            "infinite regularize_param is a ValueError; non-finite arithmetic raises FloatingPointError; a singular "
            "start raises LinAlgError.");

    // the class derives from scikit-learn's covariance estimator: made on the first read of
    // `GraphQUIC` (scikit-learn's covariance module loads then)
    py::module_ mod = m;
    // The callback runs after this block has returned, so it captures its own module handle by
    // value; a reference to the local m would dangle.
    zp::lazy_globals(m, {{"GraphQUIC", [mod] { return define_solver(mod); }}});
}
