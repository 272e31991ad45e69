#include "zentra/covariance/quic.hpp"

#include <cmath>
#include <limits>

namespace zentra::covariance {

namespace {
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

double fast_logdet(const Eigen::MatrixXd &A) {
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
    const Eigen::MatrixXd &LU = lu.matrixLU();
    double sign = lu.permutationP().determinant();
    double logabs = 0.0;
    for (Eigen::Index i = 0; i < LU.rows(); ++i) {
        const double d = LU(i, i);
        if (d == 0.0) return -kInf;
        if (d < 0.0) sign = -sign;
        logabs += std::log(std::abs(d));
    }
    if (!(sign > 0.0)) return -kInf;
    return logabs;
}

Eigen::MatrixXd general_inverse(const Eigen::MatrixXd &A) {
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
    for (Eigen::Index i = 0; i < A.rows(); ++i)
        if (lu.matrixLU()(i, i) == 0.0) throw QuicSingular("Singular matrix");
    return lu.inverse();
}

double quic_objective(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd *L, double lambda) {
    const double trace = X.cwiseProduct(S.transpose()).sum();
    double logdet;
    if (L) {
        logdet = 0.0;
        for (Eigen::Index i = 0; i < L->rows(); ++i) logdet += std::log((*L)(i, i));
        logdet *= 2.0;
    } else {
        logdet = fast_logdet(X);
    }
    return trace - logdet + lambda * X.cwiseAbs().sum();
}

ArmijoResult quic_armijo_step(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &W,
                              const Eigen::MatrixXd &D, double current_cost, double lambda, double beta,
                              double sigma, const std::function<void(const std::string &)> &on_factor_error,
                              std::int64_t max_trials) {
    const double l1 = X.cwiseAbs().sum();
    const double delta = (S - W).cwiseProduct(D.transpose()).sum() + lambda * (X + D).cwiseAbs().sum() - lambda * l1;
    if (std::isnan(current_cost) || !std::isfinite(delta) || !D.allFinite())
        throw QuicNonFinite("armijo_step: the direction or the current cost is not finite");
    ArmijoResult r;
    for (std::int64_t i = 0; i < max_trials; ++i) {
        const double alpha = std::pow(beta, static_cast<double>(i));
        r.X = X + alpha * D;
        const bool at_start = (r.X.array() == X.array()).all();
        Eigen::LLT<Eigen::MatrixXd> llt(r.X);
        bool usable = llt.info() == Eigen::Success;
        if (!usable) {
            on_factor_error("Matrix is not positive definite");
        } else {
            r.L = llt.matrixL();
            for (Eigen::Index k = 0; k < r.L.rows(); ++k)
                if (!(r.L(k, k) > 0.0)) usable = false;
        }
        if (usable) {
            r.cost = quic_objective(S, r.X, &r.L, lambda);
            // Once the step no longer moves X, X itself (with its factor-based cost) is the
            // point of no increase: differences in the last digits between the two forms
            // of the log-determinant must not keep the search going.
            if (r.cost <= current_cost + (alpha * sigma) * delta || at_start) {
                const Eigen::MatrixXd Linv = general_inverse(r.L);
                r.W = Linv.transpose() * Linv;
                return r;
            }
        }
        if (at_start) break;
    }
    throw QuicNonFinite("armijo_step: no positive definite step along the direction was accepted");
}

Eigen::MatrixXd quic_newton_direction(const Eigen::MatrixXd &X, const Eigen::MatrixXd &W, const Eigen::MatrixXd &S,
                                      std::int64_t sweeps, double lambda, double inner_tolerance) {
    const Eigen::Index p = S.cols();
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(p, p);
    if (sweeps <= 0) return D;
    const RowMat Wr = W;     // rows of W, contiguous
    RowMat U = RowMat::Zero(p, p);  // D * W, updated by rows
    std::vector<std::pair<Eigen::Index, Eigen::Index>> free;
    for (Eigen::Index i = 0; i < p; ++i)
        for (Eigen::Index j = i; j < p; ++j)
            if (std::abs(S(i, j) - W(i, j)) > lambda - inner_tolerance || X(i, j) != 0.0) free.emplace_back(i, j);
    for (std::int64_t s = 0; s < sweeps; ++s) {
        for (const auto &[i, j] : free) {
            double a = W(i, j) * W(i, j);
            if (i != j) a += W(i, i) * W(j, j);
            const double b = S(i, j) - W(i, j) + W.col(i).dot(U.col(j));
            const double c = X(i, j) + D(i, j);
            const double mu = -c + quic_soft_threshold(c - b / a, lambda / a);
            if (i != j) {
                D(i, j) += mu;
                D(j, i) += mu;
                U.row(i) += mu * Wr.row(j);
                U.row(j) += mu * Wr.row(i);
            } else {
                D(i, i) += mu;
                U.row(i) += mu * Wr.row(i);
            }
        }
    }
    return D;
}

QuicResult quic_solve(const Eigen::MatrixXd &S, const Eigen::MatrixXd *init, double lambda, double beta, double sigma,
                      double tol, double inner_tol, std::int64_t max_iter, std::int64_t newton_sweeps, bool verbose,
                      const std::function<void(const QuicLine &)> &on_line) {
    const Eigen::Index p = S.cols();
    QuicResult r;
    Eigen::MatrixXd W = (init ? *init : S) * 0.95;
    W.diagonal() = S.diagonal();
    Eigen::MatrixXd Theta = general_inverse(W);
    double cost = quic_objective(S, Theta, nullptr, lambda);
    if (std::isnan(cost)) throw QuicNonFinite("graph_quic: the objective at the start point is not a number");
    r.costs.push_back(cost);
    auto factor_error = [&](const std::string &msg) {
        QuicLine l;
        l.message = msg;
        on_line(l);
    };
    std::int64_t iteration = 0;
    for (iteration = 0; iteration < max_iter; ++iteration) {
        const Eigen::MatrixXd D = quic_newton_direction(Theta, W, S, newton_sweeps, lambda, inner_tol);
        if (!D.allFinite()) throw QuicNonFinite("graph_quic: the Newton direction is not finite");
        ArmijoResult step = quic_armijo_step(S, Theta, W, D, cost, lambda, beta, sigma, factor_error);
        Theta = std::move(step.X);
        W = std::move(step.W);
        cost = step.cost;
        r.costs.push_back(cost);
        const double diff = cost - r.costs[static_cast<std::size_t>(iteration)];
        if (verbose) {
            QuicLine l;
            l.progress = true;
            l.iteration = iteration;
            l.cost = cost;
            l.difference = diff;
            on_line(l);
        }
        if (std::abs(diff) < tol * std::abs(cost)) break;
    }
    if (iteration == max_iter) --iteration;
    (void)p;
    r.precision = std::move(Theta);
    r.covariance = std::move(W);
    r.iteration = iteration;
    return r;
}

}  // namespace zentra::covariance
