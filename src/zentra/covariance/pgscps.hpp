// Sparse precision matrix under a hard budget of non-zero off-diagonal entries:
// f(X) = tr(S X) - log det X + reg/2 tr(X^T X) minimised by a projected second-order method
// (restricted conjugate gradients, projected backtracking, a homotopy over budgets).
// Entry (i, j) of a p x p matrix has the flat index i*p + j; matrices are Eigen doubles.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentra::covariance {

using Support = std::vector<std::int64_t>;

// Non-finite arithmetic the solver cannot continue from.
struct PgscpsNonFinite : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double pgscps_objective(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, double reg);

struct Gradient {
    Eigen::MatrixXd grad, invX;
};
// invX = sym(X^-1), grad = S - invX + reg X; a singular X throws QuicSingular (quic.hpp).
Gradient pgscps_gradient(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, double reg);

struct Projection {
    Eigen::MatrixXd A;
    Support support;  // kept positions, by increasing magnitude (ties by flat index)
};
// Keeps the diagonal and the off-diagonal entries at the trunc(p^2 - budget) .. p^2 - 1
// positions of the ascending magnitude order.
Projection l0_project(const Eigen::MatrixXd &X, double budget);

struct LineSearchResult {
    Eigen::MatrixXd X;
    double f = 0.0, alpha = 0.0;
    Support support;
};
LineSearchResult pgscps_line_search(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &D,
                                    double q, double f, double budget, double reg, double eta, double alpha_min,
                                    double gamma);

struct CgResult {
    Eigen::MatrixXd D;
    double q = 0.0;
};
// Truncated conjugate gradients for P_S(invX d invX + reg d) = -P_S(grad) on the support.
CgResult pgscps_cg(const Support &support, const Eigen::MatrixXd &invX, const Eigen::MatrixXd &grad, double reg,
                   std::int64_t K, double eps_r);

struct OrthantSettings {
    double eta = 0.001, gamma = 0.5, alpha_min = 1e-4, eps_outer = 1e-4, eps_cg = 1e-4, reg = 0.0;
    std::int64_t outer_maxiter = 30;
};
struct SolveResult {
    Eigen::MatrixXd X;
    double f = 0.0;
};
// `note` receives "Correcting spectrum." when the start point is repaired.  Matrices of
// order 0, or of two orders, throw std::invalid_argument.
SolveResult orthant_method(const Eigen::MatrixXd &X0, const Eigen::MatrixXd &S, double sparsity,
                           const OrthantSettings &s, const std::function<void(const std::string &)> &note);

SolveResult homotopy(const Eigen::MatrixXd &S, double sparsity, double reg, std::int64_t num_runs, double eps_weak,
                     double eps_strong, const std::function<void(const std::string &)> &note);

}  // namespace zentra::covariance
