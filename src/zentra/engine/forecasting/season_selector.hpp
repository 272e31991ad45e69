// Season lengths of a regular series from its periodogram, refined by the
// autocorrelation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentra::engine {

class FFTSeasonSelector {
public:
    // `sub_season_percent_delta`: tolerance, in percent, with which a shorter season
    // counts as dividing a longer accepted one (0: exact divisibility).
    // `max_season_length` > 0 bounds the seasons returned.
    FFTSeasonSelector(double sub_season_percent_delta = 0.0, std::int64_t max_season_length = 0);

    // Up to `max_num_seasons` season lengths, strongest first; empty when none is found.
    // NaN and infinite values are filled by linear interpolation first.
    std::vector<std::int64_t> seasons(const std::vector<double> &values, std::int64_t max_num_seasons,
                                      std::int64_t max_length_override = 0) const;

    double sub_season_percent_delta() const { return delta_; }
    std::int64_t max_season_length() const { return max_length_; }

    std::string to_bytes() const;
    static FFTSeasonSelector from_bytes(const std::string &bytes);

private:
    double delta_;
    std::int64_t max_length_;
};

}  // namespace zentra::engine
