#include "zentra/decomposition/robust_pca.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <limits>

namespace zentra::decomposition {

namespace {

using Matrix = Eigen::MatrixXd;
using RowMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using ConstRowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Singular-value thresholding of a tall (rows >= cols) matrix, through the thin SVD
// M = Q R = Q (U_R diag(s) V^T): the result Q U_R diag(max(s - tau, 0)) V^T is formed as
// Q times a cols x cols matrix, so the n x k left vectors are never built.
class TallThreshold {
public:
    TallThreshold(Eigen::Index rows, Eigen::Index cols) : qr_(rows, cols), pad_(rows, cols) {}

    void apply(const Matrix &M, double tau, Matrix &out) {
        const Eigen::Index k = M.cols();
        qr_.compute(M);
        R_ = qr_.matrixQR().topRows(k).triangularView<Eigen::Upper>();
        svd_.compute(R_, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::VectorXd s = svd_.singularValues();
        for (Eigen::Index i = 0; i < s.size(); ++i) s[i] = soft_threshold(s[i], tau);
        pad_.setZero();
        pad_.topRows(k).noalias() = svd_.matrixU() * s.asDiagonal() * svd_.matrixV().transpose();
        out = pad_;
        out.applyOnTheLeft(qr_.householderQ());
    }

private:
    Eigen::HouseholderQR<Matrix> qr_;
    Matrix R_;
    Matrix pad_;
    Eigen::BDCSVD<Matrix> svd_;
};

}  // namespace

PursuitResult principal_component_pursuit(const double *Xp, std::int64_t n, std::int64_t m, double mu,
                                          double lambda, double tol, std::int64_t max_iter, double *Lp,
                                          double *Sp) {
    // work on the tall orientation: a wide table is decomposed as its transpose
    const bool transpose = m > n;
    const Eigen::Index rows = transpose ? m : n, cols = transpose ? n : m;
    Matrix X = transpose ? Matrix(ConstRowMap(Xp, n, m).transpose()) : Matrix(ConstRowMap(Xp, n, m));
    Matrix Lk = Matrix::Zero(rows, cols), Sk = Matrix::Zero(rows, cols), Yk = Matrix::Zero(rows, cols);
    Matrix M(rows, cols);
    TallThreshold svt(rows, cols);
    const double mu_inv = 1.0 / mu;
    const double shrink_tau = mu_inv * lambda;

    PursuitResult res;
    res.err = std::numeric_limits<double>::infinity();
    while (res.err > tol && res.iterations < max_iter) {
        M = X - Sk + mu_inv * Yk;
        svt.apply(M, mu_inv, Lk);
        double err = 0.0;
        double *x = X.data(), *l = Lk.data(), *s = Sk.data(), *y = Yk.data();
        const Eigen::Index size = X.size();
        for (Eigen::Index i = 0; i < size; ++i) {
            const double sv = soft_threshold((x[i] - l[i]) + mu_inv * y[i], shrink_tau);
            s[i] = sv;
            const double r = (x[i] - l[i]) - sv;
            y[i] += mu * r;
            err += r * r;
        }
        res.err = err;
        ++res.iterations;
    }
    if (transpose) {
        RowMap(Lp, n, m) = Lk.transpose();
        RowMap(Sp, n, m) = Sk.transpose();
    } else {
        RowMap(Lp, n, m) = Lk;
        RowMap(Sp, n, m) = Sk;
    }
    return res;
}

}  // namespace zentra::decomposition
