/*
 * Checks the kernels that cut sliding windows out of a strided table and write them to a flat
 * output, as plain copies or after standardising, differencing, dividing or aggregating. A test
 * describes its data as a Table, selects columns into a RowBlock or Columns view, and passes that
 * view to a kernel with a Dest for the output. Window starts count from the first row of the
 * selected range, not of the table. The last tests cover the finiteness scan and the parallel
 * loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"
#include "zentra/window/kernels.hpp"

using namespace zentra::window;

namespace {

// A rows x cols table of doubles, C order unless `fortran`.
struct DoubleTable {
    std::vector<double> v;
    Table t;
    DoubleTable(Index rows, Index cols, bool fortran = false) : v(static_cast<size_t>(rows * cols)) {
        // The value spells out its own position: row 3, column 2 holds 32. A wrong row or column
        // therefore shows in the number itself.
        for (Index r = 0; r < rows; ++r)
            for (Index c = 0; c < cols; ++c) v[fortran ? c * rows + r : r * cols + c] = 10.0 * r + c;
        // The table borrows the vector's storage, so it is valid only while v lives, and a copy of
        // this struct would still point at the original's data.
        t.data = reinterpret_cast<const std::byte *>(v.data());
        t.rows = rows;
        t.cols = cols;
        t.itemsize = sizeof(double);
        // Strides are in bytes. In Fortran order the next row is one double away and the next
        // column a full column of doubles.
        t.row_stride = fortran ? 8 : 8 * cols;
        t.col_stride = fortran ? 8 * rows : 8;
    }
};

// The second field is the distance in bytes between output rows, each of width doubles.
Dest dest(std::vector<double> &out, Index width) {
    return {reinterpret_cast<std::byte *>(out.data()), width * static_cast<Index>(sizeof(double))};
}

}  // namespace

// The parameters are the layout, the chosen columns and the thread count. One column list is out
// of order and names column 3 twice, which must copy it twice.
class TimeMajor : public ::testing::TestWithParam<std::tuple<bool, std::vector<Index>, unsigned>> {};

// Window w of length 3 over the chosen columns, rows laid out one after the other,
// for every table layout, column choice and thread count.
TEST_P(TimeMajor, CopiesWindowsRowByRow) {
    auto [fortran, cols, threads] = GetParam();
    DoubleTable tab(9, 4, fortran);
    // The block covers table rows 1 to 7, exactly what five windows of three rows need.
    RowBlock b = row_block(tab.t, cols, 1, 8, threads);
    const Index len = 3, count = 5, width = len * static_cast<Index>(cols.size());
    // The filler -1 is not a table value, so a cell that was never written fails the comparison.
    std::vector<double> out(static_cast<size_t>(count * width * 2), -1);
    // Each window is written twice in a row, so copy k of window w is output row w * 2 + k.
    time_major(b, 0, count, len, dest(out, width), 2, threads);
    for (Index w = 0; w < count; ++w)
        for (Index k = 0; k < 2; ++k)
            for (Index r = 0; r < len; ++r)
                for (size_t j = 0; j < cols.size(); ++j)
                    EXPECT_EQ(out[static_cast<size_t>((w * 2 + k) * width + r * static_cast<Index>(cols.size()) + static_cast<Index>(j))],
                              10.0 * (1 + w + r) + static_cast<double>(cols[j]));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TimeMajor,
                         ::testing::Values(std::make_tuple(false, std::vector<Index>{0, 1, 2, 3}, 1u),
                                           std::make_tuple(false, std::vector<Index>{1, 2}, 3u),
                                           std::make_tuple(false, std::vector<Index>{3, 0, 3}, 2u),
                                           std::make_tuple(true, std::vector<Index>{0, 1, 2, 3}, 4u),
                                           std::make_tuple(true, std::vector<Index>{2}, 1u)));

// Windows of consecutive rows into consecutive output rows, once each (the one-row windows of
// horizon-1 targets as one block copy, longer ones by either body), for both table layouts.
TEST(TimeMajor, DenseWindowsOnceEach) {
    // Both the portable body and the one chosen for the machine must give the same output.
    for (bool portable : {false, true})
        for (bool fortran : {false, true})
            for (Index len : {1, 3, 5, 11})
                for (unsigned threads : {1u, 3u}) {
                    zentra::simd::set_portable_override(portable);
                    DoubleTable tab(2000, 4, fortran);
                    std::vector<Index> cols{1, 2, 3};
                    // The block starts at table row 5 and the windows at block row 7, so window w
                    // begins at table row 12 + w.
                    RowBlock b = row_block(tab.t, cols, 5, 1990, threads);
                    const Index count = 1900, width = 3 * len;
                    std::vector<double> out(static_cast<size_t>(count * width), -1);
                    time_major(b, 7, count, len, dest(out, width), 1, threads);
                    for (Index w = 0; w < count; ++w)
                        for (Index r = 0; r < len; ++r)
                            for (Index j = 0; j < 3; ++j)
                                ASSERT_EQ(out[static_cast<size_t>(w * width + r * 3 + j)],
                                          10.0 * (12 + w + r) + static_cast<double>(cols[static_cast<size_t>(j)]))
                                    << portable << fortran << len << threads << " " << w;
                }
    // Gives the choice back to the dispatcher; the forced setting would otherwise carry over into
    // later tests.
    zentra::simd::set_portable_override(std::nullopt);
}

TEST(ColumnRows, OneRowPerWindowAndColumn) {
    for (bool fortran : {false, true}) {
        DoubleTable tab(6, 3, fortran);
        std::vector<Index> cols{2, 0};
        Columns<std::byte> c = byte_columns(tab.t, cols, 0, 6, 2);
        std::vector<double> out(4 * 2 * 3);
        // A window gives one output row per column, in the order chosen: for window 0 first column
        // 2, then column 0.
        column_rows(c, 0, 4, 3, dest(out, 3), 2);
        for (Index w = 0; w < 4; ++w)
            for (Index j = 0; j < 2; ++j)
                for (Index k = 0; k < 3; ++k)
                    EXPECT_EQ(out[static_cast<size_t>((w * 2 + j) * 3 + k)], 10.0 * (w + k) + static_cast<double>(cols[j]));
    }
}

TEST(Picks, ConvertsAndRepeats) {
    std::vector<std::int32_t> v{1, 2, 3, 4, 5, 6, 7, 8};  // 4 rows x 2 columns
    // After the data pointer come rows, columns, row stride, column stride and item size, the last
    // three in bytes.
    Table t{reinterpret_cast<const std::byte *>(v.data()), 4, 2, 8, 4, 4};
    std::vector<Index> cols{0, 1};
    Columns<double> c = double_columns(t, Kind::i32, cols, 0, 4);
    // A pick is a row offset within the window and a column. For window 1, {2, 1} reads row 3,
    // column 1, which is 8, and {0, 0} reads row 1, column 0, which is 3.
    std::vector<Pick> ps{{2, 1}, {0, 0}};
    // Two windows, two copies of each, two picks per row.
    std::vector<double> out(2 * 2 * 2);
    picks(c, ps, 0, 2, dest(out, 2), 2, 1);
    EXPECT_EQ(out, (std::vector<double>{6, 1, 6, 1, 8, 3, 8, 3}));
}

TEST(Normalized, StandardisesRowsAndTargetsWithRowStatistics) {
    std::vector<double> v{1, 3, 5, 5, 5, 7};
    Table t{reinterpret_cast<const std::byte *>(v.data()), 6, 1, 8, 8, 8};
    std::vector<Index> cols{0};
    Columns<double> c = double_columns(t, Kind::f64, cols, 0, 6);
    std::vector<double> rows(4 * 2), targ(4), mean(4), sd(4);
    // Windows of two rows with the target in the row after. Window 0 holds 1 and 3, so its mean is
    // 2 and its spread 1, and the target 5 becomes 3.
    normalized(c, 0, 2, c, 2, 1, 4, dest(rows, 2), dest(targ, 1), mean.data(), sd.data(), 2);
    EXPECT_EQ(mean, (std::vector<double>{2, 4, 5, 5}));
    // The spread divides by the count, not by the count less one: 1 and 3 give exactly 1.
    // Replacing a zero spread with 1 keeps the division defined for the windows 5, 5.
    EXPECT_EQ(sd, (std::vector<double>{1, 1, 1, 1}));  // the zero spreads became 1
    EXPECT_EQ(rows, (std::vector<double>{-1, 1, -1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(targ, (std::vector<double>{3, 1, 0, 2}));
}

TEST(Difference, KeepsIntegerArithmetic) {
    std::vector<std::int64_t> v{5, 7, 4, 6, 9};
    Table t{reinterpret_cast<const std::byte *>(v.data()), 5, 1, 8, 8, 8};
    std::vector<Index> cols{0};
    Columns<std::int64_t> c = int_columns(t, Kind::i64, cols, 0, 5);
    std::vector<std::int32_t> rows(2), targ(2);
    // Three input rows give two differences, read as 64-bit integers and written as 32-bit ones,
    // hence a row step of 8 bytes.
    difference(c, 0, 3, c, 3, 2, 1, Kind::i32, Dest{reinterpret_cast<std::byte *>(rows.data()), 8},
               Dest{reinterpret_cast<std::byte *>(targ.data()), 8}, 1);
    EXPECT_EQ(rows, (std::vector<std::int32_t>{2, -3}));
    // Both targets are measured from the last value of the window, 4: 6 - 4 = 2 and 9 - 4 = 5.
    // Successive differences would give 2 and 3.
    EXPECT_EQ(targ, (std::vector<std::int32_t>{2, 5}));
}

TEST(DifferenceNormalized, UsesTheDifferenceRowStatistics) {
    std::vector<double> v{1, 2, 4, 7};
    Table t{reinterpret_cast<const std::byte *>(v.data()), 4, 1, 8, 8, 8};
    std::vector<Index> cols{0};
    Columns<double> c = double_columns(t, Kind::f64, cols, 0, 4);
    std::vector<double> rows(2), targ(1), mean(1), sd(1);
    // The differences 1 and 2 supply the mean and spread. The target 7 is first reduced by the
    // last window value, 4, and then scaled with those same statistics.
    difference_normalized(c, 0, 3, c, 3, 1, 1, dest(rows, 2), dest(targ, 1), mean.data(), sd.data(), 1);
    EXPECT_DOUBLE_EQ(mean[0], 1.5);
    EXPECT_DOUBLE_EQ(sd[0], 0.5);
    EXPECT_EQ(rows, (std::vector<double>{-1, 1}));
    EXPECT_DOUBLE_EQ(targ[0], (3.0 - 1.5) / 0.5);
}

TEST(Division, RatiosTargetsAndZeros) {
    std::vector<double> v{2, 4, 8, 16, 0, 1};
    Table t{reinterpret_cast<const std::byte *>(v.data()), 6, 1, 8, 8, 8};
    std::vector<Index> cols{0};
    Columns<double> c = double_columns(t, Kind::f64, cols, 0, 6);
    std::vector<double> rows(2 * 2), targ(2);
    // Each value is divided by the one before it, so a window of three rows gives two ratios.
    ratios(c, 0, 3, 2, dest(rows, 2), 1);
    EXPECT_EQ(rows, (std::vector<double>{2, 2, 2, 2}));
    divide_by_last(c, 0, 3, c, 3, 1, 2, dest(targ, 1), 1);
    // The targets are divided by the last value of their window: 16 / 8 = 2 and 0 / 16 = 0. A zero
    // is harmless as a target.
    EXPECT_EQ(targ, (std::vector<double>{2, 0}));
    Position p = find_zero(c, 1, 5);
    // The zero is in row 4 and the search began at row 1, so the answer is 3, counted from the
    // start of the range.
    EXPECT_EQ(p.row, 3);
    EXPECT_EQ(p.col, 0);
    // A row of -1 means that no zero was found.
    EXPECT_EQ(find_zero(c, 0, 4).row, -1);
}

TEST(Aggregate, SkipsMissingValuesAndUsesSampleSpread) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v{1, nan, 2, nan, 4, nan};  // 3 rows x 2 columns
    Table t{reinterpret_cast<const std::byte *>(v.data()), 3, 2, 16, 8, 8};
    // The second column is entirely NaN, which shows what each statistic gives when nothing is
    // left.
    std::vector<Index> cols{0, 1};
    Columns<double> c = double_columns(t, Kind::f64, cols, 0, 3);
    // Six statistics for two columns: statistic s of column j is at s * 2 + j.
    std::vector<double> out(12);
    aggregate(c, 0, 3, 1, true, dest(out, 12), 1);
    EXPECT_NEAR(out[0], 7.0 / 3, 1e-12);
    EXPECT_TRUE(std::isnan(out[1]));     // mean of nothing
    EXPECT_EQ(out[2], 2);                // median
    EXPECT_TRUE(std::isnan(out[3]));
    EXPECT_EQ(out[4], 8);                // product
    EXPECT_EQ(out[5], 1);                // product of nothing
    EXPECT_EQ(out[6], 7);                // sum
    EXPECT_EQ(out[7], 0);                // sum of nothing
    // The squared deviations of 1, 2, 4 add up to 14 / 3; dividing by the count less one gives a
    // variance of 7 / 3.
    EXPECT_NEAR(out[8], std::sqrt(7.0 / 3), 1e-12);
    EXPECT_TRUE(std::isnan(out[9]));
    EXPECT_NEAR(out[10], 7.0 / 3, 1e-12);
    std::vector<double> even(8);
    // Without the spread flag only the first four statistics are written, so eight cells are
    // enough.
    aggregate(c, 0, 2, 1, false, dest(even, 8), 1);
    EXPECT_EQ(even[2], 1.5);  // median of two values is their mean
}

TEST(AllFinite, FindsAnyNonFiniteValueAtAnyPosition) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(all_finite(nullptr, 0));
    // The lengths lie on and around 8 and 4096, so a bad last value is tried at such a boundary
    // and just past it.
    for (std::size_t n : {1u, 7u, 8u, 9u, 4095u, 4096u, 4097u, 20000u}) {
        std::vector<double> v(n, 1e308);  // sums overflow, differences do not
        for (std::size_t i = 0; i < n; i += 3) v[i] = -1e308;
        EXPECT_TRUE(all_finite(v.data(), n)) << n;
        for (double bad : {nan, inf, -inf})
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                std::vector<double> w = v;
                w[at] = bad;
                EXPECT_FALSE(all_finite(w.data(), n)) << n << " " << at << " " << bad;
            }
    }
}

TEST(ParallelFor, CoversEveryItemOnceAndRethrows) {
    for (unsigned threads : {1u, 3u, 16u}) {
        // Plain integers are enough, because each element belongs to one chunk and the loop has
        // ended before they are counted.
        std::vector<int> seen(1001, 0);
        zentra::parallel::parallel_for(seen.size(), threads, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++seen[i];
        });
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1001);
    }
    EXPECT_THROW(zentra::parallel::parallel_for(100, 4,
                                                [](std::size_t b, std::size_t) {
                                                    // Only a chunk that starts past item 50 fails, so
                                                    // the exception also shows that the range was split.
                                                    if (b > 50) throw std::runtime_error("chunk failed");
                                                }),
                 std::runtime_error);
    // Fewer items than the minimum share still get one thread, never zero.
    EXPECT_EQ(zentra::parallel::thread_count(10, 100), 1u);
}
