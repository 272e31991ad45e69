#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "zentra/covariance/pgscps.hpp"
#include "zentra/covariance/quic.hpp"

namespace zc = zentra::covariance;

namespace {

Eigen::MatrixXd covariance(int p, unsigned seed) {
    std::srand(seed);
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(3 * p, p);
    Eigen::MatrixXd C = (B.transpose() * B) / (3 * p);
    return C;
}

}  // namespace

TEST(SparsePrecision, QuicSolveConvergesToStationaryPoint) {
    const Eigen::MatrixXd S = covariance(6, 3);
    std::vector<std::string> lines;
    const auto r = zc::quic_solve(S, nullptr, 0.05, 0.5, 0.5, 1e-12, 1e-5, 200, 100, false,
                                  [&](const zc::QuicLine &l) { lines.push_back(l.message); });
    EXPECT_LT((r.covariance * r.precision - Eigen::MatrixXd::Identity(6, 6)).cwiseAbs().maxCoeff(), 1e-9);
    // subgradient optimality: |S - W| <= lambda everywhere, equality with the sign where X != 0
    const Eigen::MatrixXd G = S - r.covariance;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            if (std::abs(r.precision(i, j)) > 1e-8)
                EXPECT_NEAR(G(i, j), -0.05 * (r.precision(i, j) > 0 ? 1.0 : -1.0), 1e-6);
            else
                EXPECT_LE(std::abs(G(i, j)), 0.05 + 1e-6);
        }
    for (std::size_t k = 1; k < r.costs.size(); ++k) EXPECT_LE(r.costs[k], r.costs[k - 1] + 1e-12);
}

TEST(SparsePrecision, QuicNewtonDirectionThresholdsToExactZeros) {
    // from a dense start, coordinates thresholded to zero leave X + D exactly zero
    const Eigen::MatrixXd S = covariance(8, 7);
    Eigen::MatrixXd W = 0.95 * S;
    W.diagonal() = S.diagonal();
    const Eigen::MatrixXd Xa = W.inverse();
    const Eigen::MatrixXd X = 0.5 * (Xa + Xa.transpose());  // exactly symmetric
    const Eigen::MatrixXd D = zc::quic_newton_direction(X, W, S, 100, 0.1, 1e-5);
    const Eigen::MatrixXd Z = X + D;
    int zeros = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(D(i, j), D(j, i));
            if (Z(i, j) == 0.0) ++zeros;
            else EXPECT_GT(std::abs(Z(i, j)), 1e-12);  // no residues
        }
    EXPECT_GT(zeros, 0);
    // the sweeps stop only where one more would change nothing: more sweeps, the same D
    EXPECT_TRUE((zc::quic_newton_direction(X, W, S, 1000, 0.1, 1e-5).array() == D.array()).all());
    // and the full step lands on those zeros
    const auto r = zc::quic_solve(S, nullptr, 0.1, 0.5, 0.5, 1e-12, 1e-5, 100, 100, false, [](const zc::QuicLine &) {});
    int exact = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            if (r.precision(i, j) == 0.0) ++exact;
            else EXPECT_GT(std::abs(r.precision(i, j)), 1e-10);
        }
    EXPECT_GT(exact, 0);
}

TEST(SparsePrecision, ProjectionTiesByFlatIndex) {
    Eigen::MatrixXd X = Eigen::MatrixXd::Ones(3, 3);
    const auto pr = zc::l0_project(X, 3);
    EXPECT_EQ(pr.support, (zc::Support{5, 6, 7}));
    EXPECT_EQ(pr.A(2, 0), 1.0);
    EXPECT_EQ(pr.A(0, 1), 0.0);
}

TEST(SparsePrecision, OrthantKeepsBudgetAndDecreases) {
    const Eigen::MatrixXd S = covariance(8, 5);
    zc::OrthantSettings st;
    int notes = 0;
    const auto r = zc::orthant_method(Eigen::MatrixXd::Identity(8, 8), S, 10, st, [&](const std::string &) { ++notes; });
    int off = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) off += (i != j && r.X(i, j) != 0.0);
    EXPECT_LE(off, 2 * 10);  // the budget, plus mirrors added by symmetrising
    EXPECT_LT(r.f, zc::pgscps_objective(S, Eigen::MatrixXd::Identity(8, 8), 0.0));
    EXPECT_EQ(notes, 0);
}

TEST(SparsePrecision, EmptyOrMismatchedMatricesAreRefused) {
    const Eigen::MatrixXd none(0, 0);
    const zc::OrthantSettings st;
    const auto quiet = [](const std::string &) {};
    EXPECT_THROW(zc::orthant_method(none, none, 5, st, quiet), std::invalid_argument);
    EXPECT_THROW(zc::homotopy(none, 5, 0.0, 5, 1e-4, 1e-4, quiet), std::invalid_argument);
    EXPECT_THROW(zc::orthant_method(Eigen::MatrixXd::Identity(3, 3), covariance(4, 1), 5, st, quiet),
                 std::invalid_argument);
}
