// Engine expressions: functions of one observation value, run by a series' `map`.
#pragma once

#include <cstdint>
#include <string>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

enum class ExpressionKind : std::uint8_t {
    Id,  // element `key` of a list value
};

struct SeriesExpression {
    ExpressionKind kind = ExpressionKind::Id;
    std::int64_t key = 0;

    // Raises unless key >= 0.
    void check() const;
    std::string describe() const;
    // The series of the expression's results.  Component `key` of vector values gives
    // numbers; element `key` of general list values keeps its kind (a series of
    // numbers when every element is a number or missing).  A value without that
    // element is refused, naming its tick.
    Series apply(const Series &s) const;
};

}  // namespace zentra::engine
