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
QuicResult quic_solve(const Eigen::MatrixXd &S, const Eigen::MatrixXd *init, double lambda, double beta, double sigma,
                      double tol, double inner_tol, std::int64_t max_iter, std::int64_t newton_sweeps, bool verbose,
                      const std::function<void(const QuicLine &)> &on_line);

// The multiply-adds of one factorisation of a solve of order p (a Cholesky per line-search trial,
// the inverse of the step taken): about p^3 / 6.
inline double quic_factorisation_macs(Eigen::Index p) {
    const double d = static_cast<double>(p);
    return d * d * d / 6.0;
}

// Below this many multiply-adds per factorisation (the order p = 320) a solve runs on one BLAS
// thread, with BlasOnOneThreadFor.  Measured for GraphQUIC's fits, at the default threads against one
// thread in one process on 4 idle processors (OpenBLAS's detected kernels): up to p of about 275 the
// BLAS's threads, woken for every factorisation, spin beside the coordinate sweeps that follow on the
// caller's thread and cost more than they gain (0.85x to 0.96x at p = 150 to 200); at p = 300 the
// two about balance (1.03x, below 1 in nearly half the rounds); from p = 350 on the factorisations'
// share gains (1.03x to 1.1x up to p = 800).  (On processors busy with other work the threads lose
// at every order measured, most below the line: down to a quarter of the one-thread speed.)  It
// only chooses the BLAS's threads: the results agree either way up to the BLAS's rounding.
constexpr double kQuicBlasSplitMacs = 320.0 * 320.0 * 320.0 / 6.0;

}  // namespace zentra::covariance
