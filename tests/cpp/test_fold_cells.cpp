/*
 * Checks how cells of a table are chosen and overwritten to make artificial gaps. known_cells and
 * eligible_cells narrow the table down to flat row-major indices, picked_cells turns chosen ones
 * into row and column, the gap functions extend start cells downwards, and the write functions
 * change the table in place through a strided Grid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/imputation/fold_cells.hpp"

namespace im = zentra::imputation;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::pair<std::int64_t, std::int64_t>> pairs(const std::vector<im::Cell> &cells) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto &c : cells) out.emplace_back(c.row, c.col);
    return out;
}
}  // namespace

TEST(FoldCells, KnownAndEligibleCellsInRowMajorOrder) {
    // 3 x 2, column-major storage: strides (1, 3)
    const std::vector<double> colmajor{1, kNaN, -1, 4, 5, 6};
    im::Grid<const double> g{colmajor.data(), 3, 2, 1, 3};
    const auto known = im::known_cells(g, -1.0);
    // NaN and the placeholder -1 both count as unknown. By rows the table reads 1 4, NaN 5, -1 6.
    EXPECT_EQ(known, (std::vector<std::uint8_t>{1, 1, 0, 1, 0, 1}));
    const std::vector<std::uint8_t> rows{1, 0, 0}, cols{0, 0};
    // A 1 in rows or cols excludes that row or column: without row 0 only cells 3 and 5 are left.
    EXPECT_EQ(im::eligible_cells(known, 3, 2, rows, cols), (std::vector<std::int64_t>{3, 5}));
    const std::vector<std::uint8_t> none{0, 0, 0}, ignore_first{1, 0};
    EXPECT_EQ(im::eligible_cells(known, 3, 2, none, ignore_first), (std::vector<std::int64_t>{1, 3, 5}));
    // The second list holds positions in the first: position 2 is cell 5, which with two columns
    // is row 2, column 1.
    EXPECT_EQ(pairs(im::picked_cells(std::vector<std::int64_t>{1, 3, 5}, std::vector<std::int64_t>{2, 0}, 2)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 1}, {0, 1}}));
}

TEST(FoldCells, GapsKeepTheirListOrderAndAreCutAtTheEnd) {
    const std::vector<im::Cell> starts{{5, 0}, {2, 1}, {8, 0}};
    // All starts come first, then every gap grows by one row per round; (9, 0) is past the 9 rows
    // and is left out.
    EXPECT_EQ(pairs(im::fixed_gaps(starts, 3, 9)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 0}, {2, 1}, {8, 0}, {6, 0}, {3, 1}, {7, 0},
                                                                  {4, 1}}));
    const std::vector<std::int64_t> lengths{2, 1, 3};
    EXPECT_EQ(pairs(im::variable_gaps(starts, lengths, 10)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 0}, {2, 1}, {8, 0}, {6, 0}, {9, 0}}));
}

TEST(FoldCells, WritesByPositionAndByMask) {
    std::vector<double> t(6, 1.0);
    im::Grid<double> g{t.data(), 2, 3, 3, 1};
    im::write_cells(g, std::vector<im::Cell>{{1, 2}, {0, 0}}, -7.0);
    EXPECT_EQ(t, (std::vector<double>{-7, 1, 1, 1, 1, -7}));
    std::vector<double> mask(6, 0.0);
    im::Grid<double> mg{mask.data(), 2, 3, 3, 1};
    im::mark_rows(mg, std::vector<std::int64_t>{1}, 1);
    im::write_masked(g, im::Grid<const double>{mask.data(), 2, 3, 3, 1}, 9.0);
    // Flat index 4 is row 1, column 1.
    EXPECT_EQ(t[4], 9.0);
}
