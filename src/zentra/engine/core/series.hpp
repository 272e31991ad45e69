// Engine series: observations (time tick, value) in tick order.  A value is one
// number, or a vector of `dim` numbers (one per named component), or, in a general
// series, an engine value of any kind (integer, text, list of varying length, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zentra/engine/core/value.hpp"

namespace zentra::engine {

struct Series {
    std::vector<std::int64_t> ticks;
    std::size_t dim = 1;               // numbers per observation
    std::vector<double> values;        // ticks.size() * dim, observation by observation
    std::vector<std::string> names;    // component names of vector values (empty: unnamed)
    bool dates = false;                // ticks are epoch milliseconds of dates
    bool lists = false;                // values are lists even with one component
    bool general = false;              // values are `items`, one engine value per tick
    std::vector<Value> items;          // the values of a general series (`values` stays empty)

    std::size_t size() const { return ticks.size(); }
    // Each observation's value is a list of `dim` numbers (not one number).
    bool vector_values() const { return !general && (dim > 1 || lists); }
    double value(std::size_t i, std::size_t c = 0) const { return values[i * dim + c]; }
    // A series with the same ticks and metadata and the given values.
    Series with_values(std::vector<double> v) const;
    // Raises unless the sizes agree and the ticks do not decrease.
    void check() const;
    // Raises "<op> needs numeric values (the series holds <kind>)" for a general series.
    void require_numbers(std::string_view op) const;

    std::string to_bytes() const;
    static Series from_bytes(std::string_view bytes);
};

// A series from unsorted observations: stable sort by tick (equal ticks keep
// their order).  `values` holds ticks.size() * dim numbers.
Series make_series(std::vector<std::int64_t> ticks, std::vector<double> values, std::size_t dim = 1,
                   std::vector<std::string> names = {}, bool dates = false);

// A general series from unsorted observations (the same stable sort).
Series make_general_series(std::vector<std::int64_t> ticks, std::vector<Value> items, bool dates = false);

// Orders (ticks, values) by a stable sort of the ticks, or returns an empty order when
// they are already sorted.
std::vector<std::size_t> stable_tick_order(const std::vector<std::int64_t> &ticks);

// What a general series holds, for messages: "integers", "texts", "lists" or "values".
std::string value_kind_name(const std::vector<Value> &items);

// Component c of every observation.
std::vector<double> component(const Series &s, std::size_t c);

}  // namespace zentra::engine
