#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "zentra/covariance/pgscps.hpp"
#include "zentra/covariance/quic.hpp"
#include "zentra/simd/dispatch.hpp"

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

namespace {

// The coordinate descent as written out: U = D W kept by its rows, every free coordinate
// evaluated with a full dot product in every sweep.
Eigen::MatrixXd plain_direction(const Eigen::MatrixXd &X, const Eigen::MatrixXd &W, const Eigen::MatrixXd &S,
                                int sweeps, double lambda, double inner_tolerance) {
    const Eigen::Index p = S.cols();
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(p, p), U = Eigen::MatrixXd::Zero(p, p);
    for (int s = 0; s < sweeps; ++s)
        for (Eigen::Index i = 0; i < p; ++i)
            for (Eigen::Index j = i; j < p; ++j) {
                if (!(std::abs(S(i, j) - W(i, j)) > lambda - inner_tolerance || X(i, j) != 0.0)) continue;
                const double a = W(i, j) * W(i, j) + (i != j ? W(i, i) * W(j, j) : 0.0);
                const double b = S(i, j) - W(i, j) + W.col(i).dot(U.col(j));
                const double c = X(i, j) + D(i, j);
                const double mu = zc::quic_soft_threshold(c - b / a, lambda / a) - X(i, j) - D(i, j);
                D(i, j) += mu;
                U.row(i) += mu * W.row(j);
                if (i != j) {
                    D(j, i) += mu;
                    U.row(j) += mu * W.row(i);
                }
            }
    return D;
}

// A sparse symmetric positive definite precision: a chain plus a few links.
Eigen::MatrixXd chain_precision(int p, unsigned seed) {
    std::srand(seed);
    Eigen::MatrixXd P = 1.5 * Eigen::MatrixXd::Identity(p, p);
    for (int i = 0; i + 1 < p; ++i) P(i, i + 1) = P(i + 1, i) = 0.4;
    for (int k = 0; k < p / 8; ++k) {
        const int i = std::rand() % p, j = std::rand() % p;
        if (std::abs(i - j) > 1) P(i, j) = P(j, i) = 0.1;
    }
    return P;
}

struct DirectionCase {
    int p;
    double lambda;
    int sweeps;
    bool dense_start;  // X the inverse of a dense start covariance (the first iteration) or sparse
    bool symmetric_w;  // W exactly symmetric (the solver's) or not
};

std::string direction_case_name(const ::testing::TestParamInfo<DirectionCase> &info) {
    const DirectionCase &c = info.param;
    const long hundredths = std::lround(c.lambda * 100);
    return "p" + std::to_string(c.p) + "_lambda0_" + (hundredths < 10 ? "0" : "") + std::to_string(hundredths) +
           "_sweeps" + std::to_string(c.sweeps) + (c.dense_start ? "_dense" : "_sparse") +
           (c.symmetric_w ? "_symmetric" : "_general");
}

class QuicDirectionCases : public ::testing::TestWithParam<DirectionCase> {};

}  // namespace

TEST_P(QuicDirectionCases, MatchesPlainSweeps) {
    const DirectionCase c = GetParam();
    Eigen::MatrixXd X, W, S;
    if (c.dense_start) {
        S = covariance(c.p, 11u + static_cast<unsigned>(c.p));
        W = 0.95 * S;
        W.diagonal() = S.diagonal();
        X = W.inverse();
        X = (0.5 * (X + X.transpose())).eval();
    } else {
        X = chain_precision(c.p, 5u + static_cast<unsigned>(c.p));
        // a sample covariance of the model: its gradient frees a few coordinates off the support
        const Eigen::MatrixXd C = X.inverse();
        const Eigen::MatrixXd N = covariance(c.p, 3u);
        S = C + 0.05 * (N - Eigen::MatrixXd(N.diagonal().asDiagonal()));
        W = X.inverse();
    }
    W = (0.5 * (W + W.transpose())).eval();
    if (!c.symmetric_w) W(c.p - 1, 0) += 1e-12;  // the general path
    ASSERT_EQ(c.symmetric_w, (W.array() == W.transpose().array()).all());
    const Eigen::MatrixXd D = zc::quic_newton_direction(X, W, S, c.sweeps, c.lambda, 1e-5);
    const Eigen::MatrixXd R = plain_direction(X, W, S, c.sweeps, c.lambda, 1e-5);
    EXPECT_LT((D - R).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + R.cwiseAbs().maxCoeff()));
    EXPECT_TRUE((D.array() == D.transpose().array()).all());
    // the same entries thresholded to exact zeros
    EXPECT_TRUE((((X + D).array() == 0.0) == ((X + R).array() == 0.0)).all());
    // the portable and the vector bodies of the loops agree to the bit
    zentra::simd::set_portable_override(true);
    const Eigen::MatrixXd P = zc::quic_newton_direction(X, W, S, c.sweeps, c.lambda, 1e-5);
    zentra::simd::set_portable_override(std::nullopt);
    EXPECT_TRUE((P.array() == D.array()).all());
}

INSTANTIATE_TEST_SUITE_P(SparsePrecision, QuicDirectionCases,
                         ::testing::Values(DirectionCase{12, 0.1, 1, true, true},
                                           DirectionCase{12, 0.1, 100, true, true},
                                           DirectionCase{40, 0.05, 100, true, true},
                                           DirectionCase{90, 0.1, 100, true, true},
                                           DirectionCase{90, 0.02, 30, false, true},
                                           DirectionCase{130, 0.1, 100, false, true},
                                           DirectionCase{130, 0.1, 100, true, true},
                                           DirectionCase{130, 0.02, 40, true, true},
                                           DirectionCase{40, 0.1, 100, true, false},
                                           DirectionCase{90, 0.1, 20, false, false}),
                         direction_case_name);

TEST(SparsePrecision, QuicArmijoCovarianceIsTheExactlySymmetricInverse) {
    // orders below, at and past one block of columns of the inverse, and one large enough to
    // share its blocks out on the pool
    for (const int p : {5, 32, 33, 200}) {
        const Eigen::MatrixXd X = chain_precision(p, 2u);
        const Eigen::MatrixXd S = X.inverse();
        const Eigen::MatrixXd D = -0.01 * Eigen::MatrixXd::Identity(p, p);
        const double cost = zc::quic_objective(S, X, nullptr, 0.1);
        const auto r = zc::quic_armijo_step(S, X, S, D, cost, 0.1, 0.5, 0.5, [](const std::string &) {});
        EXPECT_LT((r.W * r.X - Eigen::MatrixXd::Identity(p, p)).cwiseAbs().maxCoeff(), 1e-12) << p;
        EXPECT_TRUE((r.W.array() == r.W.transpose().array()).all()) << p;
        EXPECT_LT((r.L * r.L.transpose() - r.X).cwiseAbs().maxCoeff(), 1e-12) << p;
    }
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
