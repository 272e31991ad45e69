/*
 * Rearranges row-major tables held in flat, caller-owned buffers. Buffer sizes and column numbers
 * are checked before the first write, so a throw leaves the output or the window as it was. The
 * functions share no state and may be called in any order.
 */
#include "zentra/forecast/layout.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zentra::forecast {

void append_indicator_block(std::span<const double> table, std::size_t rows, std::size_t cols, std::size_t T,
                            std::span<double> out) {
    if (table.size() != rows * cols || out.size() != rows * (cols + T))
        throw std::invalid_argument("indicator block: buffer sizes do not match the table");
    const std::size_t width = cols + T;
    // T = 0 must not reach the division; `whole` is then 0, which also keeps r % T below from
    // running. With 7 rows and T = 3, `whole` is 6, so row 6 keeps an all-zero indicator block.
    const std::size_t whole = T ? (rows / T) * T : 0;
    for (std::size_t r = 0; r < rows; ++r) {
        double *o = out.data() + r * width;
        std::copy_n(table.data() + r * cols, cols, o);
        std::fill_n(o + cols, T, 0.0);
        if (r < whole) o[cols + r % T] = 1.0;
    }
}

void regroup_blocks(std::span<const double> in, std::size_t rows, std::size_t cols, std::size_t T,
                    std::span<double> out) {
    // Has to come before rows / T.
    if (T == 0) throw std::domain_error("division by zero: no target columns to regroup by");
    const std::size_t blocks = rows / T;
    if (in.size() != rows * cols || out.size() != blocks * cols * T)
        throw std::invalid_argument("regrouping: buffer sizes do not match the table");
    // With T = 2 and cols = 3, the input rows (1, 2, 3) and (4, 5, 6) become 1, 4, 2, 5, 3, 6: the
    // horizon varies slowest, the target fastest.
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t h = 0; h < cols; ++h) out[b * cols * T + h * T + t] = in[(b * T + t) * cols + h];
}

void shift_in_forecast(std::span<double> window, std::size_t cols, std::span<const std::size_t> targets,
                       std::span<const double> forecast, std::span<const std::size_t> carry_columns,
                       std::span<const double> carry_values) {
    if (cols == 0 || window.size() % cols != 0) throw std::invalid_argument("recursive step: ragged window");
    if (forecast.size() != targets.size())
        throw std::invalid_argument("recursive step: " + std::to_string(forecast.size()) + " forecast values for " +
                                    std::to_string(targets.size()) + " target columns");
    if (carry_values.size() != carry_columns.size())
        throw std::invalid_argument("recursive step: one carried value per carried column is needed");
    const std::size_t rows = window.size() / cols;
    // Without rows, (rows - 1) below would wrap around.
    if (rows == 0) return;
    for (std::size_t c : targets)
        if (c >= cols) throw std::out_of_range("target column " + std::to_string(c) + " is out of bounds");
    for (std::size_t c : carry_columns)
        if (c >= cols) throw std::out_of_range("column " + std::to_string(c) + " is out of bounds");
    // The ranges overlap, which std::copy allows because the destination starts before the source.
    std::copy(window.begin() + cols, window.end(), window.begin());
    double *last = window.data() + (rows - 1) * cols;
    if (rows > 1) std::copy_n(window.data() + (rows - 2) * cols, cols, last);
    // Carried values go in before the forecasts, so a column named in both lists ends up with its
    // forecast.
    for (std::size_t i = 0; i < carry_columns.size(); ++i) last[carry_columns[i]] = carry_values[i];
    for (std::size_t i = 0; i < targets.size(); ++i) last[targets[i]] = forecast[i];
}

}  // namespace zentra::forecast
