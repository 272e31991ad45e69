// Vector autoregression over k series fed row by row: a lag order chosen by AIC
// (up to kMaxOrder, on a common estimation sample), an intercept and the lag
// matrices fitted by least squares, one equation per series, and recursive
// h-step forecasts.
//
// Rows are taken as consecutive observations (time stamps only have to
// increase) and must be finite.  The model is initialised once it holds
// 10 + 5k rows; the fit uses the last `history_length` rows (<= 0: all of
// them), never fewer than that initialisation count.  Fits run when a forecast
// or the coefficients are asked for, and are kept until the next update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::engine {

struct VARFit {
    std::size_t order = 0;
    std::vector<double> intercept;  // k
    std::vector<double> lags;       // order * k * k; lags[(i * k + r) * k + c]: lag i+1 of series c in equation r
    std::vector<double> aic;        // the criterion of every order tried, from 0
};

// The lag order and coefficients of a VAR fitted to `n` rows of `k` values
// (row-major).  Orders 0 .. min(max_order, (n - k - 1) / (k + 1)) are compared
// by AIC (log det of the ML residual covariance + 2 (p k^2 + k) / m) on the
// same sample (the rows after the largest order); ties go to the lower order.
// The chosen order is then refitted on every row.  Least squares are minimum
// norm when the design is rank-deficient.
VARFit fit_var(const double *rows, std::size_t n, std::size_t k, std::size_t max_order);

class VectorAutoregression {
public:
    static constexpr std::size_t kMaxOrder = 5;
    // Longest horizon one forecast call serves, most values it returns (h * k), and
    // most series a model takes (a fit solves a design of 1 + 5k columns).
    static constexpr std::int64_t kMaxHorizon = 1'000'000;
    static constexpr std::int64_t kMaxForecastValues = 10'000'000;
    static constexpr std::size_t kMaxSeries = 256;

    explicit VectorAutoregression(std::int64_t history_length = 0);

    // One row at time t (strictly after the last one); its width fixes k at the
    // first update.
    void update(std::int64_t t, const double *values, std::size_t k);
    // n rows of k values (row-major); all or nothing (checked before any is taken).
    void update_batch(const std::int64_t *t, const double *rows, std::size_t n, std::size_t k);

    bool is_initialized() const { return k_ > 0 && rows() >= required_count(); }
    std::size_t required_count() const { return 10 + 5 * k_; }
    std::size_t series_count() const { return k_; }
    std::int64_t history_length() const { return history_length_; }
    std::int64_t last_time_updated() const { return has_time_ ? last_t_ : -1; }
    std::int64_t count() const { return count_; }

    // h rows of k forecasts after the last row (raises before initialisation).
    std::vector<std::vector<double>> forecast(std::int64_t h) const;
    // The current fit (raises before initialisation).
    const VARFit &coefficients() const;

    std::string to_bytes() const;
    static std::unique_ptr<VectorAutoregression> from_bytes(std::string_view bytes);

private:
    std::size_t rows() const { return k_ == 0 ? 0 : data_.size() / k_; }
    // Rows kept: the fit window (0: all).
    std::size_t window() const;
    void check_time(std::int64_t t, std::int64_t last, bool has_last) const;
    void trim();
    void require_initialized() const;

    std::int64_t history_length_ = 0;
    std::size_t k_ = 0;
    bool has_time_ = false;
    std::int64_t last_t_ = 0;
    std::int64_t count_ = 0;
    std::vector<double> data_;  // the kept rows, row-major

    mutable bool fitted_ = false;
    mutable VARFit fit_;
};

}  // namespace zentra::engine
