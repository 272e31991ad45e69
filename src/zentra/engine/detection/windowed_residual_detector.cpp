/*
 * Scores each value by its forecast residual: the model predicts, the KNN detector judges the
 * difference, then the model learns the value. The KNN detector is held by shared pointer, so
 * copies of this object feed and reset the same one. Serialisation writes the settings, then
 * interpolator, model and KNN detector in a fixed order that from_bytes must mirror.
 */
#include "zentra/engine/detection/windowed_residual_detector.hpp"

#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"

namespace zentra::engine {

WindowedResidualDetector::WindowedResidualDetector(double regular_interval, std::int64_t window_size,
                                                   std::shared_ptr<const OnlineInterpolator> interpolator,
                                                   DetectorModel model, std::shared_ptr<WindowedKNNDetector> knn)
    : regular_interval_(regular_interval),
      window_size_(window_size),
      interp_(std::move(interpolator)),
      model_(std::move(model)),
      knn_(std::move(knn)) {}

void WindowedResidualDetector::set_parts(std::shared_ptr<const OnlineInterpolator> interpolator, DetectorModel model,
                                         std::shared_ptr<WindowedKNNDetector> knn) {
    interp_ = std::move(interpolator);
    model_ = std::move(model);
    knn_ = std::move(knn);
}

bool WindowedResidualDetector::is_anomaly(std::int64_t t, double v) {
    if (!knn_) throw EngineError("the residual detector has no KNN detector");
    // Both time checks come before the calls that change state, so a refused t throws while model
    // and KNN detector still agree on the last point.
    model_.check_time(t);
    bool flag = false;
    if (model_.is_initialized()) {
        const double r = v - model_.forecast_at(static_cast<double>(t));
        knn_->check_time(t);
        flag = knn_->is_anomaly(t, r);
    }
    // Updating last keeps v out of its own forecast; earlier, the residual would shrink and hide
    // the anomaly.
    model_.update(t, v);
    return flag;
}

void WindowedResidualDetector::reset() {
    if (knn_) knn_->reset();
    model_.reset();
}

std::string WindowedResidualDetector::to_bytes(bool with_parts) const {
    StateWriter w(StateTag::WindowedResidualAnomalyDetector);
    w.f64(regular_interval_);
    w.i64(window_size_);
    const bool ip = with_parts && interp_;
    w.boolean(ip);
    if (ip) interp_->write(w, true);
    // The reader expects a model here unconditionally, so a zero byte holds its place, whereas the
    // optional parts carry a boolean.
    if (with_parts)
        model_.write(w);
    else
        w.u8(0);
    const bool knn = with_parts && knn_;
    w.boolean(knn);
    if (knn) w.text(knn_->to_bytes());
    return w.take();
}

std::unique_ptr<WindowedResidualDetector> WindowedResidualDetector::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::WindowedResidualAnomalyDetector);
    const double ri = r.f64();
    const std::int64_t ws = r.i64();
    std::shared_ptr<const OnlineInterpolator> ip;
    if (r.boolean()) ip = OnlineInterpolator::read(r);
    DetectorModel model = DetectorModel::read(r);
    std::shared_ptr<WindowedKNNDetector> knn;
    if (r.boolean()) knn = WindowedKNNDetector::from_bytes(r.text());
    // Finishing the reader comes before construction, so an error there yields no detector.
    r.finish();
    return std::make_unique<WindowedResidualDetector>(ri, ws, std::move(ip), std::move(model), std::move(knn));
}

}  // namespace zentra::engine
