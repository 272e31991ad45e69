/*
 * Checks the partition forest on small inputs whose answers can be worked out by hand, from bin
 * counts and column weights up to trees and routed outputs. The early tests cover pieces the later
 * ones rest on: weights steer which column a tree splits on, and leaf statistics describe the rows
 * that a similarity is measured against. Injected draws replace chance, so split values are exact
 * and can be compared with equality. The last test takes tree-by-tree routing as the reference for
 * routing the whole forest over the same table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/anomaly/partition_forest.hpp"

namespace zf = zentra::anomaly::forest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both lambdas capture by value, so the draws stay valid after this function returns. A column_r
// of 0.0 picks the first column, and value_r is the fraction of the range at which a split lands:
// 0.5 over 0 to 9 gives 4.5.
zf::Draws fixed_draws(double column_r, double value_r) {
    zf::Draws d;
    d.uniform01 = [column_r] { return column_r; };
    d.uniform = [value_r](double lo, double hi) { return lo + (hi - lo) * value_r; };
    return d;
}
}  // namespace

TEST(PartitionForest, HistogramCountsFollowTheEqualWidthRule) {
    const std::vector<double> x{0, 1, 2, 3, 4, 5, 6, 7};
    // Inner edges near 2.33 and 4.67 give the bins {0, 1, 2}, {3, 4} and {5, 6, 7}.
    EXPECT_EQ(zf::histogram_counts({x.data(), x.size(), 1}, 3), (std::vector<double>{3, 2, 3}));
    const std::vector<double> c{5, 5, 5};
    // In the widened range the value 5 lies exactly on the inner edge, and it counts in the upper
    // bin.
    EXPECT_EQ(zf::histogram_counts({c.data(), c.size(), 1}, 2), (std::vector<double>{0, 3}));  // 4.5 .. 5.5
    EXPECT_EQ(zf::histogram_counts({nullptr, 0, 1}, 2), (std::vector<double>{0, 0}));
    const std::vector<double> bad{1, kNaN};
    EXPECT_THROW(zf::histogram_counts({bad.data(), bad.size(), 1}, 2), zf::NonFiniteRange);
}

TEST(PartitionForest, EntropyAndWeights) {
    const std::vector<double> a{3, 1}, b{2, 2}, z{0, 0}, neg{2, -1};
    bool degenerate = false;
    // In bits: 0.75 * 0.415 + 0.25 * 2 = 0.811.
    EXPECT_NEAR(zf::empirical_entropy(a.data(), 2), 0.81128, 1e-5);
    EXPECT_DOUBLE_EQ(zf::empirical_entropy(b.data(), 2), 1.0);
    // All-zero counts have no total to divide by; the flag tells this 0 apart from the true zero
    // entropy of a single filled bin.
    EXPECT_EQ(zf::empirical_entropy(z.data(), 2, &degenerate), 0.0);
    EXPECT_TRUE(degenerate);
    zf::empirical_entropy(neg.data(), 2, &degenerate);
    EXPECT_TRUE(degenerate);
    const std::vector<double> spread{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_DOUBLE_EQ(zf::feature_weight({spread.data(), 8, 1}, 2), 0.02);
    EXPECT_DOUBLE_EQ(zf::feature_weight({spread.data(), 8, 1}, 1), 0.02);
    // 8 rows: a constant column and 0..7 -> 0.98038, 0.01961, summing to just under 1
    std::vector<double> X;
    for (int i = 0; i < 8; ++i) X.insert(X.end(), {1.0, static_cast<double>(i)});
    const std::vector<double> w = zf::normalized_weights(X.data(), 2, nullptr, 8);
    // The expected values fit raw weights 1 and 0.02 over a denominator of 1.02001, which is why
    // the sum is 1.02 / 1.02001.
    EXPECT_NEAR(w[0], 0.98038, 1e-5);
    EXPECT_NEAR(w[1], 0.01961, 1e-5);
    EXPECT_NEAR(w[0] + w[1], 0.9999902, 1e-7);
}

TEST(PartitionForest, SimilarityOfRowsToALeaf) {
    const double M[2] = {0, 0}, S[2] = {1, 1};
    const double r0[2] = {0, 0}, r1[2] = {1, 1}, r2[2] = {2, 0};
    EXPECT_DOUBLE_EQ(zf::similarity(r0, M, S, 2, 1.0), 1.0);
    // r1 and r2 have the same total absolute deviation, 2, yet r2 scores lower: one large
    // deviation costs more than two small ones.
    EXPECT_DOUBLE_EQ(zf::similarity(r1, M, S, 2, 1.0), 0.5);
    EXPECT_DOUBLE_EQ(zf::similarity(r2, M, S, 2, 1.0), 0.25);
}

TEST(PartitionForest, LeafStatisticsUsePopulationSpreadAboveTenRows) {
    std::vector<double> X;
    std::vector<std::size_t> rows;
    for (int i = 0; i < 11; ++i) {
        X.insert(X.end(), {static_cast<double>(i), 3.0});
        rows.push_back(static_cast<std::size_t>(i));
    }
    double M[2], S[2];
    zf::leaf_statistics(X.data(), 2, rows.data(), 11, M, S);
    EXPECT_DOUBLE_EQ(M[0], 5.0);
    // The squared deviations of 0 to 10 from 5 sum to 110; dividing by 11 gives 10, where the
    // sample divisor 10 would give 11.
    EXPECT_DOUBLE_EQ(S[0], std::sqrt(10.0));
    // The constant column has zero spread, reported as 0.01 instead of 0.
    EXPECT_DOUBLE_EQ(S[1], 0.01);
    // One row fewer crosses the threshold: at ten rows the spread is 1 in both columns, whatever
    // the data.
    zf::leaf_statistics(X.data(), 2, rows.data(), 10, M, S);
    EXPECT_EQ(S[0], 1.0);
    EXPECT_EQ(S[1], 1.0);
}

TEST(PartitionForest, ConstantSplitColumnSendsEveryRowLeft) {
    // column 0 constant (weight ~1, always drawn with r = 0), 20 rows
    std::vector<double> X;
    std::vector<std::size_t> rows;
    for (int i = 0; i < 20; ++i) {
        X.insert(X.end(), {4.0, static_cast<double>(i)});
        rows.push_back(static_cast<std::size_t>(i));
    }
    const std::vector<double> w{0.98, 0.02};
    // Column 0 spans 4 to 4, so the split value is 4.0 for whatever fraction is drawn. Rows equal
    // to it go left, which leaves the right child empty.
    const zf::Tree t = zf::build_tree(X.data(), 2, rows.data(), 20, w, 1, 20, 0, fixed_draws(0.0, 0.5));
    ASSERT_EQ(t.nodes.size(), 3u);
    EXPECT_EQ(t.nodes[0].n_nodes, 3);
    EXPECT_EQ(t.nodes[0].split_value, 4.0);
    const zf::Node &left = t.nodes[static_cast<std::size_t>(t.nodes[0].left)];
    const zf::Node &right = t.nodes[static_cast<std::size_t>(t.nodes[0].right)];
    EXPECT_EQ(left.size, 20);
    EXPECT_EQ(right.size, 0);
    EXPECT_EQ(right.freq, 0.0);
    EXPECT_EQ(left.depth, 2);  // max_depth + 1
    // the empty leaf takes the parent's rows for its statistics
    EXPECT_DOUBLE_EQ(t.M[static_cast<std::size_t>(right.stat) * 2 + 1], 9.5);
}

TEST(PartitionForest, DepthLimitAndChildRules) {
    std::vector<double> X;
    std::vector<std::size_t> rows;
    for (int i = 0; i < 64; ++i) {
        X.insert(X.end(), {static_cast<double>(i), static_cast<double>(i % 7)});
        rows.push_back(static_cast<std::size_t>(i));
    }
    const std::vector<double> w{0.5, 0.4};
    const zf::Tree t = zf::build_tree(X.data(), 2, rows.data(), 64, w, 2, 64, 0, fixed_draws(0.1, 0.5));
    // 1 + 2 + 4 nodes, with all four leaves one level past the limit.
    EXPECT_EQ(t.nodes[0].n_nodes, 7);  // fully grown to max_depth 2
    for (const zf::Node &n : t.nodes) {
        if (n.leaf) EXPECT_EQ(n.depth, 3);
    }
    EXPECT_EQ(t.weights.size(), 2u);  // recomputed at the root (64 rows); its 32-row children keep it
}

TEST(PartitionForest, RoutingWritesLeafRatiosAndSkipsNaN) {
    std::vector<double> X;
    std::vector<std::size_t> rows;
    for (int i = 0; i < 10; ++i) {
        X.insert(X.end(), {static_cast<double>(i)});
        rows.push_back(static_cast<std::size_t>(i));
    }
    const std::vector<double> w{0.99};
    const zf::Tree t = zf::build_tree(X.data(), 1, rows.data(), 10, w, 1, 10, 0, fixed_draws(0.0, 0.5));
    ASSERT_EQ(t.nodes[0].split_value, 4.5);
    const std::vector<double> Y{1.0, 4.5, 9.0, kNaN};
    std::vector<double> LD(4, 0.0), LF(4, 0.0), LDF(4, 0.0);
    zf::route_tree(t, 0, {Y.data(), 4, 1, 1, 1}, nullptr, 10.0, 4.0, 0.0, LD.data(), LF.data(), LDF.data(), 1, 0);
    // left leaf: 5 training rows, 2 scored rows: f = (6 / 10) / (3 / 4)
    EXPECT_DOUBLE_EQ(LF[0], -((6.0 / 10.0) / (3.0 / 4.0)));
    EXPECT_DOUBLE_EQ(LF[1], LF[0]);  // equal to the split value: left
    // The right leaf also has 5 training rows but only one scored row. Both counts are raised by
    // one, and the total of 4 still includes the NaN row.
    EXPECT_DOUBLE_EQ(LF[2], -((6.0 / 10.0) / (2.0 / 4.0)));
    EXPECT_EQ(LF[3], 0.0);  // NaN reaches no leaf
    EXPECT_EQ(LD[0], 0.0);
    EXPECT_EQ(LDF[0], LF[0]);
}

TEST(PartitionForest, ForestRoutingEqualsTreeByTreeRouting) {
    // Several trees over random draws; scored rows with NaN in some columns, infinities, values
    // equal to split values and a row count that is no multiple of the walk's row groups.
    std::uint64_t state = 12345;
    // The unsigned product wraps modulo 2^64 by definition. The shift keeps 53 bits and the
    // divisor is 2^53, so results lie in [0, 1) and convert to double exactly.
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    zf::Draws d;
    // This copies the lambda, but the copy still refers to the same state, so column and value
    // draws advance one shared stream.
    d.uniform01 = next;
    d.uniform = [&next](double lo, double hi) { return lo + (hi - lo) * next(); };
    const std::size_t p = 3, n = 200;
    std::vector<double> X;
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) X.push_back(next() * 10.0);
        rows.push_back(i);
    }
    const std::vector<double> w{0.3, 0.3, 0.3};
    std::vector<zf::Tree> trees;
    for (int t = 0; t < 5; ++t) trees.push_back(zf::build_tree(X.data(), p, rows.data(), n, w, 6, n, 0, d));
    std::vector<double> Y;
    const std::size_t N = 1003;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            // Values run from -1 to 11, past the training range of 0 to 10 on both sides. The
            // later assignments win: an infinity replaces a NaN, and a split value replaces
            // either.
            double v = next() * 12.0 - 1.0;
            if (i % 97 == j) v = kNaN;
            if (i % 89 == 5) v = std::numeric_limits<double>::infinity();
            if (i % 83 == 3 && j == static_cast<std::size_t>(trees[0].nodes[0].split_att)) v = trees[0].nodes[0].split_value;
            Y.push_back(v);
        }
    const zf::Table table{Y.data(), N, p, static_cast<std::ptrdiff_t>(p), 1};
    for (double alpha : {0.0, 1.0}) {
        const std::size_t T = trees.size();
        std::vector<double> LD(N * T, 0.0), LF(N * T, 0.0), LDF(N * T, 0.0);
        std::vector<double> eLD(N * T, 0.0), eLF(N * T, 0.0), eLDF(N * T, 0.0);
        zf::route_forest(trees, table, static_cast<double>(n), static_cast<double>(N), alpha, LD.data(), LF.data(),
                         LDF.data());
        // Outputs are laid out row by row with one column per tree; the stride T and offset t make
        // each call fill its own column, k = row * T + t.
        for (std::size_t t = 0; t < T; ++t)
            zf::route_tree(trees[t], 0, table, nullptr, static_cast<double>(n), static_cast<double>(N), alpha,
                           eLD.data(), eLF.data(), eLDF.data(), T, t);
        std::size_t unrouted = 0;
        for (std::size_t k = 0; k < N * T; ++k) {
            // a NaN outside the split columns reaches a leaf with a NaN similarity
            auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
            EXPECT_EQ(LF[k], eLF[k]) << k;
            EXPECT_TRUE(same(LD[k], eLD[k])) << k;
            EXPECT_TRUE(same(LDF[k], eLDF[k])) << k;
            // A reached leaf writes a strictly negative LF, so an untouched 0.0 marks a row that
            // stopped at a NaN split column.
            unrouted += LF[k] == 0.0;
        }
        EXPECT_GT(unrouted, 0u);  // some NaN rows reached no leaf
    }
}
