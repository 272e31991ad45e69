// ARIMA and ARMA models: the differencing order by the KPSS test, conditional
// sum-of-squares fits, an order search by AICc, the innovations recursion online,
// and h-step variances from the psi weights of the integrated model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentra/engine/core/fields.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/model.hpp"

namespace zentra::engine {

// Roots of admissible AR and MA polynomials lie outside this radius.
constexpr double kRootMargin = 1.0001;

struct ARIMAConfig {
    static constexpr int kMaxOrder = 5;
    // The longest buffer fitted; older points drop out before the fit.
    static constexpr std::size_t kMaxBuffer = 300000;
    static constexpr int kMaxAutoDifferences = 2;
    // Orders searched over a full grid up to this many candidates, stepwise beyond.
    static constexpr std::size_t kFullGridLimit = 16;
    static constexpr std::size_t kMaxStepwiseFits = 64;

    bool arma = false;  // built as an ARMA algorithm (d = 0)
    std::int64_t error_horizon_length = 1;
    bool use_full_error_history = true;
    bool force_model = false;
    std::int64_t min_training_data = -1;
    std::int64_t p_min = 0;
    std::int64_t p_max = -1;
    std::int64_t d = -1;
    std::int64_t q_min = 0;
    std::int64_t q_max = -1;

    // The fields in state order (see fields.hpp); the settings leave `arma` out.
    template <class V>
    static void fields(V &&v) {
        v(Field{.name = "arma", .listed = false}, &ARIMAConfig::arma);
        v(Field{"error_horizon_length"}, &ARIMAConfig::error_horizon_length);
        v(Field{"use_full_error_history"}, &ARIMAConfig::use_full_error_history);
        v(Field{"force_model"}, &ARIMAConfig::force_model);
        v(Field{"min_training_data"}, &ARIMAConfig::min_training_data);
        v(Field{"p_min"}, &ARIMAConfig::p_min);
        v(Field{"p_max"}, &ARIMAConfig::p_max);
        v(Field{"d"}, &ARIMAConfig::d);
        v(Field{"q_min"}, &ARIMAConfig::q_min);
        v(Field{"q_max"}, &ARIMAConfig::q_max);
    }

    static ARIMAConfig arima(std::int64_t error_horizon_length, bool use_full_error_history, bool force_model,
                             std::int64_t min_training_data, std::int64_t p_min, std::int64_t p_max, std::int64_t d,
                             std::int64_t q_min, std::int64_t q_max);
    // ARIMA with d = 0, no forced model, the full error history and horizon 1.
    static ARIMAConfig arma_model(std::int64_t min_training_data, std::int64_t p_min, std::int64_t p_max,
                                  std::int64_t q_min, std::int64_t q_max);

    // Effective order bounds: a negative maximum means kMaxOrder; maxima are capped
    // at kMaxOrder and minima are at least 0.
    int max_p() const;
    int max_q() const;
    int min_p() const;
    int min_q() const;
    bool automatic_d() const { return d < 0; }
    // R: min_training_data when positive, else 10 + 2 (p^ + q^) + d^ (d^ = 2 when
    // automatic), which is 32 with the defaults.
    std::size_t required_count() const;
    // Whether (p, d, q) may be fitted on n points: n >= 3 (p + q + 1) + d + 5.
    static bool order_fits(std::size_t n, int p, int d, int q);

    void write(StateWriter &w) const;
    static ARIMAConfig read(StateReader &r);
};

// An ARMA(p, q) of the d-th difference w of a series:
//   w_t - mean = sum_i ar_i (w_{t-i} - mean) + e_t + sum_j ma_j e_{t-j}
// (the mean is present only when d = 0).
struct ARIMAFit {
    int p = 0;
    int d = 0;
    int q = 0;
    bool has_mean = false;
    double mean = 0.0;
    std::vector<double> ar;
    std::vector<double> ma;
    double sigma2 = kNaN;  // mean squared conditional residual
    double aicc = kInf;
    bool converged = false;
    std::size_t iterations = 0;

    // AR and MA roots outside kRootMargin, a finite residual variance, a converged solver.
    bool admissible() const;
};

// Conditional-sum-of-squares fit of an ARMA(p, q) to w (residuals from t = p on,
// earlier errors taken as 0).  AR-only models are solved exactly by least squares;
// the others start from a two-stage long-AR regression and are refined by
// Levenberg-Marquardt on the residual vector.
ARIMAFit css_fit(const std::vector<double> &w, int p, int q, bool with_mean);

// Conditional residuals of the fitted coefficients on w (entries before p are 0).
std::vector<double> css_residuals(const std::vector<double> &w, const ARIMAFit &fit);

// True when every root of 1 + c_1 z + ... + c_k z^k lies outside `radius`.
bool roots_outside(const std::vector<double> &c, double radius = kRootMargin);
// Scales c_i by r^i so that every root lies outside 1.01; unchanged when the roots
// already lie outside kRootMargin.
void scale_into_admissible(std::vector<double> &c);

// The AR coefficients of phi(B) (1 - B)^d: y_t = sum_{i=1}^{p+d} a_i y_{t-i} + ...
std::vector<double> integrated_ar(const std::vector<double> &ar, int d);
// Extends psi (psi_0 = 1, psi_j = ma_j + sum_i ar_i psi_{j-i}) to `count` weights.
void extend_psi_weights(const std::vector<double> &ar, const std::vector<double> &ma, std::vector<double> &psi,
                        std::size_t count);

// The differencing order and orders chosen on y, with the fitted coefficients.
struct ARIMASelection {
    bool found = false;  // an admissible (or forced) model exists
    bool forced = false;
    ARIMAFit fit;
    double kpss = kNaN;  // statistic of the undifferenced series (automatic d only)
    std::size_t fits = 0;
};
ARIMASelection arima_select(const std::vector<double> &y, const ARIMAConfig &config);

class ARIMAModel final : public OnlineModel {
public:
    explicit ARIMAModel(ARIMAConfig config) : config_(config) {}
    std::unique_ptr<OnlineModel> clone() const override { return std::make_unique<ARIMAModel>(*this); }
    ModelKind kind() const override { return ModelKind::ARIMA; }
    std::size_t required_count() const override { return config_.required_count(); }
    std::size_t error_window() const override;
    bool fit(const std::vector<double> &y, std::vector<double> &in_sample) override;
    double predict_next() const override;
    void absorb(double y) override;
    void extend_forecasts(std::vector<double> &f, std::size_t count) const override;
    void extend_psi(std::vector<double> &c, std::size_t count) const override;
    void reset() override;
    void write(StateWriter &w) const override;
    static std::unique_ptr<ARIMAModel> read(StateReader &r);
    Description describe() const override;

    const ARIMAConfig &config() const { return config_; }
    bool fitted() const { return fitted_; }
    const ARIMAFit &coefficients() const { return fit_; }

private:
    void prepare();

    ARIMAConfig config_;
    bool fitted_ = false;
    bool forced_ = false;
    double kpss_ = kNaN;
    std::size_t fits_ = 0;
    ARIMAFit fit_;
    // The integrated recursion y_t = c + sum a_i y_{t-i} + e_t + sum ma_j e_{t-j}.
    std::vector<double> integrated_;
    double constant_ = 0.0;
    std::vector<double> recent_y_;  // the last p + d values, oldest first
    std::vector<double> recent_e_;  // the last q errors, oldest first
};

class RegularARIMAAlgorithm : public ForecastAlgorithm {
public:
    explicit RegularARIMAAlgorithm(ARIMAConfig config) : config_(config) {}
    std::unique_ptr<OnlineModel> create_model() const override { return std::make_unique<ARIMAModel>(config_); }
    std::string to_bytes() const override;
    // The algorithm stored by to_bytes (an ARMA algorithm when it was one).
    static std::shared_ptr<RegularARIMAAlgorithm> from_bytes(const std::string &bytes);
    const ARIMAConfig &config() const { return config_; }

private:
    ARIMAConfig config_;
};

class RegularARMAAlgorithm final : public RegularARIMAAlgorithm {
public:
    explicit RegularARMAAlgorithm(ARIMAConfig config) : RegularARIMAAlgorithm(config) {}
};

}  // namespace zentra::engine
