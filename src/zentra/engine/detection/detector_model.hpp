// The forecasting model an anomaly detector shares with its caller: a single engine
// forecasting model or a dynamic selection, which answer the same requests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

class ForecastingModel;
class DynamicSelection;

class DetectorModel {
public:
    DetectorModel() = default;
    explicit DetectorModel(std::shared_ptr<ForecastingModel> model) : single_(std::move(model)) {}
    explicit DetectorModel(std::shared_ptr<DynamicSelection> selection) : selection_(std::move(selection)) {}

    bool empty() const { return !single_ && !selection_; }
    const std::shared_ptr<ForecastingModel> &single() const { return single_; }
    const std::shared_ptr<DynamicSelection> &selection() const { return selection_; }
    // The same model: the same engine object.
    bool same(const DetectorModel &o) const { return single_ == o.single_ && selection_ == o.selection_; }

    bool is_initialized() const;
    double forecast_at(double t) const;
    std::pair<double, double> bounds_at(double t, double confidence) const;
    // Raises as update(t, ...) would refuse t, changing nothing.
    void check_time(std::int64_t t) const;
    void update(std::int64_t t, double y);
    void reset();
    std::int64_t last_time_updated() const;

    // Kind (0 none, 1 single, 2 selection) and, for a model, its whole state.
    void write(StateWriter &w) const;
    static DetectorModel read(StateReader &r);

private:
    std::shared_ptr<ForecastingModel> single_;
    std::shared_ptr<DynamicSelection> selection_;
};

// The pointwise test: true when the model is initialised, the value is finite and it
// lies outside the model's bounds at t.  The model is only asked (an open gap of its
// interpolator closes, as for any bounds request).
bool outside_bounds(const DetectorModel &model, double t, double value, double confidence);

}  // namespace zentra::engine
