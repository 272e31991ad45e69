// Robust graphical lasso: an ADMM that splits a symmetric matrix M into a positive-
// semidefinite part L and a sparse part S while fitting a sparse precision matrix to L.
// Matrices are Eigen column-major doubles; the symmetric eigen-decompositions read the
// lower triangle only.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <stdexcept>

namespace zentra::covariance {

struct GlassoResult {
    Eigen::MatrixXd theta, S, L;
    std::int64_t iteration = 0;
    double criterion1 = 0.0, criterion2 = 0.0;
    bool measured = false;  // the two criteria were computed (iteration 2 reached)
};

// The iterates became non-finite (the penalty or an eigenvalue overflowed).
struct GlassoDiverged : std::runtime_error {
    std::int64_t iteration;
    GlassoDiverged(std::int64_t it, const char *what) : std::runtime_error(what), iteration(it) {}
};

// (1 / (2 mu)) Q diag(w + sqrt(w^2 + 4 mu)) Q^T from the eigen-decomposition of `decomp`.
Eigen::MatrixXd solve_theta(const Eigen::MatrixXd &decomp, double mu);

// Q diag(max(w, 0)) Q^T.
Eigen::MatrixXd project_spd(const Eigen::MatrixXd &A);

// Entry by entry, in IEEE arithmetic: x * max(1 - v / |x|, 0) (NaN stays NaN, so a zero
// entry under a zero threshold gives NaN).
inline double soft_threshold_ieee(double x, double v) {
    double t = 1.0 - v / std::abs(x);
    if (t < 0.0) t = 0.0;
    return x * t;
}

// The solver's thresholding: sign(x) * max(|x| - v, 0), equal to the IEEE form everywhere
// except a zero entry under a zero threshold, which stays 0.
inline double soft_threshold_safe(double x, double v) { return x == 0.0 ? x * 0.0 : soft_threshold_ieee(x, v); }

// The ADMM: S first, then L, then the precision matrix; penalty 0.2 * 1.2^(k-1) in
// iteration k; both relative criteria from iteration 2 (a zero M measures its residual
// absolutely).  `max_iteration` >= 1.  The counter is the converging iteration, or
// max_iteration + 1 at the limit.  An empty or non-square M throws std::invalid_argument.
GlassoResult robust_glasso_s_first(const Eigen::MatrixXd &M, double pho, double lambda, std::int64_t max_iteration,
                                   double epsilon);

}  // namespace zentra::covariance
