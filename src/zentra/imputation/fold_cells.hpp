// Cells of a table that imputation folds hide: the cells a fold may draw from, the gaps
// grown from drawn gap starts, and the writing of a marker into the drawn cells.  Tables
// are strided views of row-major positions (row, column); a cell is named by its
// row-major number row * cols + column.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zentra::imputation {

// A two-dimensional view with element strides (any layout numpy gives).
template <class T>
struct Grid {
    T *data = nullptr;
    std::int64_t rows = 0, cols = 0;
    std::int64_t row_stride = 0, col_stride = 0;  // in elements
    T &at(std::int64_t r, std::int64_t c) const { return data[r * row_stride + c * col_stride]; }
};

// Known cells of a float table: not NaN and unequal to `missing`.
std::vector<std::uint8_t> known_cells(const Grid<const double> &g, double missing);

// The row-major numbers of the cells that are known (`known`, one flag per cell in
// row-major order), whose row is not excluded and whose column is not ignored
// (`row_excluded` has one flag per row, `col_ignored` one per column).
std::vector<std::int64_t> eligible_cells(std::span<const std::uint8_t> known, std::int64_t rows, std::int64_t cols,
                                         std::span<const std::uint8_t> row_excluded,
                                         std::span<const std::uint8_t> col_ignored);

// A cell as a (row, column) position.
struct Cell {
    std::int64_t row, col;
};

// The cells at the drawn `picks` (positions into `eligible`), in drawing order.
std::vector<Cell> picked_cells(std::span<const std::int64_t> eligible, std::span<const std::int64_t> picks,
                               std::int64_t cols);

// Gaps of a fixed length: the starts, then every start shifted down by one row, by two
// rows, ... up to length - 1, each round in the order of the starts; then only the cells
// of rows below `row_limit` are kept, in order.
std::vector<Cell> fixed_gaps(std::span<const Cell> starts, std::int64_t length, std::int64_t row_limit);

// Gaps of drawn lengths: the starts in drawing order, then for each start in turn the
// further cells of its gap (row + 1 ... row + length - 1); then only the cells of rows
// below `row_limit` are kept, in order.
std::vector<Cell> variable_gaps(std::span<const Cell> starts, std::span<const std::int64_t> lengths,
                                std::int64_t row_limit);

// Writes `value` into every cell of `cells` (all inside the grid).
void write_cells(const Grid<double> &g, std::span<const Cell> cells, double value);

// Writes `value` into every cell whose mask entry equals 1.
void write_masked(const Grid<double> &g, const Grid<const double> &mask, double value);

// Sets mask cells (rows[k], col) to 1 for the given rows.
void mark_rows(const Grid<double> &mask, std::span<const std::int64_t> rows, std::int64_t col);

}  // namespace zentra::imputation
