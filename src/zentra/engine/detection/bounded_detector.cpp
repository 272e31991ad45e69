/*
 * Judges points one at a time against the interval of a forecasting model and then feeds them to
 * that model. The only state of its own that changes from point to point is run_, the count of
 * anomalies reported in a row. The saved form holds the settings, the run and optionally the
 * model, and is read back in the order it was written.
 */
#include "zentra/engine/detection/bounded_detector.hpp"

#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

BoundedDetector::BoundedDetector(DetectorModel model, double confidence, std::int64_t max_consecutive,
                                 bool update_anomalies)
    : model_(std::move(model)),
      confidence_(confidence),
      max_consecutive_(max_consecutive < 0 ? 0 : max_consecutive),
      update_anomalies_(update_anomalies) {
    two_sided_normal_quantile(confidence);  // refuses a confidence outside [0, 1]
}

Judged BoundedDetector::judge(std::int64_t t, double v) {
    model_.check_time(t);
    Judged j;
    const auto [lower, upper] = model_.bounds_at(static_cast<double>(t), confidence_);
    j.lower = lower;
    j.upper = upper;
    bool anomaly = model_.is_initialized() && std::isfinite(v) && (v < lower || v > upper);
    if (anomaly) {
        // With max_consecutive_ 2, the first two outliers in a row are flagged and set run_ to 1
        // and 2; the third gives 2 + 1 > 2, passes as normal and reaches the model with its value.
        // At 0 there is no limit.
        if (max_consecutive_ > 0 && run_ + 1 > max_consecutive_) {
            anomaly = false;  // the level change is accepted
            run_ = 0;
        } else {
            ++run_;
        }
    } else {
        run_ = 0;
    }
    model_.update(t, anomaly && !update_anomalies_ ? kNaN : v);
    j.flag = anomaly;
    return j;
}

void BoundedDetector::reset() {
    run_ = 0;
    model_.reset();
}

std::string BoundedDetector::to_bytes(bool with_model) const {
    StateWriter w(StateTag::BoundedAnomalyDetector);
    w.f64(confidence_);
    w.i64(max_consecutive_);
    w.boolean(update_anomalies_);
    w.i64(run_);
    if (with_model)
        model_.write(w);
    else
        w.u8(0);
    return w.take();
}

std::unique_ptr<BoundedDetector> BoundedDetector::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::BoundedAnomalyDetector);
    const double confidence = r.f64();
    const std::int64_t max_consecutive = r.i64();
    const bool update = r.boolean();
    const std::int64_t run = r.i64();
    DetectorModel model = DetectorModel::read(r);
    r.finish();
    // judge never leaves run_ above a positive limit, so a larger stored run cannot come from
    // to_bytes.
    if (max_consecutive < 0 || run < 0 || (max_consecutive > 0 && run > max_consecutive))
        throw EngineError("corrupt engine state (bounded anomaly detector)");
    auto d = std::make_unique<BoundedDetector>(std::move(model), confidence, max_consecutive, update);
    d->run_ = run;
    return d;
}

}  // namespace zentra::engine
