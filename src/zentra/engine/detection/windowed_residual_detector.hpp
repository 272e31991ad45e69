// Windowed residual anomaly detector: the residuals of a shared forecasting model,
// judged by a shared windowed KNN detector.
//
// is_anomaly(t, v):
//   1. when the model is initialised: r = v - forecast_at(t), taken before the update,
//      and the flag is the KNN detector's is_anomaly(t, r);
//   2. otherwise the flag is false and the KNN detector is not fed;
//   3. the model takes (t, v) in both cases.
// A time stamp that the model or the KNN detector would refuse is refused before
// anything changes.  `regular_interval`, `window_size` and the interpolator are kept as
// given; the KNN detector's own settings place the residuals on its grid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zentra/engine/detection/detector_model.hpp"
#include "zentra/engine/detection/windowed_knn_detector.hpp"

namespace zentra::engine {

class WindowedResidualDetector {
public:
    WindowedResidualDetector(double regular_interval, std::int64_t window_size,
                             std::shared_ptr<const OnlineInterpolator> interpolator, DetectorModel model,
                             std::shared_ptr<WindowedKNNDetector> knn);
    WindowedResidualDetector(const WindowedResidualDetector &) = default;
    WindowedResidualDetector &operator=(const WindowedResidualDetector &) = delete;

    bool is_anomaly(std::int64_t t, double v);
    // Resets the KNN detector and the model.
    void reset();

    double regular_interval() const { return regular_interval_; }
    std::int64_t window_size() const { return window_size_; }
    const std::shared_ptr<const OnlineInterpolator> &interpolator() const { return interp_; }
    const DetectorModel &model() const { return model_; }
    const std::shared_ptr<WindowedKNNDetector> &knn() const { return knn_; }
    void set_parts(std::shared_ptr<const OnlineInterpolator> interpolator, DetectorModel model,
                   std::shared_ptr<WindowedKNNDetector> knn);

    // `with_parts` false leaves the model, the KNN detector and the interpolator out
    // (pickling passes them as objects of their own).
    std::string to_bytes(bool with_parts = true) const;
    static std::unique_ptr<WindowedResidualDetector> from_bytes(std::string_view bytes);

private:
    double regular_interval_;
    std::int64_t window_size_;
    std::shared_ptr<const OnlineInterpolator> interp_;
    DetectorModel model_;
    std::shared_ptr<WindowedKNNDetector> knn_;
};

}  // namespace zentra::engine
