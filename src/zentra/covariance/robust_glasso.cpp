/*
 * Splits M by closed-form updates taken in turn: sparse part, positive-semidefinite part,
 * precision matrix, then Z, a thresholded copy of the precision. U2 is the multiplier for M = L +
 * S and U1 the one for theta = Z, each updated right after the pair it ties together, and the
 * growing penalty mu tightens both constraints. Each update reads the newest values of the others,
 * so swapping two of them changes the iterates. solve_theta and project_spd offer the two
 * eigenvalue steps on their own, while the solver repeats their formulas inline to reuse its
 * workspace.
 */
#include "zentra/covariance/robust_glasso.hpp"

#include <cmath>

#include "zentra/parallel/interrupt.hpp"

namespace zentra::covariance {

namespace {

using Eigen::MatrixXd;

Eigen::SelfAdjointEigenSolver<MatrixXd> decompose(const MatrixXd &A) {
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(A, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigenvalues did not converge");
    return es;
}

}  // namespace

MatrixXd solve_theta(const MatrixXd &decomp, double mu) {
    const auto es = decompose(decomp);
    // After the division by 2 mu, an eigenvalue w becomes the positive root x of mu x^2 - w x - 1
    // = 0, so in exact arithmetic the result is positive definite even for negative w. With mu =
    // 0.2 and w = 0 this gives sqrt(0.8) / 0.4 = 2.236. mu must be above 0.
    Eigen::VectorXd d = es.eigenvalues().unaryExpr([mu](double w) { return w + std::sqrt(w * w + 4.0 * mu); });
    const MatrixXd &Q = es.eigenvectors();
    return (1.0 / (2.0 * mu)) * (Q * d.asDiagonal() * Q.transpose());
}

MatrixXd project_spd(const MatrixXd &A) {
    const auto es = decompose(A);
    Eigen::VectorXd d = es.eigenvalues().cwiseMax(0.0);
    const MatrixXd &Q = es.eigenvectors();
    return Q * d.asDiagonal() * Q.transpose();
}

GlassoResult robust_glasso_s_first(const MatrixXd &M, double pho, double lambda, std::int64_t max_iteration,
                                   double epsilon) {
    const Eigen::Index p = M.rows();
    if (p == 0 || M.cols() != p) throw std::invalid_argument("robust_glasso: M must be a non-empty square matrix");
    const MatrixXd zero = M * 0.0;
    GlassoResult r;
    MatrixXd U1 = zero, U2 = zero, Z = zero, theta = zero, theta_temp = zero, L = zero;
    MatrixXd S = M - L;
    MatrixXd work(p, p), scaled(p, p);
    Eigen::VectorXd d(p);
    // one solver per decomposition, its workspace kept across the iterations
    Eigen::SelfAdjointEigenSolver<MatrixXd> es_L(p), es_theta(p);
    const double m_norm = M.squaredNorm();
    double mu = 0.2;
    std::int64_t iteration = 0;
    while (true) {
        ++iteration;
        if (iteration > max_iteration) break;
        parallel::check_interrupt();
        const double inv_mu = 1.0 / mu;
        const double threshold_S = lambda / mu;
        // U2 is an unscaled multiplier and enters divided by mu, whereas U1 below is already
        // scaled and is added to theta as it stands.
        S = ((M - L) + inv_mu * U2).unaryExpr([threshold_S](double x) { return soft_threshold_safe(x, threshold_S); });
        // L = projection of (M - S) + (1 / mu) (U_2 - theta_) onto the positive-semidefinite cone
        work.noalias() = (M - S) + inv_mu * (U2 - theta);
        es_L.compute(work, Eigen::ComputeEigenvectors);
        if (es_L.info() != Eigen::Success) throw std::runtime_error("Eigenvalues did not converge");
        d = es_L.eigenvalues().cwiseMax(0.0);
        scaled.noalias() = es_L.eigenvectors() * d.asDiagonal();
        L.noalias() = scaled * es_L.eigenvectors().transpose();
        U2 += mu * ((M - L) - S);
        // theta_ solves mu theta_ - theta_^-1 = mu (Z - U_1) - L
        work.noalias() = mu * (Z - U1) - L;
        es_theta.compute(work, Eigen::ComputeEigenvectors);
        if (es_theta.info() != Eigen::Success) throw std::runtime_error("Eigenvalues did not converge");
        d = es_theta.eigenvalues().unaryExpr([mu](double w) { return w + std::sqrt(w * w + 4.0 * mu); });
        scaled.noalias() = (1.0 / (2.0 * mu)) * es_theta.eigenvectors() * d.asDiagonal();
        theta.noalias() = scaled * es_theta.eigenvectors().transpose();
        const double threshold_Z = pho / mu;
        Z = (theta + U1).unaryExpr([threshold_Z](double x) { return soft_threshold_safe(x, threshold_Z); });
        U1 = (U1 + theta) - Z;
        if (!theta.allFinite() || !L.allFinite() || !U2.allFinite())
            throw GlassoDiverged(iteration, "the iterates became non-finite");
        // theta_temp is still zero in the first iteration, so the relative change would divide by
        // zero there.
        if (iteration >= 2) {
            r.criterion1 = (theta - theta_temp).squaredNorm() / theta_temp.squaredNorm();
            const double residual = ((M - L) - S).squaredNorm();
            r.criterion2 = m_norm == 0.0 ? residual : residual / m_norm;
            r.measured = true;
            if (r.criterion1 < epsilon && r.criterion2 < epsilon) break;
        }
        // Raised only after the updates of this iteration; the next pass derives inv_mu and both
        // thresholds from the new value.
        mu = 1.2 * mu;
        if (!std::isfinite(mu)) throw GlassoDiverged(iteration, "the penalty overflowed");
        theta_temp = theta;
    }
    r.theta = std::move(theta);
    r.S = std::move(S);
    r.L = std::move(L);
    r.iteration = iteration;
    return r;
}

}  // namespace zentra::covariance
