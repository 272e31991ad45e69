/*
 * Selects table cells, extends them downwards into gaps and writes a value into them. Flags from
 * known_cells narrow the choice in eligible_cells, picked_cells turns drawn positions into rows
 * and columns, and a gap function's result can go to write_cells. Cell numbers count in row-major
 * order whatever the strides of the grid, so eligible_cells and picked_cells must be given the
 * same cols.
 */
#include "zentra/imputation/fold_cells.hpp"

#include <cmath>

namespace zentra::imputation {

std::vector<std::uint8_t> known_cells(const Grid<const double> &g, double missing) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(g.rows * g.cols));
    std::size_t k = 0;
    for (std::int64_t r = 0; r < g.rows; ++r)
        for (std::int64_t c = 0; c < g.cols; ++c) {
            const double v = g.at(r, c);
            // NaN needs its own test because it compares unequal to everything, so v != missing
            // alone would count it as known. That also covers a `missing` that is itself NaN.
            out[k++] = !std::isnan(v) && v != missing;
        }
    return out;
}

std::vector<std::int64_t> eligible_cells(std::span<const std::uint8_t> known, std::int64_t rows, std::int64_t cols,
                                         std::span<const std::uint8_t> row_excluded,
                                         std::span<const std::uint8_t> col_ignored) {
    std::vector<std::int64_t> out;
    std::size_t count = 0;
    // The number of known cells is an upper bound on the result, so one reservation is enough for
    // the pushes below.
    for (std::uint8_t k : known) count += k != 0;
    out.reserve(count);
    for (std::int64_t r = 0; r < rows; ++r) {
        if (row_excluded[static_cast<std::size_t>(r)]) continue;
        const std::int64_t base = r * cols;
        for (std::int64_t c = 0; c < cols; ++c)
            if (known[static_cast<std::size_t>(base + c)] && !col_ignored[static_cast<std::size_t>(c)])
                out.push_back(base + c);
    }
    return out;
}

std::vector<Cell> picked_cells(std::span<const std::int64_t> eligible, std::span<const std::int64_t> picks,
                               std::int64_t cols) {
    std::vector<Cell> out;
    out.reserve(picks.size());
    for (std::int64_t p : picks) {
        // A pick indexes the eligible list, not the table. With eligible = 1, 5, 6 and cols = 4,
        // pick 1 gives cell number 5, which is row 1, column 1.
        const std::int64_t flat = eligible[static_cast<std::size_t>(p)];
        out.push_back({flat / cols, flat % cols});
    }
    return out;
}

namespace {
std::vector<Cell> below(std::vector<Cell> cells, std::int64_t row_limit) {
    // Kept cells are moved forward in place; w never passes the read position, so no unread cell
    // is overwritten and the order holds.
    std::size_t w = 0;
    for (const Cell &c : cells)
        if (c.row < row_limit) cells[w++] = c;
    cells.resize(w);
    return cells;
}
}  // namespace

std::vector<Cell> fixed_gaps(std::span<const Cell> starts, std::int64_t length, std::int64_t row_limit) {
    std::vector<Cell> out(starts.begin(), starts.end());
    // The guard keeps a negative length from becoming a huge unsigned size. A length of 1 or less
    // adds no cells.
    if (length > 1) out.reserve(starts.size() * static_cast<std::size_t>(length));
    // Starts in rows 3 and 8 with length 3 give rows 3, 8, 4, 9, 5, 10; a row_limit of 10 then
    // drops the last. Overlapping gaps leave repeated cells in the list.
    for (std::int64_t i = 1; i < length; ++i)
        for (const Cell &s : starts) out.push_back({s.row + i, s.col});
    return below(std::move(out), row_limit);
}

std::vector<Cell> variable_gaps(std::span<const Cell> starts, std::span<const std::int64_t> lengths,
                                std::int64_t row_limit) {
    std::vector<Cell> out(starts.begin(), starts.end());
    // There must be one length per start. Rows 3 and 8 with lengths 3 and 2 give 3, 8, 4, 5, 9.
    for (std::size_t no = 0; no < starts.size(); ++no)
        for (std::int64_t i = 1; i < lengths[no]; ++i) out.push_back({starts[no].row + i, starts[no].col});
    return below(std::move(out), row_limit);
}

void write_cells(const Grid<double> &g, std::span<const Cell> cells, double value) {
    for (const Cell &c : cells) g.at(c.row, c.col) = value;
}

void write_masked(const Grid<double> &g, const Grid<const double> &mask, double value) {
    for (std::int64_t r = 0; r < g.rows; ++r)
        for (std::int64_t c = 0; c < g.cols; ++c)
            if (mask.at(r, c) == 1.0) g.at(r, c) = value;
}

void mark_rows(const Grid<double> &mask, std::span<const std::int64_t> rows, std::int64_t col) {
    for (std::int64_t r : rows) mask.at(r, col) = 1.0;
}

}  // namespace zentra::imputation
