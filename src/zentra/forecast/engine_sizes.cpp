/*
 * Derives sample counts from a series length, scores a value against an interval, averages a
 * vector and parses local timestamps. The functions are independent and keep no state of their
 * own.
 */
#include "zentra/forecast/engine_sizes.hpp"

#include <cmath>
#include <ctime>
#include <numeric>

namespace zentra::forecast {

double bats_init_samples(double n, const std::vector<double> *sorted, double up_base_limit, double cap) {
    double base = 1000;
    if (!sorted) return n <= base ? n : base;
    const std::vector<double> &L = *sorted;
    if (L.size() < 2) base = up_base_limit;
    if (n <= base) return n;
    double span = 2;
    if (!L.empty()) {
        // The list must be ascending, since its last element is taken as the longest.
        const double longest = L.back();
        const double twice = std::trunc(2 * longest);
        span = twice < n ? twice : longest;
    }
    const double growth = base + std::trunc(n / std::log(n));
    const double a = growth < n ? growth : n;
    const double b = a < span ? a : span;
    // With n 5000, base 1000 and longest 700, growth is 1587 and span 1400, so r is 1400 before
    // the limits.
    double r = base > b ? base : b;
    if (L.size() >= 2 && n > up_base_limit && r > up_base_limit) r = up_base_limit;
    return cap < r ? cap : r;
}

double arima_init_size(double trial, double data_len) {
    const double cap = 300000 < data_len ? 300000 : data_len;
    if (trial == 4) return -1;
    // Each trial drops a quarter: 1000 points give 1000, 750, 500 and 250 for trials 0 to 3.
    return cap - std::trunc(trial * cap / 4);
}

double interval_score(double lo, double hi, double value, double multiplier, bool *at_max) {
    *at_max = false;
    double centre = (lo + hi) / 2;
    if (std::isnan(centre)) centre = 0;
    const double diff = std::fabs(hi - centre);
    const double sigma = diff / multiplier;
    if (sigma == 0) {
        // A zero-width interval has no scale, so the flag reports the mismatch while the score
        // stays 0.
        if (std::fabs(centre - value) != 0) *at_max = true;
        return 0;
    }
    if (std::isnan(sigma)) return 0;
    // Interval 8 to 12 with multiplier 2 has sigma 1, so a value of 13 scores 3.
    return std::fabs(value - centre) / sigma;
}

double mean_of(const std::vector<double> &values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::optional<std::int64_t> parse_local_time(const std::string &text) {
    std::tm tm{};
    const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // Text left after the seconds is refused.
    if (!end || *end != '\0') return std::nullopt;
    // A negative value makes mktime determine daylight saving itself.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace zentra::forecast
