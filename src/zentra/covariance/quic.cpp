#include "zentra/covariance/quic.hpp"

#include <cmath>
#include <limits>

#include "zentra/parallel/interrupt.hpp"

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
        zentra::parallel::check_interrupt();  // a beta near 1 backtracks for long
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
                // W = inv(L)' inv(L): a triangular inverse and a symmetric rank update, which
                // also leaves W exactly symmetric
                const Eigen::Index p = r.L.rows();
                Eigen::MatrixXd Linv = Eigen::MatrixXd::Identity(p, p);
                r.L.triangularView<Eigen::Lower>().solveInPlace(Linv);
                r.W = Eigen::MatrixXd::Zero(p, p);
                r.W.selfadjointView<Eigen::Lower>().rankUpdate(Linv.transpose());
                r.W.triangularView<Eigen::StrictlyUpper>() = r.W.transpose();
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
    const RowMat Wr = W;  // rows of W, contiguous
    // D * W, column-major: every visit reads a column of it (the dot product below), while
    // rows are written only when a coordinate moves.
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(p, p);
    struct Coordinate {
        Eigen::Index i, j;
        double b = 0.0;        // b at the last evaluation
        double moved_at = -1;  // the movement total at that evaluation; < 0: not evaluated yet
        double reach = 0.0;    // bound on |w_i' M w_j| per unit of spectral norm of a symmetric M
    };
    // |b| can change between two evaluations only through the changes of D in between:
    // |w_i' dD w_j| <= min(|w_i| |w_j|, 2 max|w_i| max|w_j|) * sum |mu| (each update adds mu on
    // one entry and its mirror, a matrix of spectral norm |mu|).
    Eigen::VectorXd norm2(p), maxabs(p);
    for (Eigen::Index k = 0; k < p; ++k) {
        norm2(k) = W.col(k).norm();
        maxabs(k) = W.col(k).cwiseAbs().maxCoeff();
    }
    std::vector<Coordinate> free;
    for (Eigen::Index i = 0; i < p; ++i)
        for (Eigen::Index j = i; j < p; ++j)
            if (std::abs(S(i, j) - W(i, j)) > lambda - inner_tolerance || X(i, j) != 0.0)
                free.push_back({i, j, 0.0, -1.0, std::min(norm2(i) * norm2(j), 2.0 * maxabs(i) * maxabs(j))});
    // A coordinate whose X + D is exactly zero stays zero (mu = 0) while |b| <= lambda; the
    // bound below settles that without the dot product, with a margin for rounding in b.
    const double settled = lambda * (1.0 - 1e-9);
    double movement = 0.0;  // sum of |mu| over every update so far
    for (std::int64_t s = 0; s < sweeps; ++s) {
        zentra::parallel::check_interrupt();
        bool moved = false;
        std::size_t visits = 0;
        for (Coordinate &k : free) {
            // a sweep of a large order is long itself: p^2 / 2 coordinates of O(p) each
            if ((++visits & 1023) == 0) zentra::parallel::check_interrupt();
            const Eigen::Index i = k.i, j = k.j;
            const double d_old = D(i, j);
            const double c = X(i, j) + d_old;
            if (c == 0.0 && i != j && k.moved_at >= 0.0 &&
                std::abs(k.b) + k.reach * (movement - k.moved_at) < settled)
                continue;
            double a = W(i, j) * W(i, j);
            if (i != j) a += W(i, i) * W(j, j);
            const double b = S(i, j) - W(i, j) + W.col(i).dot(U.col(j));
            k.b = b;
            k.moved_at = movement;
            // The new value of X + D along this coordinate; D is set from it rather than
            // incremented, so that where it is thresholded to zero X + D is exactly zero
            // (a full step then lands on an exact zero, and the entry leaves the next free set).
            const double z = quic_soft_threshold(c - b / a, lambda / a);
            const double d_new = z - X(i, j);
            const double mu = d_new - d_old;
            if (mu == 0.0) continue;
            moved = true;
            movement += std::abs(mu);
            if (i != j) {
                D(i, j) = d_new;
                D(j, i) = d_new;
                U.row(i) += mu * Wr.row(j);
                U.row(j) += mu * Wr.row(i);
            } else {
                D(i, i) = d_new;
                U.row(i) += mu * Wr.row(i);
            }
        }
        // A sweep that changed nothing leaves D and U as they were, so every further sweep
        // would repeat it exactly: the remaining sweeps are done.
        if (!moved) break;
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
    // The inverse is symmetric only up to rounding; the directions are symmetric, so an
    // asymmetric start would leave its lower-triangle differences behind as residues where
    // the solution is zero.
    Theta = (0.5 * (Theta + Theta.transpose())).eval();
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
        zentra::parallel::check_interrupt();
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
