// A forecasting model fed point by point: time stamps, missing values, the
// training buffer, the error history behind the intervals, the stored one-step
// prediction of the last observation, forecast / variance caches by horizon, and
// the gap bookkeeping of an attached online interpolator (online_interpolators.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zentra/engine/forecasting/model.hpp"

namespace zentra::engine {

class OnlineInterpolator;

class ForecastingModel {
public:
    // Longest run of skipped ticks one update may fill, and longest horizon served.
    static constexpr std::int64_t kMaxStep = 1'000'000;

    explicit ForecastingModel(std::unique_ptr<OnlineModel> model,
                              std::shared_ptr<const OnlineInterpolator> interpolator = nullptr);
    ForecastingModel(const ForecastingModel &other);
    ForecastingModel &operator=(const ForecastingModel &) = delete;

    // One observation at time t (strictly after the last one taken or held back).  A
    // non-finite value is a missing observation; ticks skipped since the last update
    // are missing too.  With an interpolator, an observation that opens a gap and the
    // ones after it are held back until the gap closes; `last_time_updated` stays
    // before the gap meanwhile.  A time more than kMaxStep intervals ahead is refused
    // and leaves the model unchanged.
    void update(std::int64_t t, double y);
    // Raises as `update(t, ...)` would refuse t, changing nothing; otherwise the number
    // of steps t lies after the last observation taken or held back.
    std::int64_t check_time(std::int64_t t) const;
    void update_batch(const std::int64_t *t, const double *y, std::size_t n);

    bool is_initialized() const { return initialized_; }
    // NaN before initialisation; the stored one-step prediction at the last update time.
    // An open gap closes first (the one change these const requests make, as for to_bytes).
    double forecast_at(double t) const;
    // [-inf, +inf] before initialisation.  An open gap closes first.
    std::pair<double, double> bounds_at(double t, double confidence) const;
    // Closes an open gap with the values at hand.
    void close_gaps();
    const std::shared_ptr<const OnlineInterpolator> &interpolator() const { return interp_; }
    // Attaches an interpolator (the state read back without one, by pickling).
    void set_interpolator(std::shared_ptr<const OnlineInterpolator> interpolator);
    // Observations held back behind an open gap.
    std::size_t held_back() const;
    void reset();

    std::int64_t last_time_updated() const { return count_ > 0 ? last_t_ : -1; }
    double average_interval() const;
    std::size_t required_count() const { return model_->required_count(); }
    std::size_t buffered() const { return buffer_.size(); }
    // True when the next observation completes the training buffer (a fit follows).
    bool fit_due() const { return !initialized_ && buffer_.size() + 1 >= next_fit_; }
    // Mean squared one-step error over the error history (NaN when empty).
    double error_variance() const;
    Description describe() const;
    const OnlineModel &model() const { return *model_; }

    // The state closes an open gap first.  `with_interpolator` false leaves the
    // interpolator out (pickling passes it as an object of its own, so that objects
    // shared inside one pickle stay shared); its bookkeeping is kept.
    std::string to_bytes() const { return to_bytes(true); }
    std::string to_bytes(bool with_interpolator) const;
    static std::unique_ptr<ForecastingModel> from_bytes(std::string_view bytes);

private:
    ForecastingModel() = default;
    // An entry held back behind a gap: a valid observation (ticks 1), or a block of
    // missing ticks (y NaN) holding `obs` missing observations, the last at `t_obs`,
    // and skipped ticks.  A block keeps growing while no valid value comes, so a long
    // run of missing values holds O(1) memory.  `t_from`, `t_to` and `span` are the
    // update that made the entry (the k steps from t_from to t_to).
    struct Held {
        double y;
        std::int64_t ticks;
        std::int64_t obs;
        std::int64_t t_obs;
        std::int64_t t_from;
        std::int64_t t_to;
        std::int64_t span;
    };
    void step(double y, bool observed = true);
    void take(std::int64_t t, double y);
    void resolve(bool force);
    void fill_gap(const Held &gap, std::size_t first_after);
    void remember(double y);
    void try_fit();
    void record_error(double actual, double predicted);
    void invalidate() const;
    std::int64_t horizon(double t) const;
    double forecast_h(std::int64_t h) const;
    double variance_h(std::int64_t h) const;

    std::unique_ptr<OnlineModel> model_;
    bool has_time_ = false;
    std::int64_t first_t_ = 0;
    std::int64_t last_t_ = 0;
    std::int64_t count_ = 0;
    std::vector<double> buffer_;
    std::size_t next_fit_ = 0;
    bool initialized_ = false;
    double last_prediction_ = 0.0;
    // Error history: every error as running sums, or the last `window` in a ring.
    double err_sum_ = 0.0;
    std::int64_t err_count_ = 0;
    std::vector<double> ring_;
    std::size_t ring_pos_ = 0;

    // Online interpolation: the attached interpolator, ticks taken so far, the last
    // valid values taken (tick, value) in a ring, and the entries held back.
    std::shared_ptr<const OnlineInterpolator> interp_;
    std::int64_t ticks_ = 0;
    std::vector<std::pair<std::int64_t, double>> recent_;
    std::size_t recent_pos_ = 0;
    std::vector<Held> held_;
    std::int64_t recv_last_t_ = 0;  // last time taken or held back
    std::int64_t recv_count_ = 0;
    bool resolving_ = false;
    std::vector<double> scratch_;

    mutable std::vector<double> forecasts_;
    mutable std::vector<double> psi_;
    mutable std::vector<double> variance_;  // variance_[h-1] = V_h
};

}  // namespace zentra::engine
