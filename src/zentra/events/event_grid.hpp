// Equidistant grids for time-stamped events and sliding windows over sequences: the
// bucket rules, the one-pass alignment with the nearest-time reconciliation, the padding
// run rule of the output and the window index layouts.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentra::events {

// A bucket rule answered a position outside the grid (a caller-given rule, or a time
// stamp that is not a number).
struct GridPositionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class BucketRule { causal, nearest };

// Grid points for the span [first, last] at `resolution`: ceil((last - first) / resolution) + 1,
// the quotient taken in double precision as the host computes it.  nullopt when the count
// is not a finite number (the caller reports it); the value may be zero or negative.
inline std::optional<double> grid_points(double span_over_resolution) {
    const double c = std::ceil(span_over_resolution);
    if (!std::isfinite(c)) return std::nullopt;
    return c + 1.0;
}

// Grid time k: first + k * resolution, one multiplication per point.
template <class T>
inline T grid_time(T t0, T resolution, std::int64_t k) {
    return t0 + static_cast<T>(k) * resolution;
}

// The position of time stamp `t` on a grid of `n` points whose first time is t0, last time
// tl and step delta (grid time 1 minus grid time 0): before t0 -> 0, at or after tl -> n - 1,
// otherwise the floor (causal) or the nearest integer, half to even (nearest), of
// (t - t0) / delta.  Throws GridPositionError for a result outside the grid.
template <class T>
std::int64_t bucket_position(T t, T t0, T tl, T delta, std::int64_t n, BucketRule rule) {
    if (t < t0) return 0;
    if (t >= tl) return n - 1;
    const double q = static_cast<double>(t - t0) / static_cast<double>(delta);
    const double f = rule == BucketRule::causal ? std::floor(q) : std::nearbyint(q);
    if (!(f >= 0.0) || f >= static_cast<double>(n))
        throw GridPositionError("time stamp maps outside the grid of " + std::to_string(n) + " points");
    return static_cast<std::int64_t>(f);
}

template <class T>
inline T distance(T a, T b) {
    return a < b ? b - a : a - b;
}

// What the alignment leaves per grid point.
struct Alignment {
    std::vector<std::int64_t> winner;  // per grid point: event position, or -1 for padding
    std::int64_t dropped = 0;          // events that lost a reconciliation
    std::int64_t padded = 0;           // grid points without an event
};

// One pass over the events: every event goes to its bucket, and of the events of one
// bucket the one nearest to the grid time stays (the first in input order on ties).
template <class T>
Alignment align_nearest(const T *ts, std::int64_t n, T t0, T resolution, std::int64_t points, BucketRule rule) {
    Alignment a;
    a.winner.assign(static_cast<std::size_t>(points), -1);
    const T tl = grid_time(t0, resolution, points - 1);
    const T delta = points > 1 ? grid_time(t0, resolution, 1) - t0 : resolution;
    std::int64_t filled = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t p = bucket_position(ts[i], t0, tl, delta, points, rule);
        std::int64_t &w = a.winner[static_cast<std::size_t>(p)];
        if (w < 0) {
            w = i;
            ++filled;
            continue;
        }
        const T g = grid_time(t0, resolution, p);
        if (distance(g, ts[i]) < distance(g, ts[w])) w = i;
    }
    a.dropped = n - filled;
    a.padded = points - filled;
    return a;
}

// The kept grid points of the output: a padded point whose run of consecutive padded points
// (counted from the last event, not reset by skipping) has reached `drop_run` is skipped.
struct OutputPlan {
    std::vector<std::int64_t> grid_index;  // kept grid points, in order
    std::int64_t skipped = 0;
};

inline OutputPlan plan_output(const std::vector<std::int64_t> &winner, std::optional<std::int64_t> drop_run) {
    OutputPlan o;
    o.grid_index.reserve(winner.size());
    std::int64_t run = 0;
    for (std::size_t c = 0; c < winner.size(); ++c) {
        run = winner[c] < 0 ? run + 1 : 0;
        if (drop_run && run >= *drop_run) {
            ++o.skipped;
            continue;
        }
        o.grid_index.push_back(static_cast<std::int64_t>(c));
    }
    return o;
}

enum class Padding { none, head, tail };

// Number of windows of `wlen` positions, `step` apart, over a position list of `length`.
inline std::int64_t window_count(std::int64_t length, std::int64_t wlen, std::int64_t step) {
    return length >= wlen ? (length - wlen) / step + 1 : 0;
}

// The index windows (row-major, windows x wlen) over n rows: the positions 0..n-1 with
// wlen - 1 markers (-1) before them (head) or after them (tail).  wlen and step are >= 1.
std::vector<std::int64_t> window_index(std::int64_t n, std::int64_t wlen, std::int64_t step, Padding pad,
                                       std::int64_t &windows);

}  // namespace zentra::events
