// Dynamic selection among four forecasting models fed the same points: Holt-Winters
// additive and multiplicative (sample-count form with a season selector), ARIMA with
// its defaults and BATS without Box-Cox, each sized by the training count n.
//
// Every candidate takes every point.  The selection is initialised as soon as one
// candidate is.  A candidate's rating is the mean squared one-step error of its last
// `error_history_length` (at least 1) predictions made after its initialisation; a
// candidate that has made none yet is rated by its own error variance (the in-sample
// errors of its fit).  The best is the lowest rating, ties to list order, chosen
// again after every update.  Forecasts and bounds at a later time come from the
// best; at the last update time they come from the candidate that was best when the
// point arrived (the prediction the point was judged with).
//
// The multiplicative candidate is dropped for good once a value <= 0 arrives, and any
// candidate whose update raises is dropped too: a candidate's refusal never reaches
// the caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zentra/engine/forecasting/forecasting_model.hpp"

namespace zentra::engine {

class DynamicSelection {
public:
    static constexpr std::size_t kCandidates = 4;

    // `interpolator` (null for none; not a forecasting one) fills the gaps of every
    // candidate; the candidates' states carry it.
    DynamicSelection(std::int64_t error_history_length, std::int64_t min_training_data,
                     std::shared_ptr<const OnlineInterpolator> interpolator = nullptr);
    DynamicSelection(const DynamicSelection &other);
    DynamicSelection &operator=(const DynamicSelection &) = delete;

    void update(std::int64_t t, double y);
    // Raises as `update(t, ...)` would refuse t, changing nothing.
    void check_time(std::int64_t t) const;
    void update_batch(const std::int64_t *t, const double *y, std::size_t n);
    bool is_initialized() const;
    double forecast_at(double t) const;
    std::pair<double, double> bounds_at(double t, double confidence) const;
    void reset();

    std::int64_t last_time_updated() const { return count_ > 0 ? last_t_ : -1; }
    double average_interval() const;
    // The candidate forecasts and bounds come from (-1 before initialisation).
    int best() const { return best_; }
    // Ratings in list order (NaN: not initialised or dropped).
    std::array<double, kCandidates> ratings() const;
    bool active(std::size_t i) const { return active_[i]; }
    const ForecastingModel &candidate(std::size_t i) const { return *candidates_[i]; }
    Description describe() const;

    std::int64_t error_history_length() const { return ehl_; }
    std::int64_t min_training_data() const { return mtd_; }

    std::string to_bytes() const;
    static std::unique_ptr<DynamicSelection> from_bytes(std::string_view bytes);

private:
    DynamicSelection() = default;
    std::size_t window() const { return static_cast<std::size_t>(std::max<std::int64_t>(1, ehl_)); }
    double rating(std::size_t i) const;
    void choose();

    std::int64_t ehl_ = 1;
    std::int64_t mtd_ = 0;
    std::array<std::unique_ptr<ForecastingModel>, kCandidates> candidates_;
    std::array<bool, kCandidates> active_{};
    std::array<std::vector<double>, kCandidates> errors_;  // squared errors, rings
    std::array<std::size_t, kCandidates> error_pos_{};
    int best_ = -1;
    int judged_ = -1;  // best when the last point arrived
    std::int64_t first_t_ = 0;
    std::int64_t last_t_ = 0;
    std::int64_t count_ = 0;
};

// The configuration a dynamic selection is created from.  It is no single model:
// `create_model` refuses, `create_selection` makes the selection.  Its state is that
// of an untrained selection with the same configuration.
class DynamicSelectionAlgorithm final : public ForecastAlgorithm {
public:
    DynamicSelectionAlgorithm(std::int64_t error_history_length, std::int64_t min_training_data)
        : ehl_(error_history_length), mtd_(min_training_data) {}
    std::unique_ptr<OnlineModel> create_model() const override;
    std::unique_ptr<DynamicSelection> create_selection(
        std::shared_ptr<const OnlineInterpolator> interpolator = nullptr) const {
        return std::make_unique<DynamicSelection>(ehl_, mtd_, std::move(interpolator));
    }
    std::string to_bytes() const override { return create_selection()->to_bytes(); }
    static std::shared_ptr<DynamicSelectionAlgorithm> from_bytes(const std::string &bytes);
    std::int64_t error_history_length() const { return ehl_; }
    std::int64_t min_training_data() const { return mtd_; }

private:
    std::int64_t ehl_;
    std::int64_t mtd_;
};

}  // namespace zentra::engine
