// Holt-Winters seasonal exponential smoothing, additive and multiplicative, with
// classical initial states, a grid search over the smoothing parameters with a
// variance-scale tie rule, an optional local refinement of the grid's choice, and
// analytic h-step variance multipliers.
//
// The refined fit (HWConfig::refine_fit, on by default) takes its initial states from
// every complete season of the training buffer, runs the same grid on them, then a
// bounded Nelder-Mead search on the grid's objective from the grid's choice (at most
// as many evaluations as the grid made), and keeps the search's point only when it
// scores lower.  Without it the fit is the grid alone on the initial states of the
// first two seasons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zentra/engine/core/fields.hpp"
#include "zentra/engine/forecasting/error_metric.hpp"
#include "zentra/engine/forecasting/model.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"

namespace zentra::engine {

// State encoding of the field types particular to Holt-Winters: a selector as a
// presence flag, then its delta and longest season; a metric as its index (u8).
void write_field(StateWriter &w, const std::optional<FFTSeasonSelector> &s);
void read_field(StateReader &r, std::optional<FFTSeasonSelector> &s);
void write_field(StateWriter &w, ErrorMetric m);
void read_field(StateReader &r, ErrorMetric &m);

struct HWConfig {
    static constexpr bool kDefaultIsDamped = false;
    static constexpr double kDefaultVarianceScaleThresholdPercent = 1.0;
    static constexpr ErrorMetric kDefaultTrainingErrorMetric = ErrorMetric::MSE;
    static constexpr bool kDefaultLimitParameterGridSearch = true;
    static constexpr std::int64_t kDefaultTrainingSampleCount = 32;
    static constexpr bool kDefaultRefineFit = true;

    bool multiplicative = false;
    std::int64_t error_horizon_length = 1;
    bool use_full_error_history = true;
    std::int64_t num_held_out = 0;
    std::optional<FFTSeasonSelector> selector;
    std::int64_t samples_per_season = 0;      // the season length without a selector
    std::int64_t max_samples_per_season = 0;  // the longest season with a selector
    std::int64_t training_season_count = 2;
    std::int64_t training_sample_count = 0;
    bool forced_initialization = true;
    bool damped = kDefaultIsDamped;
    double variance_scale_threshold_percent = kDefaultVarianceScaleThresholdPercent;
    ErrorMetric training_error_metric = kDefaultTrainingErrorMetric;
    bool limit_parameter_search = kDefaultLimitParameterGridSearch;
    bool refine_fit = kDefaultRefineFit;  // states of format 1 read it as false

    // The fields in state order (see fields.hpp).
    template <class V>
    static void fields(V &&v) {
        v(Field{"multiplicative", "setMultiplicative"}, &HWConfig::multiplicative);
        v(Field{"error_horizon_length", "setErrorHorizonLength"}, &HWConfig::error_horizon_length);
        v(Field{"use_full_error_history", "setUseFullErrorHistory"}, &HWConfig::use_full_error_history);
        v(Field{"num_held_out", "setNumHeldOut"}, &HWConfig::num_held_out);
        v(Field{"season_selector", "setSeasonSelector"}, &HWConfig::selector);
        v(Field{"samples_per_season", "setSamplesPerSeason"}, &HWConfig::samples_per_season);
        v(Field{"max_samples_per_season", "setMaxSamplesPerSeason"}, &HWConfig::max_samples_per_season);
        v(Field{"training_season_count", "setTrainingSeasonCount"}, &HWConfig::training_season_count);
        v(Field{"training_sample_count", "setTrainingSampleCount"}, &HWConfig::training_sample_count);
        v(Field{"forced_initialization", "setForcedInitialization"}, &HWConfig::forced_initialization);
        v(Field{"damped", "setDamped"}, &HWConfig::damped);
        v(Field{"variance_scale_threshold_percent", "setVarianceScaleOptimizationThresholdPercent",
                "variance_scale_optimization"},
          &HWConfig::variance_scale_threshold_percent);
        v(Field{"training_error_metric", "setTrainingErrorMetric"}, &HWConfig::training_error_metric);
        v(Field{"limit_parameter_search", "setLimitParameterSearch"}, &HWConfig::limit_parameter_search);
        v(Field{.name = "refine_fit", .setter = "setRefineFit", .listed = false, .since = 2}, &HWConfig::refine_fit);
    }

    // The training count R: the sample count when set, else season length (or the
    // longest season) times the season count (at least 2); R <= 0 gives 32.
    std::size_t required_count() const;
    // The fields of the first format; the added ones go at the end of the payload.
    void write(StateWriter &w) const;
    static HWConfig read(StateReader &r);
    void write_added(StateWriter &w) const;
    void read_added(StateReader &r);
};

// Smoothing parameters of one candidate.
struct HWParams {
    double alpha = 0.5;
    double beta = 0.1;
    double gamma = 0.1;
    double phi = 1.0;
};

// Initial states at time 0 (before the first observation): level, trend and the
// seasonal indices of times 1..m.
struct HWStates {
    double level = 0.0;
    double trend = 0.0;
    std::vector<double> seasonal;
};

// Classical initial states of a buffer for season length m (m = 1: no season): the
// line through the deseasonalised first two seasons and the seasonal indices
// against it, alternated until they settle.  With `every_season` the line goes
// through every complete season of the buffer and the multiplicative indices are
// least-squares factors (sum y * line / sum line^2) rather than mean ratios.
HWStates hw_initial_states(const std::vector<double> &y, std::size_t m, bool multiplicative,
                           bool every_season = false);
// c_j of the variance multiplier V_h = 1 + sum_{j<h} c_j^2.
double hw_psi(const HWParams &p, std::size_t m, std::size_t j);
// The candidate grid in search order (alpha, then beta, then gamma, then phi).
std::vector<HWParams> hw_grid(bool limited, bool damped, bool seasonal);

// The parameter search of one fit: the grid's choice (best score, then the smallest
// variance multiplier within the threshold) and, with `config.refine_fit`, the
// refined point.  Scores are the training metric of the one-step errors from t = m
// up to the held-out tail, from `start`.
struct HWSearch {
    HWParams grid;                     // the grid's choice
    double grid_score = 0.0;           // its score (NaN when nothing scored finite)
    HWParams params;                   // the parameters the fit keeps
    double score = 0.0;                // their score
    std::size_t grid_evaluations = 0;
    std::size_t refine_evaluations = 0;
    bool searched = false;             // false: too few scored values, fixed parameters
};
HWSearch hw_search(const std::vector<double> &y, std::size_t m, const HWStates &start, const HWConfig &config);
// The bounds of the refinement: alpha, beta, gamma in [0, 1], phi in [0.8, 0.98].
inline constexpr double kHWPhiMin = 0.80;
inline constexpr double kHWPhiMax = 0.98;

class HWModel final : public OnlineModel {
public:
    explicit HWModel(HWConfig config) : config_(std::move(config)) {}
    std::unique_ptr<OnlineModel> clone() const override { return std::make_unique<HWModel>(*this); }
    ModelKind kind() const override { return ModelKind::HoltWinters; }
    std::size_t required_count() const override { return config_.required_count(); }
    std::size_t error_window() const override;
    bool relative_errors() const override { return config_.multiplicative; }
    bool fit(const std::vector<double> &y, std::vector<double> &in_sample) override;
    double predict_next() const override;
    void absorb(double y) override;
    void extend_forecasts(std::vector<double> &f, std::size_t count) const override;
    void extend_psi(std::vector<double> &c, std::size_t count) const override;
    void reset() override;
    void write(StateWriter &w) const override;
    static std::unique_ptr<HWModel> read(StateReader &r);
    Description describe() const override;

    const HWConfig &config() const { return config_; }
    const HWParams &params() const { return params_; }
    std::size_t season_length() const { return m_; }

private:
    void write_fitted(StateWriter &w) const;
    void read_fitted(StateReader &r);

    HWConfig config_;
    bool fitted_ = false;
    std::size_t m_ = 1;
    HWParams params_;
    HWStates start_;
    double level_ = 0.0;
    double trend_ = 0.0;
    std::vector<double> seasonal_;  // ring; seasonal_[pos_] applies to the next value
    std::size_t pos_ = 0;
};

class HWSAlgorithm final : public ForecastAlgorithm {
public:
    explicit HWSAlgorithm(HWConfig config) : config_(std::move(config)) {}
    std::unique_ptr<OnlineModel> create_model() const override { return std::make_unique<HWModel>(config_); }
    std::string to_bytes() const override;
    static std::shared_ptr<HWSAlgorithm> from_bytes(const std::string &bytes);
    const HWConfig &config() const { return config_; }

private:
    HWConfig config_;
};

// Collects the settings of a Holt-Winters algorithm; build() returns a new algorithm.
class HWSAlgorithmBuilder {
public:
    HWConfig config;
    std::shared_ptr<HWSAlgorithm> build() const { return std::make_shared<HWSAlgorithm>(config); }
};

}  // namespace zentra::engine
