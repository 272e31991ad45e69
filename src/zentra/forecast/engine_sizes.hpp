// Sizing rules and interval scores of the engine utilities: the initial training sizes
// of engine models, the score of a value against a forecast interval, and the reading
// of time-column texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentra::forecast {

// The BATS initial-sample count of n samples.  `sorted_seasons` is null when no season
// list is known (the count is then at most 1000), else the season lengths ascending.
// `up_base_limit` is the base with fewer than two seasons and the ceiling with two or
// more; `cap` the final ceiling.
double bats_init_samples(double n, const std::vector<double> *sorted_seasons, double up_base_limit, double cap);

// The minimum training size of ARIMA attempt `trial` on `data_len` rows: the length
// capped at 300000 less `trial` truncated quarters of it; -1 for attempt 4.
double arima_init_size(double trial, double data_len);

// |value - centre| / sigma of the interval [lo, hi] (either order), sigma being the
// half-width over `multiplier`.  A NaN centre counts as 0.  A zero sigma with the value
// off the centre sets *at_max (the caller's marker score) and gives 0; a zero or NaN
// sigma otherwise gives 0.
double interval_score(double lo, double hi, double value, double multiplier, bool *at_max);

double mean_of(const std::vector<double> &values);

// Seconds since the epoch of a "%Y-%m-%d %H:%M:%S" text read as local time (the C
// library's strptime and mktime, as the host language's time functions do); nothing
// when the text is not in that form.
std::optional<std::int64_t> parse_local_time(const std::string &text);

}  // namespace zentra::forecast
