/*
 * Checks block norms over a strided matrix view, and two vector helpers: one returns the largest
 * value and must let NaN through, the other divides in place. The same matrix is stored row by row
 * and column by column, so the expected norms stay equal while the strides change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/causal/sru_graph.hpp"

namespace zc = zentra::causal;

TEST(SruGraph, BlockNormsReadEveryRowOfTheirColumns) {
    // 2 rows x 6 columns, three blocks of two columns
    const std::vector<double> w = {1, 2, 0, 0, 3, 0,  //
                                   2, 0, 0, 0, 4, 0};
    double out[3];
    // The view gives rows, columns, row stride and column stride, counted in elements.
    zc::block_norms({w.data(), 2, 6, 6, 1}, 3, 2, out);
    EXPECT_DOUBLE_EQ(out[0], 3.0);  // sqrt(1 + 4 + 4)
    EXPECT_DOUBLE_EQ(out[1], 0.0);
    EXPECT_DOUBLE_EQ(out[2], 5.0);
}

TEST(SruGraph, BlockNormsFollowStrides) {
    // the same matrix stored column-major
    const std::vector<double> w = {1, 2, 2, 0, 0, 0, 0, 0, 3, 4, 0, 0};
    double out[3];
    // Column-major storage: the next row is 1 element away and the next column 2.
    zc::block_norms({w.data(), 2, 6, 1, 2}, 3, 2, out);
    EXPECT_DOUBLE_EQ(out[0], 3.0);
    EXPECT_DOUBLE_EQ(out[2], 5.0);
}

TEST(SruGraph, LargestPropagatesNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> a = {1, 3, 2}, b = {1, nan, 5};
    EXPECT_EQ(zc::largest(a.data(), a.size()), 3.0);
    // A plain greater-than scan would pass over the NaN and answer 5.
    EXPECT_TRUE(std::isnan(zc::largest(b.data(), b.size())));
    std::vector<double> c = a;
    zc::divide_all(c.data(), c.size(), 3.0);
    EXPECT_DOUBLE_EQ(c[1], 1.0);
}
