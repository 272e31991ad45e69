// Windowed nearest-neighbour anomaly detector.
//
// The stream is placed on a regular grid of step `regular_interval`: a point at t lies
// k = max(1, round((t - t_prev) / regular_interval)) grid steps after the previous one,
// and the k - 1 grid points in between are missing, as is a point with a non-finite
// value.  Missing grid points are filled by the online interpolator (linearly when
// there is none) once the values after them that the interpolator needs have arrived
// (one for linear); a grid point the interpolator cannot fill stays missing.  Missing
// points before the first finite value are dropped: the grid starts there.
//
// W_j is the window of the last `window_size` grid values at grid position j.  Each
// grid point, once it and its window are complete (no missing value left), is taken in
// order:
//   1. the history: the windows of the grid positions j - H .. j - w that were taken
//      (H = `history_length`, unbounded when <= 0; w = `window_size`), i.e. the last H
//      positions, without the windows that overlap W_j;
//   2. score s_j = mean Euclidean distance from W_j to its k nearest history windows
//      (over all of them when fewer than k; no score when there is none);
//   3. anomaly when the history holds at least `min_windows` windows and s_j exceeds
//      the `confidence` quantile (linear interpolation between order statistics) of
//      the scores the history windows were given when they were taken (never while
//      none of them has a score);
//   4. W_j and s_j join the history.
// A grid point whose window still holds a missing value is never an anomaly and its
// window is not taken.  `is_anomaly(t, v)` returns the flag of the grid point of t
// (false when that point waits for a gap to be filled).
//
// The neighbour search is a k-d tree over the history windows, rebuilt after every
// ceil(sqrt(H)) new windows (ceil(sqrt(history size)) when unbounded), with the windows
// taken since the last build searched by brute force and windows that left the history
// masked out; the quantile comes from an order-statistic tree: about O(sqrt(H) w) per
// point, no allocation per point once the buffers have grown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zentra/engine/core/fields.hpp"
#include "zentra/engine/detection/knn_index.hpp"

namespace zentra::engine {

class OnlineInterpolator;

struct KNNConfig {
    double confidence = 0.95;
    std::int64_t k = 1;
    std::int64_t min_windows = 2;
    double regular_interval = 1.0;
    std::int64_t window_size = 4;
    std::int64_t history_length = -1;

    template <class V>
    static void fields(V &&v) {
        v(Field{"confidence"}, &KNNConfig::confidence);
        v(Field{"k"}, &KNNConfig::k);
        v(Field{"min_windows"}, &KNNConfig::min_windows);
        v(Field{"regular_interval"}, &KNNConfig::regular_interval);
        v(Field{"window_size"}, &KNNConfig::window_size);
        v(Field{"history_length"}, &KNNConfig::history_length);
    }
    // Refuses a confidence outside [0, 1], a non-finite interval and sizes over the caps;
    // a non-positive k, window size or interval takes the default, a negative
    // min_windows becomes 0 and a non-positive history length means unbounded (-1).
    KNNConfig normalized() const;
};

class WindowedKNNDetector {
public:
    // Most grid steps one point may lie after the previous one (each is filled and scored).
    static constexpr std::int64_t kMaxGridStep = 1'000'000;
    static constexpr std::int64_t kMaxWindowSize = 10'000;
    static constexpr std::int64_t kMaxK = 10'000;

    explicit WindowedKNNDetector(const KNNConfig &config,
                                 std::shared_ptr<const OnlineInterpolator> interpolator = nullptr);
    WindowedKNNDetector(const WindowedKNNDetector &) = default;
    WindowedKNNDetector &operator=(const WindowedKNNDetector &) = delete;

    bool is_anomaly(std::int64_t t, double v);
    // Raises as is_anomaly(t, ...) would refuse t, changing nothing; otherwise the number
    // of grid steps t lies after the last point.
    std::int64_t check_time(std::int64_t t) const { return steps(t); }
    void reset();

    const KNNConfig &config() const { return cfg_; }
    const std::shared_ptr<const OnlineInterpolator> &interpolator() const { return interp_; }
    void set_interpolator(std::shared_ptr<const OnlineInterpolator> interpolator);
    std::int64_t last_time_updated() const { return has_time_ ? last_t_ : -1; }
    // Windows kept (those of the last history_length grid positions before the newest, and
    // the newest), and grid points waiting for a fill.
    std::size_t history_size() const { return static_cast<std::size_t>(wend() - head_); }
    std::size_t waiting() const { return static_cast<std::size_t>(gend() - next_); }
    // Score the last window taken was given (NaN without one).
    double last_score() const { return last_score_; }

    std::string to_bytes() const { return to_bytes(true); }
    // `with_interpolator` false leaves the interpolator out (pickling passes it as an
    // object of its own); a forecasting interpolator is written with its model.
    std::string to_bytes(bool with_interpolator) const;
    static std::unique_ptr<WindowedKNNDetector> from_bytes(std::string_view bytes);

private:
    struct Run {
        std::int64_t start, end;  // grid positions of a run of missing points
        std::int64_t valid_after;  // finite values taken after it
    };
    std::int64_t gend() const { return gbase_ + static_cast<std::int64_t>(g_.size()); }
    std::int64_t wend() const { return wbase_ + static_cast<std::int64_t>(wpos_.size()); }
    double &g(std::int64_t pos) { return g_[static_cast<std::size_t>(pos - gbase_)]; }
    const double *window_at(std::int64_t pos) const {
        return g_.data() + static_cast<std::size_t>(pos - static_cast<std::int64_t>(w_) + 1 - gbase_);
    }
    // The grid values as the tree reads them: the window at position p.
    KdTree::Series series() const {
        return {g_.data(), gbase_ + static_cast<std::int64_t>(w_) - 1};
    }
    std::int64_t steps(std::int64_t t) const;
    void push(double v, double t);
    bool advance(std::int64_t p);
    void fill_run(const Run &r);
    bool take(std::int64_t pos);
    void rebuild();
    // Builds the tree over the windows of indices [from, to).
    void load_tree(std::int64_t from, std::int64_t to);
    void compact();
    void prepare_buffers();
    const OnlineInterpolator &filler() const;

    KNNConfig cfg_;
    std::shared_ptr<const OnlineInterpolator> interp_;
    std::size_t w_ = 4;

    bool has_time_ = false;
    std::int64_t last_t_ = 0;
    bool started_ = false;
    // Grid values (NaN: missing) and times from position gbase_; positions before next_
    // are taken.
    std::int64_t gbase_ = 0;
    std::vector<double> g_;
    std::vector<double> gt_;
    std::int64_t next_ = 0;
    std::int64_t last_missing_ = -1;  // last grid position taken while missing
    std::vector<Run> runs_;            // missing runs not filled yet, in order
    // The last valid values taken (position, value), oldest first, for the fills.
    std::vector<std::int64_t> recent_pos_;
    std::vector<double> recent_val_;

    // Windows taken, by index from wbase_: position and score.  Indices below head_ left
    // the history; from head_ to elig_ they no longer overlap the newest grid point (their
    // scores are in the order statistics); those below built_ are in the tree.
    std::int64_t wbase_ = 0;
    std::vector<std::int64_t> wpos_;
    std::vector<double> wscore_;
    std::int64_t head_ = 0;
    std::int64_t elig_ = 0;
    std::int64_t built_ = 0;
    std::int64_t since_build_ = 0;
    double last_score_;
    KdTree tree_;
    OrderStatistic scores_;

    // Scratch.
    KBest best_;
    std::vector<double> fx_, fy_, fwork_;
};

}  // namespace zentra::engine
