// The interface every online forecasting model of the engine implements, and the
// algorithm objects (immutable configurations) that create them.
//
// A model buffers nothing itself: `ForecastingModel` (forecasting_model.hpp) keeps
// time stamps, the training buffer, the error history and the forecast caches, and
// drives the model through `fit`, `predict_next`, `absorb` and the horizon
// extensions below.  Adding a model kind: implement OnlineModel, give it a
// ModelKind, and add its reader to read_online_model (model_registry.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

enum class ModelKind : std::uint16_t {
    HoltWinters = 1,
    ARIMA = 2,
    BATS = 3,
};

// Named parameters and states a model reports for inspection.
using Description = std::vector<std::pair<std::string, std::vector<double>>>;

class OnlineModel {
public:
    virtual ~OnlineModel() = default;
    virtual std::unique_ptr<OnlineModel> clone() const = 0;
    virtual ModelKind kind() const = 0;

    // Number of observations the model needs before its first fit (R).
    virtual std::size_t required_count() const = 0;
    // Length of the recent-error window behind the interval width; 0 means every
    // error since initialisation.
    virtual std::size_t error_window() const = 0;
    // True when interval widths scale with the forecast (errors are relative).
    virtual bool relative_errors() const { return false; }
    // The scale absolute one-step errors and interval widths are taken in, and back
    // (the identity by default; a model fitted on transformed values gives its
    // transform).  A value without a transform maps to NaN: its error is not recorded.
    virtual double to_error_scale(double y) const { return y; }
    virtual double from_error_scale(double z) const { return z; }

    // Fits on the training buffer (missing values already filled).  Returns false
    // when no admissible model exists yet.  On success the model's state has run
    // through the buffer and `in_sample[i]` holds the one-step prediction of y[i]
    // (NaN where the model makes none, e.g. during the first season).
    virtual bool fit(const std::vector<double> &y, std::vector<double> &in_sample) = 0;

    // One-step forecast of the next value.
    virtual double predict_next() const = 0;
    // Takes the next value; a non-finite value absorbs the model's own forecast.
    virtual void absorb(double y) = 0;
    // Appends h-step forecasts to `f` (f[h-1] is the h-step forecast) up to `count`.
    virtual void extend_forecasts(std::vector<double> &f, std::size_t count) const = 0;
    // Appends the weights c_j of the h-step variance multiplier
    // V_h = 1 + sum_{j=1}^{h-1} c_j^2 to `c` (c[0] is 1) up to `count`.
    virtual void extend_psi(std::vector<double> &c, std::size_t count) const = 0;

    // Back to untrained; configuration kept.
    virtual void reset() = 0;

    // Configuration and fitted state.
    virtual void write(StateWriter &w) const = 0;
    virtual Description describe() const = 0;
};

// Reads a model of `kind` written by OnlineModel::write.
std::unique_ptr<OnlineModel> read_online_model(ModelKind kind, StateReader &r);

// An engine algorithm: the configuration a forecasting model is created from.
class ForecastAlgorithm {
public:
    virtual ~ForecastAlgorithm() = default;
    virtual std::unique_ptr<OnlineModel> create_model() const = 0;
    virtual std::string to_bytes() const = 0;
};

}  // namespace zentra::engine
