// Nearest percentile edges and the expansion of segment values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/sampling/approximation.hpp"

using namespace zentra::sampling;

TEST(SamplingKernels, NearestEdgeTiesNaNAndInfinity) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> edges{1, 3, 5, 10, 20, 30};  // two columns of three edges
    const std::vector<double> X{2, 25, 4, 19, nan, -inf, 9, inf};
    std::vector<double> out(X.size());
    // Ties go to the lower edge: 2 lies midway between 1 and 3 and gives 1. NaN takes the first
    // edge of its column, and so does +inf, which is equally far from each edge: 10, not 30.
    nearest_edges(X.data(), 4, 2, edges.data(), 3, out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 20, 3, 20, 1, 10, 5, 10}));
}

TEST(SamplingKernels, ExpansionCoversEveryRow) {
    const std::vector<double> reduced{1, 10, 2, 20, 3, 30};  // three segments, two columns
    std::vector<double> out(10 * 3, 0.0);
    // Ten rows over three segments give 10 / 3 = 3 rows each, and the last segment also takes the
    // remainder, rows 6 to 9. The output is three wide, so its third column must stay untouched.
    expand_segments(reduced.data(), 3, 2, 10, 3, out.data());
    for (std::size_t r = 0; r < 10; ++r) {
        const double want = r < 3 ? 1 : r < 6 ? 2 : 3;
        EXPECT_EQ(out[r * 3], want) << r;
        EXPECT_EQ(out[r * 3 + 1], want * 10) << r;
        EXPECT_EQ(out[r * 3 + 2], 0) << r;
    }
    std::vector<double> none(2, 0.0);
    expand_segments(reduced.data(), 3, 2, 1, 2, none.data());
    EXPECT_TRUE(std::isnan(none[0]) && std::isnan(none[1]));
}
