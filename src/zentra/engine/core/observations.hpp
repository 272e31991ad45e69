// Engine observations and the engine-side bound series.
//
// An observation collection of the engine is a Series (observations in tick order).
// A BoundTimeSeries is the engine's copy of a host collection (ticks, values) with the
// host's `iat` pair kept as given: the pair may hold sentinels at the ends of the int64
// range, so nothing ever computes with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zentra/engine/core/series.hpp"
#include "zentra/engine/core/value.hpp"

namespace zentra::engine {

struct Observation {
    std::int64_t tick = 0;
    Value value;  // a number, a list of numbers (vector values) or a general value
};

// Observation i of a series: numbers as double, vector values as a list of doubles.
Observation observation_at(const Series &s, std::size_t i);

struct BoundTimeSeries {
    Series series;
    std::int64_t iat_first = 0;
    std::int64_t iat_second = 0;
    bool has_iat = false;

    std::string to_bytes() const;
    static BoundTimeSeries from_bytes(std::string_view bytes);
};

}  // namespace zentra::engine
