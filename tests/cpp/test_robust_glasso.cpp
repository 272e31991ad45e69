/*
 * Checks the sparse covariance solver from its smallest pieces up: the scalar shrinkage, then the
 * two eigenvalue-based matrix steps, then whole runs. Inputs are seeded random symmetric matrices,
 * and the matrix steps are judged by the equation or property they must satisfy, not by stored
 * results. The runs pin how the iteration counter, the limit and the threshold interact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "zentra/covariance/robust_glasso.hpp"

namespace zc = zentra::covariance;

namespace {

Eigen::MatrixXd symmetric(int p, unsigned seed) {
    // Eigen's Random draws from std::rand, so seeding here makes the matrix repeatable.
    std::srand(seed);
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(p, p);
    return B * B.transpose() / p;
}

}  // namespace

TEST(RobustGlasso, SoftThresholdForms) {
    EXPECT_EQ(zc::soft_threshold_ieee(-3.0, 1.0), -2.0);
    EXPECT_EQ(zc::soft_threshold_ieee(0.5, 1.0), 0.0);
    EXPECT_EQ(zc::soft_threshold_ieee(0.0, 1.0), 0.0);  // 1 - 1/0 is -inf, clipped to 0
    EXPECT_TRUE(std::isnan(zc::soft_threshold_ieee(0.0, 0.0)));
    EXPECT_EQ(zc::soft_threshold_safe(0.0, 0.0), 0.0);
    EXPECT_EQ(zc::soft_threshold_safe(2.5, 0.0), 2.5);
}

TEST(RobustGlasso, EigenStepsSolveTheirEquations) {
    // B * B^T / p has no negative eigenvalues; taking 0.3 off the diagonal lowers each by 0.3, so
    // the projection can meet negative ones.
    const Eigen::MatrixXd A = symmetric(6, 1) - Eigen::MatrixXd::Identity(6, 6) * 0.3;
    const Eigen::MatrixXd P = zc::project_spd(A);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(P);
    EXPECT_GT(es.eigenvalues().minCoeff(), -1e-12);
    const Eigen::MatrixXd R = zc::solve_theta(A, 0.7);
    EXPECT_LT((0.7 * R - R.inverse() - A).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(RobustGlasso, CounterRules) {
    const Eigen::MatrixXd M = symmetric(5, 2);
    const auto converged = zc::robust_glasso_s_first(M, 0.1, 0.3, 1000, 1e-7);
    EXPECT_GE(converged.iteration, 2);
    EXPECT_LE(converged.iteration, 1000);
    EXPECT_TRUE(converged.measured);
    EXPECT_LT(converged.criterion1, 1e-7);
    // A limit that runs out leaves the counter one past it: 3 gives 4.
    const auto limited = zc::robust_glasso_s_first(M, 0.1, 0.3, 3, 0.0);
    EXPECT_EQ(limited.iteration, 4);
    const auto one = zc::robust_glasso_s_first(M, 0.1, 0.3, 1, 1e-7);
    EXPECT_EQ(one.iteration, 2);
    EXPECT_FALSE(one.measured);
    EXPECT_EQ(zc::robust_glasso_s_first(M, 0.1, 0.3, 1000, 1e300).iteration, 2);
    EXPECT_THROW(zc::robust_glasso_s_first(M, 0.1, 0.3, 5000, 0.0), zc::GlassoDiverged);
}

TEST(RobustGlasso, EmptyOrNonSquareMatricesAreRefused) {
    EXPECT_THROW(zc::robust_glasso_s_first(Eigen::MatrixXd(0, 0), 0.1, 0.3, 10, 1e-7), std::invalid_argument);
    EXPECT_THROW(zc::robust_glasso_s_first(Eigen::MatrixXd::Zero(2, 3), 0.1, 0.3, 10, 1e-7), std::invalid_argument);
}
