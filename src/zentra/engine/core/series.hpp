// Engine series: observations (time tick, value) in tick order.  A value is one
// number, or a vector of `dim` numbers (one per named component).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::engine {

struct Series {
    std::vector<std::int64_t> ticks;
    std::size_t dim = 1;               // numbers per observation
    std::vector<double> values;        // ticks.size() * dim, observation by observation
    std::vector<std::string> names;    // component names of vector values (empty: unnamed)
    bool dates = false;                // ticks are epoch milliseconds of dates

    std::size_t size() const { return ticks.size(); }
    double value(std::size_t i, std::size_t c = 0) const { return values[i * dim + c]; }
    // A series with the same ticks and metadata and the given values.
    Series with_values(std::vector<double> v) const;
    // Raises unless the sizes agree and the ticks do not decrease.
    void check() const;

    std::string to_bytes() const;
    static Series from_bytes(std::string_view bytes);
};

// A series from unsorted observations: stable sort by tick (equal ticks keep
// their order).  `values` holds ticks.size() * dim numbers.
Series make_series(std::vector<std::int64_t> ticks, std::vector<double> values, std::size_t dim = 1,
                   std::vector<std::string> names = {}, bool dates = false);

// Component c of every observation.
std::vector<double> component(const Series &s, std::size_t c);

}  // namespace zentra::engine
