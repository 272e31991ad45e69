// Feature rows of look-back windows: for every window and every window column, a list
// of features written side by side into one row of a (windows, columns * width) matrix.
//
// The features are those of the window feature catalogue whose value the module
// functions compute with the kernels of window_stats / catalogue (the same calls, so the
// same values), and the pandas aggregations by name, computed as pandas computes them on
// a float64 Series: numpy's pairwise summation, ddof 1, bias-corrected skewness and
// kurtosis with pandas' zeroing of round-off moments.  Windows hold no missing value (the
// windowing rejects tables with NaN or infinity), which the kernels rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zentra::features {

enum class RowOp : std::uint8_t {
    // pandas aggregations
    pd_mean, pd_max, pd_min, pd_median, pd_sum, pd_std, pd_var, pd_count, pd_skew, pd_kurt,
    // catalogue features
    rate_of_change, sum_of_change, abs_sum_of_change, trend_slope, abs_energy, mean_abs_change, mean_change,
    mean_second_derivative_central, count_above_mean, count_below_mean, last_location_of_maximum,
    first_location_of_maximum, corr_coefficient, quantile_25, quantile_75, quantile_range, identity, haar,
    // values the caller writes itself (left untouched)
    slot,
};

// The pandas aggregation of that name ("mean", "max", ..., "kurt"), or nullopt.
std::optional<RowOp> pandas_op(std::string_view name);

// Values one op gives for a window of L values (`slot_width` for a slot).
std::size_t op_width(RowOp op, std::size_t L, std::size_t slot_width = 0);

// numpy's sum of n contiguous doubles (pairwise summation, bit for bit).
double numpy_sum(const double *x, std::size_t n);

// The ops of one window column, in output order, with their widths.
struct RowPlan {
    std::vector<RowOp> ops;
    std::vector<std::size_t> widths;
    std::size_t per_column = 0;  // the sum of the widths

    void add(RowOp op, std::size_t width) {
        ops.push_back(op);
        widths.push_back(width);
        per_column += width;
    }
};

// Row w of `out` (rows `stride` doubles apart): for each column j, the plan's values of
// columns[j][w .. w + L), at j * plan.per_column.  Windows are split across `threads`.
void window_feature_rows(std::span<const double *const> columns, std::size_t L, std::size_t count,
                         const RowPlan &plan, double *out, std::size_t stride, unsigned threads);

// The same for independent windows: the values of window w, column j are the L doubles
// at rows + (w * C + j) * L.
void window_feature_rows_blocks(const double *rows, std::size_t C, std::size_t L, std::size_t count,
                                const RowPlan &plan, double *out, std::size_t stride, unsigned threads);

}  // namespace zentra::features
