// Interval scores of the pointwise bounded detector: the raw score's special cases, the
// training cap just above the largest uncapped score, the replay's running maximum, row
// means and the vote with its tie rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zentra/anomaly/bounded_scores.hpp"

namespace za = zentra::anomaly;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
constexpr double kZ = 1.959963984540054;
}  // namespace

TEST(BoundedScores, RawScoreCases) {
    EXPECT_DOUBLE_EQ(za::interval_raw_score(8.0, 12.0, 11.0, kZ), 1.0 / (2.0 / kZ));
    EXPECT_DOUBLE_EQ(za::interval_raw_score(12.0, 8.0, 9.0, kZ), 1.0 / (2.0 / kZ));  // either order
    EXPECT_EQ(za::interval_raw_score(-kInf, kInf, 5.0, kZ), 0.0);
    EXPECT_EQ(za::interval_raw_score(1.0, kInf, 5.0, kZ), 0.0);
    EXPECT_EQ(za::interval_raw_score(3.0, 3.0, 3.0, kZ), 0.0);
    EXPECT_EQ(za::interval_raw_score(3.0, 3.0, 4.0, kZ), za::kMaxIntervalScore);
    EXPECT_EQ(za::interval_raw_score(kNaN, kNaN, 4.0, kZ), 0.0);  // NaN sigma
    EXPECT_TRUE(std::isnan(za::interval_raw_score(8.0, 12.0, kNaN, kZ)));
}

TEST(BoundedScores, TrainingCapsJustAboveTheLargestScore) {
    const std::vector<double> lo{8, 3, 8, 3}, hi{12, 3, 12, 3}, v{11, 4, 10, 5};
    std::vector<double> out(4);
    za::training_scores(lo.data(), hi.data(), v.data(), 4, kZ, 1e-7, out.data());
    const double top = 1.0 / (2.0 / kZ);
    EXPECT_DOUBLE_EQ(out[0], top);
    EXPECT_EQ(out[1], top + 1e-7);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[3], top + 1e-7);
    // every row capped: all take -1e10 + noise
    za::training_scores(lo.data() + 1, hi.data() + 1, v.data() + 1, 1, kZ, 1e-7, out.data());
    EXPECT_EQ(out[0], -10000000000.0 + 1e-7);
}

TEST(BoundedScores, ReplayRunningMaximumSkipsMissingRows) {
    const std::vector<double> lo{8, 3, 8, 8, 3}, hi{12, 3, 12, 12, 3}, v{14, 4, 11, 20, 9};
    const std::vector<std::uint8_t> have{1, 1, 0, 1, 1};
    std::vector<double> out(5);
    za::replay_scores(lo.data(), hi.data(), v.data(), have.data(), 5, kZ, 1.5, out.data());
    const double s0 = 4.0 / (2.0 / kZ), s3 = 10.0 / (2.0 / kZ);
    EXPECT_DOUBLE_EQ(out[0], s0);
    EXPECT_EQ(out[1], out[0]);  // the cap takes the running maximum
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_DOUBLE_EQ(out[3], s3);
    EXPECT_EQ(out[4], out[3]);
    za::replay_scores(lo.data() + 1, hi.data() + 1, v.data() + 1, have.data(), 1, kZ, 1.5, out.data());
    EXPECT_EQ(out[0], 1.5);  // a capped first row takes the training maximum
}

TEST(BoundedScores, RowMeansAndVotes) {
    const std::vector<double> a{1, 2, kNaN}, b{3, 5, 1};
    const double *cols[] = {a.data(), b.data()};
    std::vector<double> out(3);
    za::row_means(cols, 2, 3, out.data());
    EXPECT_EQ(out[0], 2.0);
    EXPECT_EQ(out[1], 3.5);
    EXPECT_TRUE(std::isnan(out[2]));
    const std::int8_t tie[] = {1, -1}, three[] = {-1, 1, 1}, unknown[] = {1, 0, 1, 0}, late[] = {1, 0, 0, 1}, bad[] = {1, 5};
    EXPECT_EQ(za::vote(tie, 2, 0), -1);
    EXPECT_EQ(za::vote(three, 3, 0), 1);
    EXPECT_EQ(za::vote(unknown, 4, 0), 1);  // of 1 and 0 tied, the first to reach the count
    EXPECT_EQ(za::vote(late, 4, 0), 0);
    EXPECT_EQ(za::vote(nullptr, 0, 0), 0);
    EXPECT_EQ(za::vote(bad, 2, 0), 2);
}
