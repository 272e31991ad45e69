// Series reducers: one number from the values of a series (NaN entries ignored).
#pragma once

#include <cstdint>
#include <string>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

enum class ReducerKind : std::uint8_t {
    Average,            // mean of the finite values
    StandardDeviation,  // sample deviation (ddof 1) of the finite values, as z_score uses
};

struct SeriesReducer {
    ReducerKind kind = ReducerKind::Average;

    std::string describe() const;
    // NaN when there are no finite values (fewer than two for the deviation).  A series
    // of vector values is refused.
    double reduce(const Series &s) const;
};

}  // namespace zentra::engine
