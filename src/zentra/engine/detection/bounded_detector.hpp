// Bounded anomaly detector over a shared forecasting model.
//
// is_anomaly(t, v):
//   1. the bounds b of the shared model at t, taken before the update;
//   2. anomaly when the model is initialised, v is finite and v lies outside b;
//   3. with max_consecutive > 0, anomaly number max_consecutive + 1 in a row is
//      reported as normal (the level change is accepted) and the run starts again;
//   4. the model takes (t, v) unless the point is reported anomalous and
//      update_anomalies is false, in which case it takes (t, missing): its time
//      advances without the value.
// A time stamp the model would refuse is refused before anything changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zentra/engine/detection/detector_model.hpp"

namespace zentra::engine {

// One judged point: the flag and the model's bounds at t before the update.
struct Judged {
    bool flag = false;
    double lower = 0.0;
    double upper = 0.0;
};

class BoundedDetector {
public:
    BoundedDetector(DetectorModel model, double confidence, std::int64_t max_consecutive, bool update_anomalies);
    BoundedDetector(const BoundedDetector &) = default;
    BoundedDetector &operator=(const BoundedDetector &) = delete;

    bool is_anomaly(std::int64_t t, double v) { return judge(t, v).flag; }
    Judged judge(std::int64_t t, double v);
    // Clears the run of anomalies and resets the shared model.
    void reset();

    const DetectorModel &model() const { return model_; }
    void set_model(DetectorModel model) { model_ = std::move(model); }
    double confidence() const { return confidence_; }
    std::int64_t max_consecutive() const { return max_consecutive_; }
    bool update_anomalies() const { return update_anomalies_; }
    // Anomalies reported in a row up to the last point.
    std::int64_t consecutive() const { return run_; }

    // `with_model` false leaves the model out (pickling passes it as an object of its own).
    std::string to_bytes(bool with_model = true) const;
    static std::unique_ptr<BoundedDetector> from_bytes(std::string_view bytes);

private:
    DetectorModel model_;
    double confidence_;
    std::int64_t max_consecutive_;
    bool update_anomalies_;
    std::int64_t run_ = 0;
};

}  // namespace zentra::engine
