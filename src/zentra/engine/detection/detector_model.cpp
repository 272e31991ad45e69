/*
 * Forwards each request to whichever of the two shared pointers is set, trying the single model
 * first, and throws EngineError when neither is. Copies share the model object, so an update made
 * through a detector is seen by everyone holding that model. Saving writes a kind byte followed by
 * the model's own bytes, and reading builds a new object, so sharing with other holders is not
 * restored.
 */
#include "zentra/engine/detection/detector_model.hpp"

#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/dynamic_selection.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"

namespace zentra::engine {

namespace {
[[noreturn]] void no_model() { throw EngineError("the detector has no forecasting model"); }
}  // namespace

// Expands to a whole function body. It needs no return at the end because no_model never returns,
// and returning the call also works in the void functions.
#define ZENTRA_WITH_MODEL(expr)            \
    if (single_) return single_->expr;     \
    if (selection_) return selection_->expr; \
    no_model();

bool DetectorModel::is_initialized() const { ZENTRA_WITH_MODEL(is_initialized()) }
double DetectorModel::forecast_at(double t) const { ZENTRA_WITH_MODEL(forecast_at(t)) }
std::pair<double, double> DetectorModel::bounds_at(double t, double c) const { ZENTRA_WITH_MODEL(bounds_at(t, c)) }
void DetectorModel::update(std::int64_t t, double y) { ZENTRA_WITH_MODEL(update(t, y)) }
void DetectorModel::reset() { ZENTRA_WITH_MODEL(reset()) }
std::int64_t DetectorModel::last_time_updated() const { ZENTRA_WITH_MODEL(last_time_updated()) }

void DetectorModel::check_time(std::int64_t t) const {
    if (single_) {
        single_->check_time(t);
        return;
    }
    if (selection_) return selection_->check_time(t);
    no_model();
}

#undef ZENTRA_WITH_MODEL

void DetectorModel::write(StateWriter &w) const {
    if (single_) {
        w.u8(1);
        w.text(single_->to_bytes());
    } else if (selection_) {
        w.u8(2);
        w.text(selection_->to_bytes());
    } else {
        w.u8(0);
    }
}

DetectorModel DetectorModel::read(StateReader &r) {
    switch (r.u8()) {
        // Kind 0 gives an empty model, on which every forwarded request throws until it is
        // replaced.
        case 0: return {};
        case 1: return DetectorModel(std::shared_ptr<ForecastingModel>(ForecastingModel::from_bytes(r.text())));
        case 2: return DetectorModel(std::shared_ptr<DynamicSelection>(DynamicSelection::from_bytes(r.text())));
        default: throw EngineError("corrupt engine state (detector model kind)");
    }
}

bool outside_bounds(const DetectorModel &model, double t, double value, double confidence) {
    if (!model.is_initialized() || !std::isfinite(value)) return false;
    const auto [lower, upper] = model.bounds_at(t, confidence);
    // A value equal to a bound is inside, and NaN bounds make both comparisons false, so they
    // never mark a point.
    return value < lower || value > upper;
}

}  // namespace zentra::engine
