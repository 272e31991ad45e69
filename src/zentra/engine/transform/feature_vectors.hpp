// Labelled windows of a series: for each observation tick t whose span
// [t - left_delta, t + right_delta] lies inside the series' tick range, with
// s = t - left_delta, the features are the observations with ticks in
// [s + feature_range.lo, s + feature_range.hi] and the labels those with ticks in
// [s + label_range.lo, s + label_range.hi], both ends included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::engine {

struct TickRange {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

struct WindowRule {
    std::int64_t left_delta = 0;
    std::int64_t right_delta = 0;
    TickRange label_range;
    TickRange feature_range;
};

// Observation positions [begin, end) of the labels and of the features of one window.
struct Window {
    std::size_t label_begin = 0, label_end = 0;
    std::size_t feature_begin = 0, feature_end = 0;
};

// The windows of a series with non-decreasing ticks, in observation order: one pass,
// the four cursors only move forward.  Offsets that leave the int64 range never match.
std::vector<Window> feature_windows(const std::int64_t *ticks, std::size_t n, const WindowRule &rule);

}  // namespace zentra::engine
