/*
 * Checks the Gaussian divergence helpers and the windowed label scores against values worked out
 * by hand. The Gaussian tests pass small row-major matrices as raw pointers with their size, then
 * determinants that carry a sign and a log-magnitude beside the plain value. The score tests feed
 * predicted and true positions, with both sequence lengths, through the same set of functions at
 * ordinary and extreme window widths. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zentra/distances/gaussian.hpp"
#include "zentra/distances/window_scores.hpp"

namespace zd = zentra::distances;

TEST(Gaussian, TracesFormsAndScores) {
    std::vector<double> A{1, 2, 3, 4}, B{5, 6, 7, 8};
    EXPECT_EQ(zd::trace_of_product(A.data(), B.data(), 2), 1 * 5 + 2 * 7 + 3 * 6 + 4 * 8.0);
    std::vector<double> d{1, -1};
    // With d = (1, -1) the off-diagonal entries count negatively: 1 - 2 - 3 + 4 = 0.
    EXPECT_EQ(zd::quadratic_form(A.data(), d.data(), 2), 1 - 2 - 3 + 4.0);
    EXPECT_EQ(zd::frobenius_distance(A.data(), B.data(), 4), 8.0);
    EXPECT_TRUE(std::isnan(zd::nan_max(1.0, std::nan(""))));
    // identical models: no conditional divergence
    std::vector<double> C{2, 0.5, 0.5, 1}, P{4 / 7.0, -2 / 7.0, -2 / 7.0, 8 / 7.0};
    EXPECT_NEAR(zd::conditional_divergence(C.data(), P.data(), P.data(), 2, 1), 0.0, 1e-15);
}

TEST(Gaussian, DeterminantsOutOfRangeUseTheirLogarithms) {
    zd::Determinant a = zd::plain_determinant(2.0), b;
    // The sign tells the two zero determinants apart: 1 here marks an underflow whose logarithm is
    // still usable, 0 below marks a truly singular matrix.
    b.det = 0.0;
    b.sign = 1.0;
    b.logabs = -900.0;  // underflowed, known from the log-magnitude
    EXPECT_EQ(zd::log_det_product(a, zd::plain_determinant(3.0)), std::log(6.0));
    EXPECT_DOUBLE_EQ(zd::log_det_product(a, b), std::log(2.0) - 900.0);
    EXPECT_DOUBLE_EQ(zd::log_det_ratio(b, b), 0.0);
    zd::Determinant singular;
    singular.det = 0.0;
    singular.sign = 0.0;
    singular.logabs = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(zd::log_det_ratio(a, singular), std::numeric_limits<double>::infinity());
    EXPECT_EQ(zd::log_det_ratio(singular, a), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(zd::log_det_product(a, zd::plain_determinant(-1.0))));
    EXPECT_EQ(zd::det_ratio(singular, a), 0.0);
}

TEST(WindowScores, WorkedExample) {
    // Predicted positions come first, then the true ones. At width 2 the predictions 1, 4 and 5
    // all have a truth nearby, but truth 9 is 4 away from the nearest prediction, so it is missed
    // and its weight is NaN. The weight 0.4621 equals tanh(1/2).
    zd::LabelPositions p{{1, 4, 5}, {2, 5, 9}, 10, 10};
    EXPECT_DOUBLE_EQ(zd::window_accuracy(p, 2), 0.6);
    EXPECT_DOUBLE_EQ(zd::window_precision(p, 2), 1.0);
    EXPECT_DOUBLE_EQ(zd::window_recall(p, 2), 2.0 / 3);
    EXPECT_EQ(zd::missed_failures(p, 2), (std::vector<std::int64_t>{9}));
    auto w = zd::change_point_weights(p, 2);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_DOUBLE_EQ(w[0], 0.4621171572600098);
    EXPECT_DOUBLE_EQ(w[1], 0.4621171572600098);
    EXPECT_TRUE(std::isnan(w[2]));
    EXPECT_EQ(zd::timing_weight(-800.0), -1.0);
}

// Windows beyond the sequences score as the widest in-range window; every negative one as -1.
TEST(WindowScores, WindowsAtTheIntegerLimits) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Scores {
        std::vector<double> reals;  // accuracy, precision, recall, then the weights
        std::vector<std::int64_t> missed;
    };
    auto scores = [](const zd::LabelPositions &p, std::int64_t w) {
        Scores s{{zd::window_accuracy(p, w), zd::window_precision(p, w), zd::window_recall(p, w)},
                 zd::missed_failures(p, w)};
        for (double x : zd::change_point_weights(p, w)) s.reals.push_back(x);
        return s;
    };
    // NaN counts as equal to NaN here, since undefined scores are a valid outcome that both widths
    // must share.
    auto same = [](const Scores &a, const Scores &b) {
        return a.missed == b.missed &&
               std::equal(a.reals.begin(), a.reals.end(), b.reals.begin(), b.reals.end(), [](double x, double y) {
                   return x == y || (std::isnan(x) && std::isnan(y));
               });
    };
    const std::vector<zd::LabelPositions> cases{
        {{2, 5, 9}, {1, 5, 8}, 10, 10},
        {{0, 3}, {1, 4, 6}, 4, 7},  // truth longer than predicted
        {{}, {0, 2}, 3, 3},
    };
    for (const auto &p : cases) {
        // Two positions are at most n - 1 apart, so a wider window can add no match. The widths
        // near the integer limits would overflow if simply added to a position.
        const std::int64_t n = std::max(p.np, p.ng);
        const auto wide = scores(p, n - 1), empty = scores(p, -1);
        for (std::int64_t w : {kMax, kMax - 1, kMax / 2 + 1, n, n + 1}) EXPECT_TRUE(same(scores(p, w), wide)) << w;
        for (std::int64_t w : {kMin, kMin + 1, kMin / 2, -n, -(n + 1)}) EXPECT_TRUE(same(scores(p, w), empty)) << w;
    }
    zd::LabelPositions brief{{2, 5, 9}, {1, 5, 8}, 10, 10};
    EXPECT_DOUBLE_EQ(zd::window_accuracy(brief, kMax), 0.7);
    EXPECT_DOUBLE_EQ(zd::window_recall(brief, kMax), 2.0 / 3);
    EXPECT_TRUE(zd::missed_failures(brief, kMax).empty());
    EXPECT_TRUE(std::isnan(zd::window_accuracy(brief, kMin)));
    EXPECT_EQ(zd::missed_failures(brief, kMin), (std::vector<std::int64_t>{1, 5, 8}));
}
