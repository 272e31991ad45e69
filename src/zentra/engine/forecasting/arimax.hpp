// The exogenous family: forecasting algorithms with regressors, trained on whole
// series and asked for forecasts a number of steps ahead with one regressor row.
//
//   ARIMAX  regression of y on x with ARIMA(p, d_eta, q) errors, p, q <= 2 (AICc)
//   PALR    ARX: y on its own lags (p <= 5, AIC) and the current x, one least-squares fit
//   RAR     least squares of y on x, then AR(p <= 5) on the residuals
//   RSAR    as RAR, plus a seasonal AR(1) term at the season found in the residuals
//   DMLR    multiple linear regression only
//
// Differencing: `disable_difference` turns it off; otherwise the regression is in
// differences when `difference_all_data` is set (always for DMLR and PALR), and in
// levels with a differenced error model otherwise.  `diff_eta` lets the KPSS test
// choose the error model's differencing order (0 or 1) instead.
//
// Missing values: only complete rows (a finite target and finite regressors) are
// used, in order; a fit needs k + 10 of them for k regressors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/arima.hpp"

namespace zentra::engine {

enum class ExogenousKind : std::uint8_t { ARIMAX = 0, PALR = 1, RAR = 2, RSAR = 3, DMLR = 4 };

struct ExogenousConfig {
    ExogenousKind kind = ExogenousKind::ARIMAX;
    bool disable_difference = false;
    bool difference_all_data = true;
    bool diff_eta = true;

    // The regression is fitted on differenced data.
    bool differences_data() const;
};

// Horizons beyond this many steps are refused.
constexpr std::int64_t kMaxExogenousSteps = 1000000;

class ExogenousAlgorithm {
public:
    explicit ExogenousAlgorithm(ExogenousConfig config) : config_(config) {}
    virtual ~ExogenousAlgorithm() = default;

    // Appends n values and their regressor rows (row-major, `width` values per row;
    // width 0 with rows null means no regressors) and refits on everything so far.
    void update(const double *values, std::size_t n, const double *rows, std::size_t width);
    bool is_initialized() const { return fitted_; }
    // The forecast `steps` after the last value with `row` for every step; NaN
    // before initialisation.
    double forecast_ahead(std::int64_t steps, const double *row, std::size_t width);
    void reset();

    // Index of the last value taken, -1 before any.
    std::int64_t last_time_updated() const { return static_cast<std::int64_t>(y_.size()) - 1; }
    double average_interval() const { return 1.0; }
    // Regressor count (-1 until the first rows fix it).
    std::int64_t width() const { return width_; }

    const ExogenousConfig &config() const { return config_; }
    Description describe() const;

    std::string to_bytes() const;
    static std::shared_ptr<ExogenousAlgorithm> from_bytes(const std::string &bytes);
    static std::shared_ptr<ExogenousAlgorithm> make(ExogenousConfig config);

private:
    void refit();
    void extend_cache(std::size_t count);
    void refine_jointly(const std::vector<double> &z, const std::vector<double> &u, std::size_t k,
                        std::vector<double> &eta, const ARIMAConfig &cfg);

    ExogenousConfig config_;
    // Data taken so far (NaN rows included).
    std::vector<double> y_;
    std::vector<double> x_;  // row-major, width_ per row
    std::int64_t width_ = -1;

    // Fitted state.
    bool fitted_ = false;
    std::size_t complete_ = 0;       // complete rows used
    double intercept_ = 0.0;
    std::vector<double> beta_;
    std::vector<double> own_ar_;     // PALR: lags of the (differenced) target
    std::vector<double> tail_z_;     // PALR: last values of the regression target, oldest first
    double last_y_ = kNaN;           // last complete target value
    std::vector<double> last_x_;     // its regressor row
    int d_eta_ = 0;
    std::int64_t season_ = 0;        // RSAR season (0: none)
    std::unique_ptr<ARIMAModel> arima_errors_;   // ARIMAX, RAR
    std::vector<double> sar_lags_;   // RSAR: AR coefficients by lag (index 0 is lag 1)
    std::vector<double> sar_tail_;   // RSAR: last w values, oldest first
    double eta_last_ = 0.0;          // RSAR with d_eta = 1: last residual level
    // Forecast y_{n+h} = a_[h-1] + m_[h-1] * (beta . row), extended on demand.
    std::vector<double> a_;
    std::vector<double> m_;
    std::vector<double> eta_f_;      // error-model forecasts by h
    std::vector<double> zs_, zm_;    // forecasts of the regression target: constant and row parts
};

#define ZENTRA_EXOGENOUS_CLASS(Name, Kind)                                                        \
    class Name final : public ExogenousAlgorithm {                                                \
    public:                                                                                       \
        explicit Name(ExogenousConfig c) : ExogenousAlgorithm((c.kind = ExogenousKind::Kind, c)) {} \
    };
ZENTRA_EXOGENOUS_CLASS(ARIMAXAlgorithm, ARIMAX)
ZENTRA_EXOGENOUS_CLASS(ARIMAXPALRAlgorithm, PALR)
ZENTRA_EXOGENOUS_CLASS(ARIMAXRARAlgorithm, RAR)
ZENTRA_EXOGENOUS_CLASS(ARIMAXRSARAlgorithm, RSAR)
ZENTRA_EXOGENOUS_CLASS(DMLRAlgorithm, DMLR)
#undef ZENTRA_EXOGENOUS_CLASS

// Least squares of z on the columns of a (row-major, n x p): the coefficients, and
// the residual sum of squares in `rss`.  Rank-deficient designs get the minimum-norm
// solution of the columns kept by a pivoted QR.
std::vector<double> least_squares(const std::vector<double> &a, std::size_t n, std::size_t p,
                                  const std::vector<double> &z, double *rss = nullptr);

}  // namespace zentra::engine
