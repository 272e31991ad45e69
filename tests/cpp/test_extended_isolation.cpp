/*
 * Grows isolation forests on seeded Gaussian rows and checks the flat node arrays, the scores and
 * the refusal of empty input. grow_forest builds the trees, which score_rows then reads to give
 * each row a score, higher for rows that stand apart. Growing and scoring must give equal results
 * for one and four threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zentra/anomaly/extended_isolation.hpp"

namespace za = zentra::anomaly;

namespace {

std::vector<double> gaussian_rows(std::int64_t n, std::int64_t d, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g;
    std::vector<double> x(static_cast<std::size_t>(n * d));
    for (double &v : x) v = g(gen);
    return x;
}

}  // namespace

TEST(ExtendedIsolation, AveragePathLength) {
    EXPECT_EQ(za::average_path_length(1), 0.0);
    // Two rows are a case of their own: the formula below would give about 0.154, not 1.
    EXPECT_EQ(za::average_path_length(2), 1.0);
    EXPECT_NEAR(za::average_path_length(256), 2.0 * (std::log(255.0) + 0.5772156649015329) - 2.0 * 255.0 / 256.0, 1e-12);
}

TEST(ExtendedIsolation, TreesAreSoundAndTheFarRowScoresHighest) {
    const std::int64_t n = 500, d = 3;
    std::vector<double> x = gaussian_rows(n, d, 1);
    // Row 0 is moved about 13.9 from the centre, far outside the unit Gaussian cloud.
    x[0] = 8, x[1] = -8, x[2] = 8;
    const za::IsolationForest f = za::grow_forest(x.data(), n, d, 30, 64, d - 1, 9, 1);
    ASSERT_EQ(f.tree_start.size(), 30u);
    EXPECT_EQ(f.sample_size, 64);
    std::int64_t leaf_rows = 0;
    for (std::size_t k = 0; k < f.left.size(); ++k) {
        // A negative left index marks a leaf.
        if (f.left[k] < 0) {
            leaf_rows += f.size[k];
        } else {
            // A left child is stored after its parent, so following left links cannot loop.
            EXPECT_GT(f.left[k], static_cast<std::int64_t>(k));
            EXPECT_EQ(f.size[k], f.size[f.left[k]] + f.size[f.right[k]]);
        }
    }
    EXPECT_EQ(leaf_rows, 30 * 64);  // every sampled row ends in one leaf of its tree
    std::vector<double> scores(n);
    za::score_rows(f, x.data(), n, scores.data(), 1);
    for (std::int64_t i = 1; i < n; ++i) EXPECT_GT(scores[0], scores[i]);
    for (double s : scores) EXPECT_TRUE(s > 0 && s <= 1);
}

TEST(ExtendedIsolation, ThreadCountChangesNothingAndAxisSplitsAtLevelZero) {
    const std::int64_t n = 300, d = 4;
    const std::vector<double> x = gaussian_rows(n, d, 2);
    const za::IsolationForest one = za::grow_forest(x.data(), n, d, 16, 128, 0, 5, 1);
    const za::IsolationForest four = za::grow_forest(x.data(), n, d, 16, 128, 0, 5, 4);
    EXPECT_EQ(one.normal, four.normal);
    EXPECT_EQ(one.offset, four.offset);
    std::vector<double> a(n), b(n);
    za::score_rows(one, x.data(), n, a.data(), 1);
    za::score_rows(one, x.data(), n, b.data(), 4);
    EXPECT_EQ(a, b);
    for (std::size_t k = 0; k < one.left.size(); ++k) {
        if (one.left[k] < 0) continue;
        int nonzero = 0;
        // Each node owns d consecutive components of normal; at level 0 just one is nonzero, so
        // the split is along a single axis. Leaves have no split and are skipped above.
        for (std::int64_t j = 0; j < d; ++j) nonzero += one.normal[k * d + j] != 0.0;
        EXPECT_EQ(nonzero, 1);
    }
}

TEST(ExtendedIsolation, RefusesEmptyInputs) {
    const std::vector<double> x{1.0};
    EXPECT_THROW(za::grow_forest(x.data(), 0, 1, 1, 1, 0, 0, 1), std::invalid_argument);
    // Zero trees are refused just as zero rows are.
    EXPECT_THROW(za::grow_forest(x.data(), 1, 1, 0, 1, 0, 0, 1), std::invalid_argument);
}
