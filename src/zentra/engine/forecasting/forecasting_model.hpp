// A forecasting model fed point by point: time stamps, missing values, the
// training buffer, the error history behind the intervals, the stored one-step
// prediction of the last observation, and forecast / variance caches by horizon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zentra/engine/forecasting/model.hpp"

namespace zentra::engine {

class ForecastingModel {
public:
    // Longest run of skipped ticks one update may fill, and longest horizon served.
    static constexpr std::int64_t kMaxStep = 1'000'000;

    explicit ForecastingModel(std::unique_ptr<OnlineModel> model);
    ForecastingModel(const ForecastingModel &other);
    ForecastingModel &operator=(const ForecastingModel &) = delete;

    // One observation at time t (strictly after the last one).  A non-finite value
    // is a missing observation; ticks skipped since the last update are missing too.
    void update(std::int64_t t, double y);
    void update_batch(const std::int64_t *t, const double *y, std::size_t n);

    bool is_initialized() const { return initialized_; }
    // NaN before initialisation; the stored one-step prediction at the last update time.
    double forecast_at(double t) const;
    // [-inf, +inf] before initialisation.
    std::pair<double, double> bounds_at(double t, double confidence) const;
    void reset();

    std::int64_t last_time_updated() const { return has_time_ ? last_t_ : -1; }
    double average_interval() const;
    std::size_t required_count() const { return model_->required_count(); }
    std::size_t buffered() const { return buffer_.size(); }
    // True when the next observation completes the training buffer (a fit follows).
    bool fit_due() const { return !initialized_ && buffer_.size() + 1 >= next_fit_; }
    // Mean squared one-step error over the error history (NaN when empty).
    double error_variance() const;
    Description describe() const;
    const OnlineModel &model() const { return *model_; }

    std::string to_bytes() const;
    static std::unique_ptr<ForecastingModel> from_bytes(std::string_view bytes);

private:
    ForecastingModel() = default;
    void step(double y);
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

    mutable std::vector<double> forecasts_;
    mutable std::vector<double> psi_;
    mutable std::vector<double> variance_;  // variance_[h-1] = V_h
};

}  // namespace zentra::engine
