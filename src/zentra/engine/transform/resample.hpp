// Resampling a series onto a regular grid of ticks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zentra/engine/core/series.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"

namespace zentra::engine {

// The largest grid resample builds; a longer one is refused before anything is allocated.
constexpr std::size_t kMaxResamplePoints = 10'000'000;

// The series on ticks first, first + period, ..., up to the last tick.  A grid tick
// that holds an observation keeps its value (the last one, for a repeated tick); the
// others are filled by the interpolator from the observations, per component.
// `period` must be at least 1.
Series resample(const Series &s, std::int64_t period, const BatchInterpolator &interpolator);

}  // namespace zentra::engine
