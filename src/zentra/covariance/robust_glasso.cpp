#include "zentra/covariance/robust_glasso.hpp"

#include <cmath>

namespace zentra::covariance {

namespace {

using Eigen::MatrixXd;

Eigen::SelfAdjointEigenSolver<MatrixXd> decompose(const MatrixXd &A) {
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(A, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigenvalues did not converge");
    return es;
}

MatrixXd soft_threshold_matrix(const MatrixXd &X, double v) {
    return X.unaryExpr([v](double x) { return soft_threshold_safe(x, v); });
}

}  // namespace

MatrixXd solve_theta(const MatrixXd &decomp, double mu) {
    const auto es = decompose(decomp);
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
    const MatrixXd zero = M * 0.0;
    GlassoResult r;
    MatrixXd U1 = zero, U2 = zero, Z = zero, theta = zero, theta_temp = zero, L = zero;
    MatrixXd S = M - L;
    const double m_norm = M.squaredNorm();
    double mu = 0.2;
    std::int64_t iteration = 0;
    while (true) {
        ++iteration;
        if (iteration > max_iteration) break;
        const double inv_mu = 1.0 / mu;
        S = soft_threshold_matrix((M - L) + inv_mu * U2, lambda / mu);
        const MatrixXd L_temp = (M - S) + inv_mu * (U2 - theta);
        L = project_spd(L_temp);
        U2 = U2 + mu * ((M - L) - S);
        const MatrixXd decomp = mu * (Z - U1) - L;
        theta = solve_theta(decomp, mu);
        Z = soft_threshold_matrix(theta + U1, pho / mu);
        U1 = (U1 + theta) - Z;
        if (!theta.allFinite() || !L.allFinite() || !U2.allFinite())
            throw GlassoDiverged(iteration, "the iterates became non-finite");
        if (iteration >= 2) {
            r.criterion1 = (theta - theta_temp).squaredNorm() / theta_temp.squaredNorm();
            const double residual = ((M - L) - S).squaredNorm();
            r.criterion2 = m_norm == 0.0 ? residual : residual / m_norm;
            r.measured = true;
            if (r.criterion1 < epsilon && r.criterion2 < epsilon) break;
        }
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
