// BATS, simplified: an optional Box-Cox transform, innovations-form exponential
// smoothing with a level, an optional damped trend, up to two seasonal state rings
// and optional AR(1) errors, all in transformed space.
//
// Fit at R samples: lambda on a 0.05 grid by the variance-stabilising rule (every
// value positive and the transform asked for, else 1); up to two seasons from the
// FFT selector on the transformed buffer, each at most R / 2; the four candidates
// {no trend, damped trend} x {no AR, AR(1)} fitted in this order by the bounded
// Nelder-Mead on the one-step SSE; the lowest AIC wins (ties to the earlier one).
//
// Recursion (z the transformed value, d the error process):
//   zhat_t = l + phi b + s1[t] + s2[t] + rho d_{t-1},  e_t = z_t - zhat_t
//   d_t = rho d_{t-1} + e_t,  l += phi b + alpha d_t,  b = phi b + beta d_t,
//   s_i[t] += gamma_i d_t  (each season a ring, O(1) per step)
// A missing value, or a value <= 0 when lambda < 1 (it has no transform), takes
// e_t = 0.  Forecasts are the back-transformed medians of the transformed forecasts;
// the variance weights are the model's impulse response in transformed space.  The
// one-step errors behind the intervals are taken in transformed space too, and an
// interval is symmetric there, around the transformed point forecast, and mapped back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentra/engine/forecasting/model.hpp"

namespace zentra::engine {

struct BATSConfig {
    static constexpr std::int64_t kDefaultTrainingSampleSize = 8;
    std::int64_t training_sample_size = kDefaultTrainingSampleSize;
    bool box_cox = false;

    // R: the sample size, a value <= 0 giving 8.
    std::size_t required_count() const;
};

// Box-Cox transform and its inverse (lambda in [0, 1]; 0 is the logarithm).  The
// transform of a value <= 0 is NaN when lambda < 1; the inverse clamps to 0 where
// lambda * z + 1 <= 0.
double box_cox(double y, double lambda);
double inverse_box_cox(double z, double lambda);
// The variance-stabilising lambda of y on the grid 0, 0.05, ..., 1: the smallest
// coefficient of variation of sd_b / mean_b^(1 - lambda) over consecutive blocks of
// `block` points (ties to the smaller lambda).  1 when a value is <= 0 or there are
// fewer than two blocks.
double box_cox_lambda(const std::vector<double> &y, std::size_t block);

struct BATSParams {
    bool trend = false;
    bool ar = false;
    double alpha = 0.0;
    double beta = 0.0;
    double phi = 1.0;
    double gamma1 = 0.0;
    double gamma2 = 0.0;
    double rho = 0.0;
};

struct BATSState {
    double level = 0.0;
    double trend = 0.0;
    double d = 0.0;  // last value of the error process
    std::vector<double> s1, s2;  // rings; s[pos] applies to the next value
    std::size_t pos1 = 0, pos2 = 0;
};

class BATSModel final : public OnlineModel {
public:
    explicit BATSModel(BATSConfig config) : config_(config) {}
    std::unique_ptr<OnlineModel> clone() const override { return std::make_unique<BATSModel>(*this); }
    ModelKind kind() const override { return ModelKind::BATS; }
    std::size_t required_count() const override { return config_.required_count(); }
    std::size_t error_window() const override { return 0; }
    // Errors and intervals are taken in the Box-Cox scale of the fit.
    double to_error_scale(double y) const override { return lambda_ == 1.0 ? y : box_cox(y, lambda_); }
    double from_error_scale(double z) const override { return lambda_ == 1.0 ? z : inverse_box_cox(z, lambda_); }
    bool fit(const std::vector<double> &y, std::vector<double> &in_sample) override;
    double predict_next() const override;
    void absorb(double y) override;
    void extend_forecasts(std::vector<double> &f, std::size_t count) const override;
    void extend_psi(std::vector<double> &c, std::size_t count) const override;
    void reset() override;
    void write(StateWriter &w) const override;
    static std::unique_ptr<BATSModel> read(StateReader &r);
    Description describe() const override;

    const BATSConfig &config() const { return config_; }

private:
    double predict_z() const;
    void absorb_z(double z);

    BATSConfig config_;
    bool fitted_ = false;
    double lambda_ = 1.0;
    BATSParams params_;
    BATSState state_;
    double aic_ = 0.0;
    // The impulse response depends on the parameters only: kept across updates.
    mutable std::vector<double> psi_;
    mutable BATSState psi_sim_;
    // Response of the h-step forecast to the last error-process value (AR(1) only).
    mutable std::vector<double> ar_response_;
    mutable BATSState ar_sim_;
};

class BATSAlgorithm final : public ForecastAlgorithm {
public:
    explicit BATSAlgorithm(BATSConfig config) : config_(config) {}
    std::unique_ptr<OnlineModel> create_model() const override { return std::make_unique<BATSModel>(config_); }
    std::string to_bytes() const override;
    static std::shared_ptr<BATSAlgorithm> from_bytes(const std::string &bytes);
    const BATSConfig &config() const { return config_; }

private:
    BATSConfig config_;
};

}  // namespace zentra::engine
