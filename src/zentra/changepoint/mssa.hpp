// Multivariate singular spectrum analysis for change-point scans: page matrices of a
// window of several series, thin singular value decompositions, the shift constants of
// the two cumulative sums and the per-position statistics.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zentra::changepoint {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// A series table: n rows (time), `series` columns, row-major float64.
struct Table {
    const double *data;
    std::size_t n;
    std::size_t series;
    double at(std::size_t t, std::size_t s) const { return data[t * series + s]; }
};

// The page matrix of the window [start, start + rows * pages): `rows` rows and
// pages * series columns; column j * series + s holds page j of series s.
Matrix page_matrix(const Table &ts, std::size_t start, std::size_t rows, std::size_t pages);

// Thrown when a decomposition meets values that are not finite (numpy: "SVD did not converge").
struct NotConverged : std::runtime_error {
    NotConverged() : std::runtime_error("SVD did not converge") {}
};

struct Thin {
    Matrix U;  // rows x k
    Vector S;  // k values, largest first
    Matrix V;  // cols x k (the right factor transposed)
};
Thin thin_svd(const Eigen::Ref<const Matrix> &m, bool vectors);
Vector singular_values(const Eigen::Ref<const Matrix> &m);

// The first r entries of v (all of them when it has fewer).
Vector head(const Vector &v, std::size_t r);
// Columns r.. of U (none when r >= its width).
Matrix tail_columns(const Matrix &U, std::size_t r);

// Raised when the training part is narrower than the rank.
struct RankTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How the two detector versions differ in the shift-constant estimation.
struct ShiftRules {
    std::size_t train_cols;   // width of the training part
    std::size_t window_step;  // step between singular test windows
    std::size_t group;        // projection norms summed in groups of this many columns (1: none)
    double pad;               // added to the singular maximum and to the second distance value
    const char *rank_error;   // text when train_cols < r
};

// Largest distance of the leading r singular values of a sliding training-width window from
// those of the training part (plus the pad). Throws std::length_error when no window exists.
double singular_shift(const Matrix &m, std::size_t r, const ShiftRules &rules);
// (eps + (rows - r) * noise variance, eps + pad), eps the largest squared projection norm.
std::pair<double, double> distance_shift(const Matrix &m, std::size_t r, std::size_t rows, const ShiftRules &rules);

// (sum over the columns x of `block` of ||perpᵀ x||)².
double distance_statistic(const Matrix &perp, const Eigen::Ref<const Matrix> &block);

// The smallest r whose share of the squared singular values reaches `fraction`, at least 1,
// and never above max(1, columns / 2) nor the number of singular values.
std::size_t energy_rank(const Matrix &m, double fraction);

}  // namespace zentra::changepoint
