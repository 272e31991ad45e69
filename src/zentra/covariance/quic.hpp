// L1-penalised Gaussian log-likelihood: the objective trace(S X) - log det X + lambda sum|X_ij|,
// a coordinate-descent Newton direction on its quadratic model and a backtracking step that
// keeps the iterate positive definite.  Matrices are Eigen column-major doubles.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentra::covariance {

// Arithmetic that left the finite range where the solver cannot go on (a NaN direction, a
// non-finite model decrease, no acceptable step).
struct QuicNonFinite : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A general inverse met an exactly singular matrix.
struct QuicSingular : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// sign(z) * max(|z| - r, 0).
inline double quic_soft_threshold(double z, double r) {
    const double m = std::abs(z) - r;
    const double s = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : (z == 0.0 ? 0.0 : z));
    return s * (m > 0.0 ? m : (m == m ? 0.0 : m));
}

// log|det A| when det A > 0, minus infinity otherwise (an LU with partial pivoting).
double fast_logdet(const Eigen::MatrixXd &A);

// General inverse by an LU with partial pivoting; an exact zero pivot throws QuicSingular.
Eigen::MatrixXd general_inverse(const Eigen::MatrixXd &A);

// trace(S X) - logdet + lambda sum|X|; the log-determinant from the factor's diagonal
// when `L` is given, otherwise fast_logdet(X).
double quic_objective(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd *L, double lambda);

struct ArmijoResult {
    Eigen::MatrixXd X, W, L;
    double cost = 0.0;
};

// Backtracking from the full step along D.  `on_factor_error` receives the message of each
// failed trial factorisation.  Throws QuicNonFinite when the model decrease or the current
// cost is not a number, or when no trial is accepted before the trial point equals X
// (then X itself is returned when its factor is usable) or within `max_trials`.
ArmijoResult quic_armijo_step(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &W,
                              const Eigen::MatrixXd &D, double current_cost, double lambda, double beta,
                              double sigma, const std::function<void(const std::string &)> &on_factor_error,
                              std::int64_t max_trials = 10000);

// Cyclic coordinate descent over the free set (row-major, upper triangle), `sweeps` times.
Eigen::MatrixXd quic_newton_direction(const Eigen::MatrixXd &X, const Eigen::MatrixXd &W, const Eigen::MatrixXd &S,
                                      std::int64_t sweeps, double lambda, double inner_tolerance);

struct QuicResult {
    Eigen::MatrixXd precision, covariance;
    std::vector<double> costs;
    std::int64_t iteration = 0;
    bool converged = false;    // the convergence test ended the loop (not max_iter)
    double last_change = 0.0;  // |cost change| / |cost| of the last iteration
};

// The outer Newton loop from W0 = 0.95 * init with the diagonal of S (max_iter >= 1); the start
// precision is the inverse of W0, whose objective is the first cost.  An asymmetric W0's general
// inverse gives that first cost only: the iterations go on from its symmetric part (and that
// part's inverse), so that every iterate and the result are symmetric.  `iteration` is the
// zero-based index of the last iteration run.
// `on_line` receives the factor-error lines and, when verbose, the progress lines, as
// (kind, iteration, cost, difference, message).
struct QuicLine {
    bool progress = false;
    std::int64_t iteration = 0;
    double cost = 0.0, difference = 0.0;
    std::string message;
};
// The solve runs with the BLAS at one thread from start to end, at every order
// (BlasOnOneThreadFor, blas_threads.hpp): its factorisations and inverses, on the process's
// LAPACK, alternate with the coordinate sweeps on the caller's thread, and the BLAS's threads,
// woken for each, spin beside the sweeps that follow (about 0.3 CPU-seconds after the last
// factorisation of a fit) for a gain that did not hold up: GraphQUIC's fits of 500 rows in fresh
// processes on 4 idle processors, with the BLAS's threads at work in the solve at the default, ran at
// 0.83x of one package thread's speed at p = 320, 0.97x at p = 400 and 1.005x at p = 600, and on
// processors busy with other work the threads lose at every order.  So the default runs the solve
// as one package thread does; the results are the same either way up to the BLAS's rounding.
QuicResult quic_solve(const Eigen::MatrixXd &S, const Eigen::MatrixXd *init, double lambda, double beta, double sigma,
                      double tol, double inner_tol, std::int64_t max_iter, std::int64_t newton_sweeps, bool verbose,
                      const std::function<void(const QuicLine &)> &on_line);

}  // namespace zentra::covariance
