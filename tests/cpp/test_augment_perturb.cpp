/*
 * Checks seeded, in-place perturbation of chosen columns in a row-major table, and the Otsu
 * threshold taken directly from values. The table pairs a ramp with a constant column, so the size
 * of a change can be related to the column's own spread and leaks into the neighbour are visible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zentra/anomaly/otsu.hpp"
#include "zentra/augment/perturb.hpp"

namespace za = zentra::augment;

namespace {
// rows x 2, row-major: column 0 a ramp, column 1 constant 5
std::vector<double> table(std::size_t rows) {
    std::vector<double> t(rows * 2);
    for (std::size_t i = 0; i < rows; ++i) t[2 * i] = static_cast<double>(i), t[2 * i + 1] = 5.0;
    return t;
}
}  // namespace

TEST(Perturb, SeededOnlyTheGivenColumns) {
    for (auto kind : {za::Perturbation::jitter, za::Perturbation::noise, za::Perturbation::trend_outlier}) {
        auto a = table(40), b = table(40), c = table(40);
        const auto original = table(40);
        za::perturb(kind, a.data(), 40, 2, {0}, 7);
        za::perturb(kind, b.data(), 40, 2, {0}, 7);
        za::perturb(kind, c.data(), 40, 2, {0}, 8);
        EXPECT_EQ(a, b);
        EXPECT_NE(a, c);
        EXPECT_NE(a, original);
        // Column 1 was not listed and must come through bit for bit.
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(a[2 * i + 1], 5.0);
    }
}

TEST(Perturb, SizesFollowTheColumn) {
    auto t = table(100);
    const auto original = t;
    za::perturb(za::Perturbation::jitter, t.data(), 100, 2, {0}, 1);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_LE(std::abs(t[2 * i] - original[2 * i]), 0.5);  // mean step 1
    // a constant column has no spread: its drift is on the scale 1
    t = table(100);
    za::perturb(za::Perturbation::trend_outlier, t.data(), 100, 2, {1}, 3);
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < 100; ++i)
        if (t[2 * i + 1] != 5.0) moved.push_back(i);
    // Ten of the 100 rows move, and a distance of 9 between first and last shows that they form
    // one unbroken segment.
    ASSERT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved.back() - moved.front(), 9u);
    // The drift is largest at the end of the segment, where it reaches three times the scale of 1;
    // its sign depends on the draw.
    EXPECT_DOUBLE_EQ(std::abs(t[2 * moved.back() + 1] - 5.0), 3.0);
}

TEST(Perturb, MissingValuesAndBadColumns) {
    std::vector<double> t{1.0, std::numeric_limits<double>::quiet_NaN(), 3.0, 4.0};
    za::perturb(za::Perturbation::noise, t.data(), 4, 1, {0}, 2);
    EXPECT_TRUE(std::isnan(t[1]));
    EXPECT_TRUE(std::isfinite(t[0]) && std::isfinite(t[3]));
    // A one-column table has only column 0, so index 1 is rejected.
    EXPECT_THROW(za::perturb(za::Perturbation::noise, t.data(), 4, 1, {1}, 2), std::out_of_range);
    // a one-row table still gets a segment of its only row
    double one = 2.0;
    za::perturb(za::Perturbation::trend_outlier, &one, 1, 1, {0}, 2);
    EXPECT_NE(one, 2.0);
}

TEST(Otsu, SplitsTwoGroups) {
    std::vector<double> v{1, 1.1, 0.9, 1.05, 10, 10.2, 9.9};
    const double cut = zentra::anomaly::otsu_threshold(v);
    EXPECT_GT(cut, 1.1);
    EXPECT_LT(cut, 9.9);
    // Equal values cannot be split and come back as the threshold itself; an empty input gives an
    // infinite one.
    EXPECT_EQ(zentra::anomaly::otsu_threshold({2.0, 2.0}), 2.0);
    EXPECT_TRUE(std::isinf(zentra::anomaly::otsu_threshold({})));
}
