// Linear regressions of a series' next values on its lagged rows, for every look-back of a
// scan, without building window matrices: the cross-products of the lagged columns over a
// range of target times are kept and moved from one look-back to the next (a look-back of
// L + 1 reuses the products of L shifted by one row), the centred normal equations are solved
// by Cholesky (a complete orthogonal decomposition when they are singular), and residuals
// are summed by a direct pass over the series.
//
// Layout: the window of look-back L whose first target row is τ holds the rows τ−1 … τ−L of
// the m feature columns (variable (ℓ−1)·m + f is F[τ−ℓ, f]) and predicts the rows τ … τ+h−1
// of the T target columns (output s·T + t is Y[τ+s, t]).  Windows exist for τ in [L, n−h].
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

namespace zentra::series {

struct LagSeries {
    const double *F;  // n x m, row-major
    std::size_t n, m;
    const double *Y;  // n x T, row-major
    std::size_t T;
    std::size_t h;  // rows predicted per window
    std::size_t q() const { return h * T; }
};

// Sums over the target times [lo, hi] of x xᵀ, x yᵀ, x and y for `lags` lags.
class LagGram {
public:
    LagGram(const LagSeries &s, std::size_t max_lags);
    void reset(std::size_t lags, std::size_t lo, std::size_t hi);  // direct build
    void move_to(std::size_t lo, std::size_t hi);                   // same lags, another range
    void extend();                                                  // one more lag, same range (lo > lags)
    std::size_t lags() const { return lags_; }
    std::size_t lo() const { return lo_; }
    std::size_t hi() const { return hi_; }
    std::size_t count() const { return hi_ + 1 - lo_; }
    std::size_t p() const { return lags_ * s_.m; }
    const LagSeries &series() const { return s_; }

    Eigen::MatrixXd G;   // max_p x max_p, top-left p x p in use
    Eigen::MatrixXd C;   // max_p x q
    Eigen::VectorXd xs;  // max_p
    Eigen::VectorXd ys;  // q

private:
    void add_row(std::size_t tau, double sign);
    void lagged(std::size_t tau, std::size_t lags, Eigen::VectorXd &x) const;
    const LagSeries &s_;
    std::size_t lags_ = 0, lo_ = 1, hi_ = 0;
};

// The least-squares fit with intercept of the current products.
struct LagFit {
    Eigen::MatrixXd beta;       // p x q
    Eigen::VectorXd intercept;  // q
    bool full_rank = true;
    // For the t statistic of variable j: (uncentred XᵀX)⁻¹ at (j, j); NaN when the
    // centred products are singular.
    double inverse_diagonal = 0;
};
// `diag_of`: the variable whose inverse diagonal is wanted, or -1.
LagFit solve(const LagGram &g, long diag_of, Eigen::MatrixXd &work);

// Sum of squared residuals per output over the target times [lo, hi].
Eigen::VectorXd residual_squares(const LagSeries &s, std::size_t lags, std::size_t lo, std::size_t hi,
                                 const LagFit &fit);
// Mean absolute error over the outputs and target times [lo, hi].
double mean_absolute_error(const LagSeries &s, std::size_t lags, std::size_t lo, std::size_t hi, const LagFit &fit);

}  // namespace zentra::series
