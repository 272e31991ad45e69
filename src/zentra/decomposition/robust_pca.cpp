#include "zentra/decomposition/robust_pca.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::decomposition {

namespace {

using Matrix = Eigen::MatrixXd;
using RowMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using ConstRowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Singular-value thresholding of a tall (rows >= cols = k) matrix through its thin SVD,
// computed as a tall-skinny QR: every block of rows is factorised on its own (in cache,
// blocks split across the pool), the stacked k x k triangles are factorised again, and
// the SVD of the final triangle R = U_R diag(s) V^T gives
//   M = Q_blocks Q_top U_R diag(s) V^T.
// The result Q_blocks Q_top (U_R diag(max(s - tau, 0)) V^T) is formed by applying the
// Householder reflectors to a k x k matrix padded with zeros, so the n x k left singular
// vectors are never built.
class TallThreshold {
public:
    TallThreshold(Eigen::Index rows, Eigen::Index cols) : k_(cols) {
        // blocks of at least 4k rows (and 256), the last one absorbing the remainder
        const Eigen::Index want = std::max<Eigen::Index>(4 * cols, 256);
        Eigen::Index count = std::max<Eigen::Index>(1, rows / want);
        for (Eigen::Index b = 0; b < count; ++b) {
            const Eigen::Index start = b * want;
            const Eigen::Index len = b + 1 == count ? rows - start : want;
            blocks_.push_back({start, len});
        }
        qrs_.resize(blocks_.size());
        stacked_.resize(static_cast<Eigen::Index>(blocks_.size()) * cols, cols);
    }

    void apply(const Matrix &M, double tau, Matrix &out) {
        const Eigen::Index k = k_;
        const std::size_t nb = blocks_.size();
        const unsigned threads = nb > 1 ? zentra::parallel::thread_count(nb, 1, 64) : 1;
        zentra::parallel::parallel_for(nb, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                const auto [start, len] = blocks_[b];
                qrs_[b].compute(M.middleRows(start, len));
                stacked_.middleRows(static_cast<Eigen::Index>(b) * k, k) =
                    qrs_[b].matrixQR().topRows(k).template triangularView<Eigen::Upper>();
            }
        });
        Matrix small;  // k x k: U_R diag(shrunk s) V^T
        if (nb > 1) {
            top_.compute(stacked_);
            R_ = top_.matrixQR().topRows(k).triangularView<Eigen::Upper>();
        } else {
            R_ = stacked_;
        }
        svd_.compute(R_, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::VectorXd s = svd_.singularValues();
        for (Eigen::Index i = 0; i < s.size(); ++i) s[i] = soft_threshold(s[i], tau);
        small.noalias() = svd_.matrixU() * s.asDiagonal() * svd_.matrixV().transpose();
        Matrix per_block;  // (nb k) x k: the k x k piece of each block
        if (nb > 1) {
            per_block = Matrix::Zero(stacked_.rows(), k);
            per_block.topRows(k) = small;
            per_block.applyOnTheLeft(top_.householderQ());
        } else {
            per_block = small;
        }
        out.resize(M.rows(), k);
        zentra::parallel::parallel_for(nb, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                const auto [start, len] = blocks_[b];
                Matrix piece = Matrix::Zero(len, k);
                piece.topRows(k) = per_block.middleRows(static_cast<Eigen::Index>(b) * k, k);
                piece.applyOnTheLeft(qrs_[b].householderQ());
                out.middleRows(start, len) = piece;
            }
        });
    }

private:
    Eigen::Index k_;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> blocks_;  // (first row, rows)
    std::vector<Eigen::HouseholderQR<Matrix>> qrs_;
    Matrix stacked_;
    Eigen::HouseholderQR<Matrix> top_;
    Matrix R_;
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

    constexpr std::size_t kSumBlock = 1 << 14;
    std::vector<double> partial;
    PursuitResult res;
    res.err = std::numeric_limits<double>::infinity();
    while (res.err > tol && res.iterations < max_iter) {
        zentra::parallel::check_interrupt();
        zentra::parallel::parallel_for(static_cast<std::size_t>(cols), zentra::parallel::thread_count(X.size(), 1 << 16, 64),
                                       [&](std::size_t begin, std::size_t end) {
            const auto b = static_cast<Eigen::Index>(begin), e = static_cast<Eigen::Index>(end);
            M.middleCols(b, e - b) = X.middleCols(b, e - b) - Sk.middleCols(b, e - b) + mu_inv * Yk.middleCols(b, e - b);
        });
        const auto t0 = std::chrono::steady_clock::now();
        svt.apply(M, mu_inv, Lk);
        res.threshold_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // the soft thresholding, the dual update and the squared residual in one pass, in
        // fixed blocks whose partial sums are added in order (the same total on any thread count)
        double *x = X.data(), *l = Lk.data(), *s = Sk.data(), *y = Yk.data();
        const std::size_t size = static_cast<std::size_t>(X.size());
        const std::size_t nblocks = (size + kSumBlock - 1) / kSumBlock;
        partial.assign(nblocks, 0.0);
        zentra::parallel::parallel_for(nblocks, zentra::parallel::thread_count(size, 1 << 16, 64),
                                       [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                double acc = 0.0;
                const std::size_t stop = std::min(size, (b + 1) * kSumBlock);
                for (std::size_t i = b * kSumBlock; i < stop; ++i) {
                    const double sv = soft_threshold((x[i] - l[i]) + mu_inv * y[i], shrink_tau);
                    s[i] = sv;
                    const double r = (x[i] - l[i]) - sv;
                    y[i] += mu * r;
                    acc += r * r;
                }
                partial[b] = acc;
            }
        });
        double err = 0.0;
        for (double v : partial) err += v;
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
