// PGSCPS - Projected Gradient Sparsity Constrained Precision Selection.
// A sparse precision matrix under a hard budget of non-zero entries: the objective, its
// gradient, the L0 projection, the projected line search, the restricted conjugate-gradient
// Newton step, the orthant loop, the homotopy over budgets and the estimator over them.  The
// solver runs on the array buffers without the GIL; its one printed line goes to sys.stdout.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "zentra/covariance/pgscps.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/input_checks.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/precision_solver.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace cv = zentra::covariance;

namespace {

const zp::LazyAttr kEmpiricalCovariance{"sklearn.covariance", "empirical_covariance"};

// Copies the flat indices into a new int64 array, so the Python result does not depend on the
// lifetime of the solver's own container.
py::array support_array(const cv::Support &s) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(s.size()));
    std::copy(s.begin(), s.end(), out.mutable_data());
    return std::move(out);
}

// Names PgscpsNonFinite as this solver's signal for non-finite arithmetic. The callable runs
// without the GIL, so it may work on Eigen data only; conversions from and to Python objects
// belong before and after the call.
template <class F>
auto solver_call(F &&f) {
    return zp::run_solver<cv::PgscpsNonFinite>(std::forward<F>(f));
}

// X is converted first because its order is the size then demanded of S. With S and X both the 2 x
// 2 identity, the value is 2 for reg = 0 and 3 for reg = 1.
double objective(py::object S_obj, py::object X_obj, double reg) {
    const Eigen::MatrixXd X = zp::square_matrix(X_obj, "objective", "X");
    const Eigen::MatrixXd S = zp::square_matrix(S_obj, "objective", "emp_cov", X.rows());
    return cv::pgscps_objective(S, X, reg);
}

// Returns the inverse next to the gradient because cg takes both. For the 1 x 1 case S = 1, X = 2
// and reg = 0, invX is 0.5 and the gradient 0.5.
py::tuple objective_g(py::object S_obj, py::object X_obj, double reg) {
    const Eigen::MatrixXd X = zp::square_matrix(X_obj, "objective_g", "X");
    const Eigen::MatrixXd S = zp::square_matrix(S_obj, "objective_g", "emp_cov", X.rows());
    cv::Gradient g = solver_call([&] { return cv::pgscps_gradient(S, X, reg); });
    return py::make_tuple(zp::matrix_array(g.grad), zp::matrix_array(g.invX));
}

// Here sparsity counts off-diagonal entries alone, unlike the estimator's parameter, which
// includes the diagonal: for a 3 x 3 matrix, 2 keeps up to 3 + 2 = 5 entries. The entry in row 1
// and column 2 has flat index 1 * 3 + 2 = 5.
py::tuple l0_projection(py::object X_obj, double sparsity) {
    const Eigen::MatrixXd X = zp::square_matrix(X_obj, "l0_projection", "X");
    cv::Projection r = solver_call([&] { return cv::l0_project(X, sparsity); });
    return py::make_tuple(zp::matrix_array(r.A), support_array(r.support));
}

py::tuple line_search(py::object S_obj, py::object X_obj, py::object D_obj, double q, double f, double sparsity,
                      double reg, double eta, double alpha_min, double gamma) {
    const Eigen::MatrixXd X = zp::square_matrix(X_obj, "line_search", "X");
    const Eigen::Index p = X.rows();
    const Eigen::MatrixXd S = zp::square_matrix(S_obj, "line_search", "emp_cov", p);
    const Eigen::MatrixXd D = zp::square_matrix(D_obj, "line_search", "D", p);
    cv::LineSearchResult r = solver_call(
        [&] { return cv::pgscps_line_search(S, X, D, q, f, sparsity, reg, eta, alpha_min, gamma); });
    return py::make_tuple(zp::matrix_array(r.X), py::float_(r.f), py::float_(r.alpha), support_array(r.support));
}

// The support comes as flat positions of any shape, is flattened and normalised to non-negative
// indices, and only then handed to the solver. D and q are in the form that line_search takes.
py::tuple cg(py::object support, py::object invX_obj, py::object grad_obj, double reg, std::int64_t K, double eps_r) {
    const Eigen::MatrixXd grad = zp::square_matrix(grad_obj, "cg", "grad");
    const Eigen::Index p = grad.rows();
    const Eigen::MatrixXd invX = zp::square_matrix(invX_obj, "cg", "invX", p);
    py::object flat;
    // Only the conversion is inside the try, so a support that NumPy cannot turn into integers is
    // reported against this argument.
    try {
        flat = zp::lib::numpy().attr("asarray")(support, py::arg("dtype") = "int64").attr("ravel")();
    } catch (py::error_already_set &e) {
        zp::raise_unconvertible(e, zp::Where::argument("cg", "support"), "flat positions (integers)", support);
    }
    const zp::c_array<std::int64_t> s = zp::array_from<std::int64_t>(flat);
    // A separate copy, since the loop below rewrites entries and the caller's array must stay as
    // it was.
    cv::Support sup(s.data(), s.data() + s.size());
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    // Follows NumPy's rule for negative indices: for p = 3 there are 9 positions, -1 becomes 8
    // (row 2, column 2), and -10 or 9 is an IndexError. The loop variable is a reference, so the
    // shift is stored. Duplicates and the given order are kept.
    for (auto &f : sup) {
        if (f < -n || f >= n)
            zp::raise(PyExc_IndexError, "cg(): support index " + std::to_string(f) + " is out of bounds for " +
                                            std::to_string(n) + " positions");
        if (f < 0) f += n;
    }
    cv::CgResult r = solver_call([&] { return cv::pgscps_cg(sup, invX, grad, reg, K, eps_r); });
    return py::make_tuple(zp::matrix_array(r.D), py::float_(r.q));
}

// The unnamed object parameter takes the place of cg_maxiter, so the argument positions still
// match the Python signature.
py::tuple orthant_method(py::object X0_obj, py::object S_obj, double sparsity, double eta, double gamma,
                         double alpha_min, double eps_outer, double eps_cg, std::int64_t outer_maxiter, py::object,
                         double reg) {
    const Eigen::MatrixXd X0 = zp::square_matrix(X0_obj, "orthant_method", "X0");
    const Eigen::MatrixXd S = zp::square_matrix(S_obj, "orthant_method", "emp_cov", X0.rows());
    // Filled by position, in the order of the struct's fields and not of the arguments: reg comes
    // before outer_maxiter. Swapping two of the doubles would still compile, so check the order
    // when a setting is added.
    cv::OrthantSettings st{eta, gamma, alpha_min, eps_outer, eps_cg, reg, outer_maxiter};
    // The budget passed in includes the diagonal. By the rule max(p + 2, sparsity - p), p = 5 with
    // sparsity 20 allows 15 off-diagonal entries, and sparsity 10 allows 7. The last argument is
    // the printing callback, needed because the solver runs without the GIL.
    cv::SolveResult r = solver_call([&] { return cv::orthant_method(X0, S, sparsity, st, zp::write_line_from_kernel); });
    return py::make_tuple(zp::matrix_array(r.X), py::float_(r.f));
}

// Raises the budget step by step, each solve starting from the one before. For p = 4, sparsity =
// 10 and num_runs = 5 the six budgets are 4, 6, 7, 8, 9 and 10, the ceilings of 4, 5.2, 6.4, 7.6,
// 8.8 and 10.
py::tuple homotopy_wrapper(py::object S_obj, double sparsity, double reg, std::int64_t num_runs, double eps_weak,
                           double eps_strong) {
    const Eigen::MatrixXd S = zp::square_matrix(S_obj, "homotopy_wrapper", "S");
    cv::SolveResult r =
        solver_call([&] { return cv::homotopy(S, sparsity, reg, num_runs, eps_weak, eps_strong, zp::write_line_from_kernel); });
    return py::make_tuple(zp::matrix_array(r.X), py::float_(r.f));
}

// The two members are the parameters that fit reads; the others are declared without one. To let
// another parameter take effect, it must also be passed in the solver call inside fit.
struct PgscpsParams {
    py::object reg, sparsity;
    template <class D>
    static void declare(D &d) {
        d.param("sparsity", &PgscpsParams::sparsity, 10, "Total non-zero budget of the precision, its diagonal included.");
        d.param("eta", 0.001, "Stored as a parameter; the solves use the solver's own default.");
        d.param("gamma", 0.5, "Stored as a parameter; the solves use the solver's own default.");
        d.param("alpha_min", 1e-4, "Stored as a parameter; the solves use the solver's own default.");
        d.param("eps_outer", 1e-4, "Stored as a parameter; the homotopy's tolerances apply.");
        d.param("eps_cg", 1e-4, "Stored as a parameter; the solves use the solver's own default.");
        d.param("outer_maxiter", 100, "Stored as a parameter; every solve runs at most 30 outer iterations.");
        d.param("cg_maxiter", nullptr, "Stored as a parameter; the conjugate-gradient cap is 10.");
        d.param("reg", &PgscpsParams::reg, 0, "Weight of the ridge term 0.5 * reg * tr(X^T X) of the objective.");
    }
};

py::object fit(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    // a finite table with a row and a column at least, refused in the texts of the inherited
    // scoring (`mahalanobis`, `score`), which check the rows they score the same way
    X = zp::check_table(X, self, {.numeric = true});
    // By default empirical_covariance centres on the column means, the same means that are stored
    // as location_ on the next line, so the two attributes describe one model.
    py::object S = kEmpiricalCovariance()(X);
    self.attr("location_") = np.attr("mean")(X, py::arg("axis") = 0);
    // Kept as Python objects and passed on as they are, so conversion and its errors are left to
    // the solver function.
    py::object sparsity = zp::read<PgscpsParams>(self).sparsity, reg = zp::read<PgscpsParams>(self).reg;
    // the module's own function, so that a replaced module attribute is the one that runs
    py::object homotopy = zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver",
                                          "homotopy_wrapper");
    // One attempt on one covariance, run by solve_with_shrinkage, which may call it again with a
    // shrunk matrix. Each attempt overwrites the results of the one before.
    auto solve = [&](py::object cov) {
        // num_runs and both tolerances are not passed, so the function's own defaults apply.
        py::tuple r = homotopy(cov, py::arg("sparsity") = sparsity, py::arg("reg") = reg);
        self.attr("precision_") = r[0];
        self.attr("objective_function_value") = r[1];
        // Read back from the returned tuple and checked for shape, since the function looked up
        // above may be a replacement. covariance_ is the inverse of this sparse precision, not the
        // empirical covariance.
        const Eigen::MatrixXd P = zp::square_matrix(r[0], "fit", "precision_");
        self.attr("covariance_") = zp::matrix_array(solver_call([&] { return cv::general_inverse(P); }));
    };
    // A FloatingPointError raised inside solve is what leads to the next shrinkage; the
    // estimator's attributes are filled as a side effect of the callable.
    zp::solve_with_shrinkage(S, solve);
    return self;
}

}  // namespace

// The signature strings carry the Python names and defaults, while the C++ functions have none, so
// the order of names in each string must follow the C++ parameter order.
ZENTRA_MODULE(m) {
    m.doc() = "PGSCPS - Projected Gradient Sparsity Constrained Precision Selection.";
    zp::def(m, "objective", "(emp_cov, X, reg=0)", objective,
            "tr(S X) - fast_logdet(X) + 0.5 * reg * tr(X^T X); infinite for a non-positive determinant.");
    zp::def(m, "objective_g", "(emp_cov, X, reg=0)", objective_g,
            "(grad, invX): invX = 0.5 (X^-1 + X^-T), grad = S - invX + reg X. A singular X raises LinAlgError.");
    zp::def(m, "l0_projection", "(X, sparsity)", l0_projection,
            "(A, support): X with its diagonal and the `sparsity` off-diagonal entries of largest magnitude; "
            "support holds the kept flat indices i*p + j by increasing magnitude, equal magnitudes by flat index.");
    zp::def(m, "line_search", "(emp_cov, X, D, q, f, sparsity, reg=0, eta=0.1, alpha_min=1e-08, gamma=0.5)",
            line_search,
            "(Xnew, fnew, alpha, support): backtracking from the full step; every trial is projected and accepted "
            "when fnew - f < eta * q and its Cholesky factor has a diagonal above 1e-12. An alpha not above "
            "alpha_min means no trial was accepted. alpha_min must be below 1 and gamma below 1 (ValueError).");
    zp::def(m, "cg", "(support, invX, grad, reg=0, K=10, eps_r=0.0001)", cg,
            "(D, q): truncated conjugate gradients for the Newton system on the support (at most min(K, p^2) + 1 "
            "passes while the largest residual entry exceeds eps_r); q is the quadratic-model value at D.");
    zp::def(m, "orthant_method",
            "(X0, emp_cov, sparsity, eta=0.001, gamma=0.5, alpha_min=0.0001, eps_outer=0.0001, eps_cg=0.0001, "
            "outer_maxiter=30, cg_maxiter=None, reg=0)",
            orthant_method,
            "(X, f): the solve for one budget (off-diagonal budget max(p + 2, sparsity - p)) from X0. Prints "
            "'Correcting spectrum.' when the projected start is not positive definite; non-finite arithmetic "
            "raises FloatingPointError. cg_maxiter is accepted and not used.");
    zp::def(m, "homotopy_wrapper", "(S, sparsity, reg=0, num_runs=5, eps_weak=0.0001, eps_strong=0.0001)",
            homotopy_wrapper,
            "(X, f) of the last of the num_runs + 1 budgets ceil(linspace(p, sparsity)), each solved from the "
            "previous result (from the identity first); num_runs must be 0 or more.");

    zp::ClassBuilder c(m, "GraphPgscps", {zp::import_attr("sklearn.covariance", "EmpiricalCovariance")},
                       "Sparse inverse covariance under a budget of non-zero entries (projected second-order method "
                       "over a homotopy of budgets). `fit` sets location_, precision_, objective_function_value and "
                       "covariance_. Only `sparsity` and `reg` reach the solver; the other parameters are kept for "
                       "the estimator protocol. Non-finite arithmetic is retried on shrunk covariances (0.1, 0.2, "
                       "... ten attempts); the last FloatingPointError is raised when all of them fail.");
    // The inherited get_precision returns precision_ when this flag is true and otherwise a
    // pseudo-inverse of covariance_, which would lose the exact zeros of the sparse result.
    c.init<PgscpsParams>([](zp::Args &a) { a.self().attr("store_precision") = true; });
    c.def("fit", "(self, X)", fit, "Fits the sparse precision on the rows of X; returns the estimator.");
    c.finish();
}
