// Row layouts of windowed forecasting: target-indicator columns for tables windowed
// one row per target, regrouping of per-target horizon rows into per-window rows, and
// the row shift of a recursive forecast.
#pragma once

#include <cstddef>
#include <span>

namespace zentra::forecast {

// Copies a row-major table of `rows` x `cols` into `out` (rows x (cols + T)) and fills
// the last T columns with the target-indicator block: with s = rows / T whole groups,
// row g*T + j (g < s) holds 1 in indicator column j, every other indicator cell is 0.
void append_indicator_block(std::span<const double> table, std::size_t rows, std::size_t cols, std::size_t T,
                            std::span<double> out);

// Regroups blocks of T consecutive rows (one row per target, each holding `cols`
// horizon values) into one row per block: out[b][h*T + t] = in[b*T + t][h].  Rows
// after the last whole block are ignored; `out` holds (rows / T) x (cols * T) values.
void regroup_blocks(std::span<const double> in, std::size_t rows, std::size_t cols, std::size_t T,
                    std::span<double> out);

// One step of a recursive forecast over a row-major window of `rows` x `cols`: drops
// the oldest row and appends a row that repeats the newest one, with `forecast`
// written into the columns `targets` (in order).  `carry` holds, for the columns it
// names, the values the new row takes instead of the repeated ones (known future
// values of exogenous columns); it may be empty.
void shift_in_forecast(std::span<double> window, std::size_t cols, std::span<const std::size_t> targets,
                       std::span<const double> forecast, std::span<const std::size_t> carry_columns,
                       std::span<const double> carry_values);

}  // namespace zentra::forecast
