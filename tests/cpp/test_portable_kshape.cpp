// The grouped cross-correlation of the SBD bank (vector and portable bodies) against the
// pair-at-a-time correlator, and k-shape's shape step against the full eigen-solver.
//
// The portable body runs the steps of the pair correlator in its order of operations, so the
// two agree bit for bit; the vector body fuses products and sums and agrees within rounding
// (the largest correlation then differs in its last bits, and its shift only where two
// shifts tie within rounding, which the inputs here avoid).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "zentra/engine/ml/kshape.hpp"
#include "zentra/engine/ml/sbd_bank.hpp"
#include "zentra/simd/dispatch.hpp"

namespace simd = zentra::simd;
namespace kshape = zentra::engine::kshape;

namespace {

// Shifted noisy copies of three shapes, a constant (zero) row and a row that is an exact
// circular shift of the first.
std::vector<std::vector<double>> rows_of(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::uniform_int_distribution<std::size_t> shift(0, m - 1);
    std::vector<std::vector<double>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = shift(gen);
        std::vector<double> r(m);
        for (std::size_t t = 0; t < m; ++t) {
            const double u = static_cast<double>((t + s) % m) / static_cast<double>(m);
            r[t] = (i % 3 == 0 ? std::sin(6.283185307179586 * u) : i % 3 == 1 ? (u < 0.3 ? 1.0 : -0.5) : u * u) +
                   noise(gen);
        }
        out.push_back(r);
    }
    if (n > 2) out[2].assign(m, 0.0);
    if (n > 5) {
        for (std::size_t t = 0; t < m; ++t) out[5][t] = out[0][(t + m - 3) % m];
    }
    return out;
}

struct Correlations {
    std::vector<double> value;
    std::vector<std::uint32_t> shift;
};

Correlations grouped(const kshape::SpectrumBank &bank, const kshape::Probe &p, std::optional<bool> portable) {
    simd::set_portable_override(portable);
    Correlations c{std::vector<double>(4 * bank.groups(), -1.0), std::vector<std::uint32_t>(4 * bank.groups(), 99)};
    bank.against(p, 0, bank.groups(), c.value.data(), c.shift.data());
    simd::set_portable_override(std::nullopt);
    return c;
}

struct ShapeBank : ::testing::TestWithParam<std::size_t> {
    void TearDown() override { simd::set_portable_override(std::nullopt); }
};

}  // namespace

TEST_P(ShapeBank, PortableBodyIsThePairCorrelatorAndTheVectorBodyAgrees) {
    const std::size_t m = GetParam();
    for (std::size_t n : {1u, 6u, 11u}) {  // one partial group, tails of 2 and 3 lanes
        const auto rows = rows_of(n, m, static_cast<unsigned>(m + n));
        const kshape::SpectrumBank bank(rows);
        kshape::PairCorrelator pair(m);
        for (std::size_t i = 0; i < n; ++i) {
            const kshape::Probe p = bank.member(i);
            const Correlations port = grouped(bank, p, true);
            const kshape::Spectrum X = pair.spectrum(rows[i].data());
            for (std::size_t q = 0; q < n; ++q) {
                const auto [v, s] = pair.best(X, p.norm, pair.spectrum(rows[q].data()), bank.member(q).norm);
                EXPECT_EQ(port.value[q], v) << "m " << m << " pair " << i << "," << q;
                EXPECT_EQ(port.shift[q], s) << "m " << m << " pair " << i << "," << q;
            }
            std::vector<double> no_shift(4 * bank.groups(), -1.0);  // values alone: the same
            simd::set_portable_override(true);
            bank.against(p, 0, bank.groups(), no_shift.data(), nullptr);
            simd::set_portable_override(std::nullopt);
            EXPECT_EQ(no_shift, port.value);
            for (std::size_t q = n; q < 4 * bank.groups(); ++q) {  // lanes past the last row
                EXPECT_EQ(port.value[q], 0.0);
                EXPECT_EQ(port.shift[q], 0u);
            }
            if (!simd::cpu_has_avx2_fma()) continue;
            const Correlations vec = grouped(bank, p, false);
            for (std::size_t q = 0; q < n; ++q) {
                EXPECT_NEAR(vec.value[q], port.value[q], 1e-13) << "m " << m << " pair " << i << "," << q;
                EXPECT_EQ(vec.shift[q], port.shift[q]) << "m " << m << " pair " << i << "," << q;
            }
        }
        if (n > 5) {  // row 5 is row 0 moved 3 to the right; row 2 is zeros
            const Correlations c = grouped(bank, bank.member(0), std::nullopt);
            EXPECT_NEAR(c.value[5], 1.0, 1e-12);
            EXPECT_EQ(c.shift[5], (m - 3) % m);
            EXPECT_EQ(c.value[2], 0.0);
            EXPECT_EQ(c.shift[2], 0u);
        }
    }
}

// powers of two take the grouped bodies (2: no butterfly stage at all); 60, 45 and 1 the pair path
INSTANTIATE_TEST_SUITE_P(Lengths, ShapeBank, ::testing::Values(2, 4, 8, 64, 128, 256, 60, 45, 1));

TEST(ShapeBankRuns, BothBodiesGiveTheSameClusteringAndMatrix) {
    if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 / FMA here: only the portable bodies exist";
    const auto rows = rows_of(61, 128, 3);
    kshape::Result r[2];
    std::vector<double> d[2];
    for (int portable = 0; portable < 2; ++portable) {
        simd::set_portable_override(portable == 1);
        r[portable] = kshape::run(rows, 3, 2, true, kshape::Strategy::PlusPlus);
        d[portable] = kshape::sbd_matrix(rows);
    }
    simd::set_portable_override(std::nullopt);
    EXPECT_EQ(r[0].labels, r[1].labels);
    EXPECT_NEAR(r[0].inertia, r[1].inertia, 1e-10);
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t t = 0; t < 128; ++t) EXPECT_NEAR(r[0].centroids[j][t], r[1].centroids[j][t], 1e-9);
    ASSERT_EQ(d[0].size(), d[1].size());
    for (std::size_t i = 0; i < d[0].size(); ++i) EXPECT_NEAR(d[0][i], d[1][i], 1e-13);
}

// The shape step: the z-normalised top eigenvector of the centred scatter of the aligned rows,
// signed towards the rows, as the full eigen-solver finds it.
namespace {

std::vector<double> full_solver_shape(const std::vector<std::vector<double>> &aligned) {
    const auto m = static_cast<Eigen::Index>(aligned.front().size());
    Eigen::MatrixXd A(static_cast<Eigen::Index>(aligned.size()), m);
    for (std::size_t r = 0; r < aligned.size(); ++r)
        for (Eigen::Index c = 0; c < m; ++c) A(static_cast<Eigen::Index>(r), c) = aligned[r][static_cast<std::size_t>(c)];
    const Eigen::MatrixXd Q = Eigen::MatrixXd::Identity(m, m) - Eigen::MatrixXd::Constant(m, m, 1.0 / m);
    const Eigen::MatrixXd M = Q * A.transpose() * A * Q;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(M);
    Eigen::VectorXd v = solver.eigenvectors().col(m - 1);
    if ((A * v).sum() < 0) v = -v;
    const double mu = v.mean(), sd = std::sqrt((v.array() - mu).square().mean());
    std::vector<double> out(static_cast<std::size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) out[static_cast<std::size_t>(i)] = (v[i] - mu) / sd;
    return out;
}

}  // namespace

TEST(ShapeStep, TopEigenvectorMatchesTheFullSolver) {
    struct Case {
        std::size_t n, m;
        double noise;
    };
    // few rows (rank below m), many rows, a large noise (a small eigen-gap), odd length
    for (const Case c : {Case{3, 64, 0.1}, Case{40, 32, 0.1}, Case{25, 128, 1.5}, Case{9, 45, 0.3}}) {
        std::mt19937_64 gen(c.n * 7 + c.m);
        std::normal_distribution<double> noise(0.0, c.noise);
        std::vector<std::vector<double>> rows;
        for (std::size_t i = 0; i < c.n; ++i) {
            std::vector<double> r(c.m);
            for (std::size_t t = 0; t < c.m; ++t) r[t] = std::sin(0.2 * static_cast<double>(t + i % 4)) + noise(gen);
            rows.push_back(r);
        }
        std::vector<const std::vector<double> *> ptrs;
        for (const auto &r : rows) ptrs.push_back(&r);
        const std::vector<double> zero(c.m, 0.0);
        const std::vector<double> want = full_solver_shape(rows);
        const std::vector<double> got = kshape::extract_shape(ptrs, zero, true);
        const std::vector<double> power = kshape::extract_shape(ptrs, zero, false);
        // against a reference: the rows aligned to it first, the search started from it
        std::vector<std::vector<double>> aligned;
        for (const auto &r : rows) {
            aligned.emplace_back();
            kshape::sbd(rows[1], r, &aligned.back());
        }
        const std::vector<double> want_ref = full_solver_shape(aligned);
        const std::vector<double> got_ref = kshape::extract_shape(ptrs, rows[1], true);
        for (std::size_t t = 0; t < c.m; ++t) {
            EXPECT_NEAR(got[t], want[t], 1e-8) << "n " << c.n << " m " << c.m << " t " << t;
            EXPECT_NEAR(power[t], want[t], 1e-6) << "n " << c.n << " m " << c.m << " t " << t;
            EXPECT_NEAR(got_ref[t], want_ref[t], 1e-8) << "n " << c.n << " m " << c.m << " t " << t;
        }
    }
}

TEST(ShapeStep, ZeroRowsGiveTheFullSolversVector) {
    // every member constant: the scatter is 0, whose eigenvectors the Lanczos steps cannot
    // choose between; the shape is then the full solver's, as before
    const std::vector<double> zero(16, 0.0);
    const std::vector<const std::vector<double> *> ptrs{&zero, &zero};
    const std::vector<double> got = kshape::extract_shape(ptrs, zero, true);
    const std::vector<double> want = full_solver_shape({zero, zero});
    for (std::size_t t = 0; t < 16; ++t) EXPECT_NEAR(got[t], want[t], 1e-12);
    EXPECT_EQ(kshape::extract_shape({}, zero, true), zero);
}
