// The per-episode calculator loop of the episode feature extraction: rows ordered by
// (episode, time) with one stable sort, then every calculator on every data column of
// every episode, episodes split across the shared pool.
//
// The calculators are the pandas column aggregations by name (pandas' rules: NaN skipped,
// ddof 1, bias-corrected skew and kurtosis) and the one-number summaries of the feature
// functions module, computed exactly as those functions compute a float64 column, with
// their result types.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zentra::features::episodes {

enum class Calc : std::int16_t {
    // pandas' aggregations
    pd_mean, pd_median, pd_std, pd_skew, pd_kurt, pd_sum, pd_max, pd_min, pd_count,
    // the feature functions
    sum_values, minimum, maximum, variance, kurtosis, absolute_sum_of_changes_nan_removed, abs_energy,
    mean_abs_change, mean_change, mean_second_derivative_central, count_above_mean, count_below_mean,
    last_location_of_maximum, last_location_of_minimum, first_location_of_maximum, first_location_of_minimum,
    longest_strike_below_mean, longest_strike_above_mean, percentage_of_reoccurring_datapoints,
    percentage_of_reoccurring_values, sum_of_reoccurring_values, sum_of_reoccurring_data_points,
    variance_larger_than_standard_deviation, has_duplicate_max, has_duplicate_min, has_duplicate, length,
};

enum class Kind : std::uint8_t { real, integer, boolean };

struct Cell {
    double real = 0.0;
    std::int64_t integer = 0;  // integer and boolean results
    Kind kind = Kind::real;
    bool warned = false;  // the function warns "Mean of empty slice." on this input
};

// One calculator on one column of one episode.
Cell compute(Calc c, std::span<const double> x);

// Sort keys of the time column: doubles (NaN missing) or integers with a missing mark.
struct TimeKeys {
    std::span<const double> real;         // used when not empty
    std::span<const std::int64_t> whole;  // otherwise
    std::int64_t missing = 0;             // value of `whole` that marks a missing time
    bool has_missing_mark = false;
};

// Row order: rows with code >= 0 (codes 0 .. n_codes-1 ascending), stable by time within a
// code, missing times last.  `starts` receives n_codes + 1 offsets into the order.
void order_rows(std::span<const std::int64_t> codes, std::int64_t n_codes, const TimeKeys &time,
                std::vector<std::int64_t> &order, std::vector<std::int64_t> &starts);

// cells[(e * n_calcs + k) * n_columns + j] = calculator calcs[e * n_calcs + k] on column j of
// episode e, for the cells whose calculator is >= 0 and whose column is on (`on[j]`; others
// are left as they are).  `columns[j]` holds that column's values in the sorted row order.
void compute_cells(std::span<const std::vector<double>> columns, std::span<const char> on,
                   std::span<const std::int64_t> starts,
                   std::span<const std::int16_t> calcs, std::size_t n_calcs, std::vector<Cell> &cells);

}  // namespace zentra::features::episodes
