/*
 * Regresses a target on rows of exogenous values, models what the regression leaves over, and
 * forecasts with one future row that is held for every step. New data is appended to the raw
 * history and then refit() rebuilds the whole fit: incomplete rows are dropped, the data is
 * differenced if the configuration asks for it, the regression is solved, and an error model is
 * chosen for the kinds that have one. Forecasts are linear in the row's regression effect, so
 * extend_cache() stores an offset and a multiplier per step and forecast_ahead() only combines
 * them. That cache is valid for one fit, which is why refit() empties it. Saved state holds the
 * configuration and the raw data, and loading fits again.
 */
#include "zentra/engine/forecasting/arimax.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"
#include "zentra/engine/forecasting/kpss.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"

namespace zentra::engine {

namespace {

// Caps both p and q of the ARIMAX error model; the joint refinement reuses the same bounds.
constexpr int kMaxArimaxOrder = 2;
// Caps the own lags of PALR, the AR order of the RAR errors and the non-seasonal lags of RSAR.
constexpr int kMaxAROrder = 5;
// Residuals below this share of the target's energy count as none (an exact fit).
constexpr double kNegligible = 1e-20;

double sum_squares(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return s;
}

// AIC with the residual sum of squares floored, so exact fits tie and the smallest model wins.
double aic(double rss, double scale, std::size_t n, std::size_t params) {
    // The floor is relative to the caller's energy scale, so rounding noise in near-exact fits
    // cannot decide between orders.
    const double floor = 1e-24 * scale + std::numeric_limits<double>::min();
    // Scores compare only between fits on the same n rows. With n = 100, one more parameter costs
    // 2, so it must lower the residual sum of squares by about 2% (a factor of exp(-0.02)) to win.
    return static_cast<double>(n) * std::log(std::max(rss, floor) / static_cast<double>(n)) +
           2.0 * static_cast<double>(params);
}

// Least squares of z[t] (t >= start) on an intercept (optional), the given lags of z and
// the rows of u (width k, aligned with z).  Returns the coefficients in that order.
struct LagFit {
    std::vector<double> coef;
    double rss = kInf;
    // Number of equations used, which is the n that aic() needs.
    std::size_t rows = 0;
};
// Every lag must be at most start, because t - lag is unsigned and would wrap below zero. When
// start leaves no row, the result has empty coefficients, so callers that index coef must pass
// start < z.size().
LagFit lag_regression(const std::vector<double> &z, const std::vector<double> &u, std::size_t k, bool intercept,
                      const std::vector<std::size_t> &lags, std::size_t start) {
    LagFit out;
    const std::size_t n = z.size();
    if (start >= n) return out;
    const std::size_t rows = n - start, p = (intercept ? 1 : 0) + lags.size() + k;
    std::vector<double> a(rows * p), target(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t t = start + r;
        double *row = a.data() + r * p;  // no column at all when p is 0
        std::size_t c = 0;
        if (intercept) row[c++] = 1.0;
        for (std::size_t lag : lags) row[c++] = z[t - lag];
        for (std::size_t j = 0; j < k; ++j) row[c++] = u[t * k + j];
        target[r] = z[t];
    }
    out.coef = least_squares(a, rows, p, target, &out.rss);
    out.rows = rows;
    return out;
}

}  // namespace

// The matrix is row-major with n * p entries and is mapped in place rather than copied. An
// optional rss receives the residual sum of squares.
std::vector<double> least_squares(const std::vector<double> &a, std::size_t n, std::size_t p,
                                  const std::vector<double> &z, double *rss) {
    using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    std::vector<double> coef(p, 0.0);
    // With no columns the prediction is zero, so the residual is z itself; order searches rely on
    // this to score the empty model.
    if (p == 0) {
        if (rss) *rss = sum_squares(z);
        return coef;
    }
    Eigen::Map<const Mat> A(a.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    Eigen::Map<const Eigen::VectorXd> b(z.data(), static_cast<Eigen::Index>(n));
    // This decomposition reveals rank and gives the minimum-norm solution, so collinear columns,
    // or an exogenous column that turns to zeros after differencing, still yield finite
    // coefficients instead of a division by a zero pivot.
    Eigen::VectorXd x = A.completeOrthogonalDecomposition().solve(b);
    for (std::size_t i = 0; i < p; ++i) coef[i] = x[static_cast<Eigen::Index>(i)];
    if (rss) *rss = (b - A * x).squaredNorm();
    return coef;
}

// disable_difference overrides everything else. Otherwise DMLR and PALR difference by default, and
// the other kinds only with difference_all_data. refit() and extend_cache() must both use this
// answer, since one takes the differences and the other sums them back.
bool ExogenousConfig::differences_data() const {
    if (disable_difference) return false;
    return difference_all_data || kind == ExogenousKind::DMLR || kind == ExogenousKind::PALR;
}

std::shared_ptr<ExogenousAlgorithm> ExogenousAlgorithm::make(ExogenousConfig c) {
    switch (c.kind) {
        case ExogenousKind::ARIMAX: return std::make_shared<ARIMAXAlgorithm>(c);
        case ExogenousKind::PALR: return std::make_shared<ARIMAXPALRAlgorithm>(c);
        case ExogenousKind::RAR: return std::make_shared<ARIMAXRARAlgorithm>(c);
        case ExogenousKind::RSAR: return std::make_shared<ARIMAXRSARAlgorithm>(c);
        case ExogenousKind::DMLR: return std::make_shared<DMLRAlgorithm>(c);
    }
    // Reached only when kind holds a value outside the enumerators above.
    throw EngineError("unsupported exogenous algorithm kind");
}

// Rows are row-major, n * width values. The whole model is fitted again on each non-empty call, so
// the cost grows with the stored history. Rows with non-finite entries are stored too and skipped
// during the fit.
void ExogenousAlgorithm::update(const double *values, std::size_t n, const double *rows, std::size_t width) {
    if (n == 0) return;
    // The first non-empty batch fixes the width. The check that follows runs before anything is
    // appended, so a mismatch leaves data and fit unchanged.
    if (width_ < 0) width_ = static_cast<std::int64_t>(width);
    if (static_cast<std::int64_t>(width) != width_)
        throw EngineError("exogenous row has " + std::to_string(width) + " values, the model was trained with " +
                          std::to_string(width_));
    y_.insert(y_.end(), values, values + n);
    if (width > 0) x_.insert(x_.end(), rows, rows + n * width);
    refit();
}

void ExogenousAlgorithm::reset() {
    y_.clear();
    x_.clear();
    // Forgetting the width lets the next batch have a different number of columns; the
    // configuration stays. refit() on empty data then just clears the fitted state.
    width_ = -1;
    refit();
}

void ExogenousAlgorithm::refit() {
    // Everything derived is cleared first, because the early return below must leave an unfitted
    // model with no remains of the previous fit.
    fitted_ = false;
    complete_ = 0;
    intercept_ = 0.0;
    beta_.clear();
    own_ar_.clear();
    tail_z_.clear();
    last_y_ = kNaN;
    last_x_.clear();
    d_eta_ = 0;
    season_ = 0;
    arima_errors_.reset();
    sar_lags_.clear();
    sar_tail_.clear();
    eta_last_ = 0.0;
    // The forecast cache has to go as well: extend_cache() only appends, so old entries would be
    // mixed with the new fit.
    a_.clear();
    m_.clear();
    eta_f_.clear();
    zs_.clear();
    zm_.clear();

    const std::size_t k = width_ > 0 ? static_cast<std::size_t>(width_) : 0;
    // Complete rows, in order.
    std::vector<double> yc, xc;
    for (std::size_t i = 0; i < y_.size(); ++i) {
        bool ok = std::isfinite(y_[i]);
        for (std::size_t j = 0; ok && j < k; ++j) ok = std::isfinite(x_[i * k + j]);
        // A dropped row closes the gap: its neighbours become consecutive, and a later difference
        // or lag spans the missing time as one step.
        if (!ok) continue;
        yc.push_back(y_[i]);
        xc.insert(xc.end(), x_.begin() + static_cast<std::ptrdiff_t>(i * k),
                  x_.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
    }
    const std::size_t m = yc.size();
    // Too few rows leave the model unfitted and forecasts NaN. With k = 2 the fit starts at 12
    // complete rows, or 11 differences when the data is differenced.
    if (m < k + 10) return;

    const bool diff = config_.differences_data();
    std::vector<double> z, u;
    if (diff) {
        z.resize(m - 1);
        u.resize((m - 1) * k);
        for (std::size_t t = 1; t < m; ++t) {
            // Target and regressors are differenced alike, so beta keeps its meaning in levels
            // while the intercept becomes a drift per step.
            z[t - 1] = yc[t] - yc[t - 1];
            for (std::size_t j = 0; j < k; ++j) u[(t - 1) * k + j] = xc[t * k + j] - xc[(t - 1) * k + j];
        }
    } else {
        z = yc;
        u = xc;
    }
    // The added 1 keeps the scale positive when z is all zeros.
    const double scale = 1.0 + sum_squares(z);

    if (config_.kind == ExogenousKind::PALR) {
        // Own lags p <= 5 by AIC over a common span, then the chosen order on every row it can use.
        const std::size_t span = std::min<std::size_t>(kMaxAROrder, z.size() / 4);
        std::size_t best_p = 0;
        double best = kInf;
        for (std::size_t p = 0; p <= span; ++p) {
            const std::size_t params = 1 + p + k;
            // Leaves at least two more rows than parameters. With 19 values and k = 10 the span is
            // 4, so p = 2 needs exactly 19 and is tried, while p = 3 would need 20 and ends the
            // search.
            if (z.size() < span + params + 2) break;
            std::vector<std::size_t> lags(p);
            for (std::size_t i = 0; i < p; ++i) lags[i] = i + 1;
            const LagFit f = lag_regression(z, u, k, true, lags, span);
            const double score = aic(f.rss, scale, f.rows, params);
            // The strict comparison keeps the smaller order on a tie.
            if (score < best) best = score, best_p = p;
        }
        std::vector<std::size_t> lags(best_p);
        for (std::size_t i = 0; i < best_p; ++i) lags[i] = i + 1;
        const LagFit f = lag_regression(z, u, k, true, lags, best_p);
        // The coefficients come back as intercept, own lags, beta. With best_p = 2 and k = 3 these
        // are index 0, 1 to 2 and 3 to 5.
        intercept_ = f.coef[0];
        own_ar_.assign(f.coef.begin() + 1, f.coef.begin() + 1 + static_cast<std::ptrdiff_t>(best_p));
        beta_.assign(f.coef.begin() + 1 + static_cast<std::ptrdiff_t>(best_p), f.coef.end());
        // Oldest first, exactly as many values as there are own lags; extend_cache() reads them
        // from the end.
        tail_z_.assign(z.end() - static_cast<std::ptrdiff_t>(best_p), z.end());
    } else {
        const LagFit f = lag_regression(z, u, k, true, {}, 0);
        intercept_ = f.coef[0];
        beta_.assign(f.coef.begin() + 1, f.coef.end());
    }
    complete_ = m;
    // The last complete row, not the last stored one, is the origin from which differenced
    // forecasts are summed.
    last_y_ = yc.back();
    last_x_.assign(xc.end() - static_cast<std::ptrdiff_t>(k), xc.end());

    const bool has_error_model = config_.kind == ExogenousKind::ARIMAX || config_.kind == ExogenousKind::RAR ||
                                 config_.kind == ExogenousKind::RSAR;
    if (has_error_model) {
        // Regression residuals on the scale of z, hence residuals of differences when the data is
        // differenced.
        std::vector<double> eta(z.size());
        for (std::size_t t = 0; t < z.size(); ++t) {
            double f = intercept_;
            for (std::size_t j = 0; j < k; ++j) f += beta_[j] * u[t * k + j];
            eta[t] = z[t] - f;
        }
        // Without a test the errors are differenced once only if the data was not, so the model as
        // a whole carries a single difference. With diff_eta the KPSS statistic decides, even on
        // data that is already differenced.
        if (config_.disable_difference)
            d_eta_ = 0;
        else if (config_.diff_eta)
            d_eta_ = kpss_level_statistic(eta) > kKpssCritical5 ? 1 : 0;
        else
            d_eta_ = diff ? 0 : 1;
        // An exact regression leaves only rounding noise. Skipping the error model then keeps
        // eta_last_ at 0, and the error forecasts are 0 as well.
        if (sum_squares(eta) > kNegligible * scale) {
            eta_last_ = eta.back();
            if (config_.kind == ExogenousKind::RSAR) {
                const std::vector<double> w = difference(eta, d_eta_);
                const std::vector<std::int64_t> found =
                    FFTSeasonSelector(0.0, 0).seasons(w, 1, static_cast<std::int64_t>(w.size() / 3));
                const std::size_t s = found.empty() ? 0 : static_cast<std::size_t>(found.front());
                const double wscale = 1.0 + sum_squares(w);
                // All candidates share the rows after the longest possible lag, which makes their
                // AIC values comparable.
                const std::size_t start = std::max<std::size_t>(kMaxAROrder, s);
                std::vector<std::size_t> best_lags;
                bool seasonal = false;
                double best = kInf;
                for (int with_season = 0; with_season <= (s > 0 ? 1 : 0); ++with_season) {
                    for (std::size_t p = 0; p <= kMaxAROrder; ++p) {
                        std::vector<std::size_t> lags;
                        for (std::size_t i = 1; i <= p; ++i) lags.push_back(i);
                        // When s <= p the seasonal lag is already in the list, and a second copy
                        // would duplicate a column. Appending only a larger s also keeps the list
                        // ascending.
                        if (with_season && s > p) lags.push_back(s);
                        if (w.size() < start + lags.size() + 2) continue;
                        const LagFit f = lag_regression(w, {}, 0, false, lags, start);
                        const double score = aic(f.rss, wscale, f.rows, lags.size());
                        if (score < best) best = score, best_lags = lags, seasonal = with_season && s > p;
                    }
                }
                // Since the list is ascending, its last entry is the longest lag. The refit starts
                // there and so uses rows that the common span left out.
                const std::size_t top = best_lags.empty() ? 0 : best_lags.back();
                const LagFit f = lag_regression(w, {}, 0, false, best_lags, top);
                // Lags are stored densely with zeros between them: lags 1 and 12 give 12 entries
                // with only the first and last filled, so the forecast loop needs no lag list.
                sar_lags_.assign(top, 0.0);
                for (std::size_t i = 0; i < best_lags.size(); ++i) sar_lags_[best_lags[i] - 1] = f.coef[i];
                if (seasonal) season_ = static_cast<std::int64_t>(s);
                sar_tail_.assign(w.end() - static_cast<std::ptrdiff_t>(std::min(top, w.size())), w.end());
            } else {
                const bool arimax = config_.kind == ExogenousKind::ARIMAX;
                // Passing the series length as min_training_data makes the model's required count
                // equal to the data at hand instead of the order-based default. The differencing
                // order is passed explicitly, which turns off the automatic choice. For RAR the q
                // bound of 0 leaves a pure AR.
                const ARIMAConfig cfg = ARIMAConfig::arima(1, true, false, static_cast<std::int64_t>(eta.size()), 0,
                                                           arimax ? kMaxArimaxOrder : kMaxAROrder, d_eta_, 0,
                                                           arimax ? kMaxArimaxOrder : 0);
                auto model = std::make_unique<ARIMAModel>(cfg);
                std::vector<double> in_sample(eta.size(), kNaN);
                // If no model is accepted the pointer stays null and extend_cache() falls back to
                // a constant error forecast.
                if (model->fit(eta, in_sample)) arima_errors_ = std::move(model);
                if (arimax && arima_errors_) refine_jointly(z, u, k, eta, cfg);
            }
        }
    }
    // Set even when no error model was found, because the regression alone can forecast.
    fitted_ = true;
}

// Joint conditional sum of squares of the regression and its ARIMA errors, by
// alternating exact steps: for fixed error coefficients the residuals are linear in
// the regression coefficients (least squares on the filtered data), and for fixed
// regression coefficients the error model is the CSS fit of the residuals.  Each
// accepted round lowers the residual variance; the rounds are bounded.
void ExogenousAlgorithm::refine_jointly(const std::vector<double> &z, const std::vector<double> &u, std::size_t k,
                                        std::vector<double> &eta, const ARIMAConfig &cfg) {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        // This reference points into the current error model, which is replaced at the end of an
        // accepted round, so it is taken anew each time. The orders may change between rounds too.
        const ARIMAFit &f = arima_errors_->coefficients();
        const std::size_t p = f.ar.size(), q = f.ma.size();
        if (p == 0 && q == 0) return;  // white errors: the least squares already minimise
        const int d = f.d;
        // The CSS filter e_t = w_t - sum ar_i w_{t-i} - sum ma_j e_{t-j} of the d-th difference.
        auto filter = [&](const std::vector<double> &s) {
            const std::vector<double> w = difference(s, d);
            // Errors before p stay 0, matching the conditional fit, and those entries are left out
            // of the regression below. The filter ignores the error model's own mean, which the
            // intercept column can absorb.
            std::vector<double> e(w.size(), 0.0);
            for (std::size_t t = p; t < w.size(); ++t) {
                double v = w[t];
                for (std::size_t i = 1; i <= p; ++i) v -= f.ar[i - 1] * w[t - i];
                for (std::size_t j = 1; j <= q && j <= t; ++j) v -= f.ma[j - 1] * e[t - j];
                e[t] = v;
            }
            return e;
        };
        const bool intercept = d == 0;  // a constant vanishes in differences
        std::vector<double> target(z.size());
        // With d > 0 the intercept cannot be estimated from differences, so the earlier value is
        // kept and taken off the target.
        for (std::size_t t = 0; t < z.size(); ++t) target[t] = intercept ? z[t] : z[t] - intercept_;
        const std::vector<double> fz = filter(target);
        const std::size_t cols = (intercept ? 1 : 0) + k, rows = fz.size() > p ? fz.size() - p : 0;
        if (rows <= cols + 1) return;
        std::vector<double> design(rows * cols);
        std::size_t c = 0;
        auto put = [&](const std::vector<double> &column) {
            const std::vector<double> fc = filter(column);
            for (std::size_t r = 0; r < rows; ++r) design[r * cols + c] = fc[p + r];
            ++c;
        };
        // The constant must pass through the same filter as the data: with a single AR coefficient
        // of 0.5 a column of ones becomes 0.5.
        if (intercept) put(std::vector<double>(z.size(), 1.0));
        for (std::size_t j = 0; j < k; ++j) {
            std::vector<double> column(z.size());
            for (std::size_t t = 0; t < z.size(); ++t) column[t] = u[t * k + j];
            put(column);
        }
        const std::vector<double> coef =
            least_squares(design, rows, cols, std::vector<double>(fz.begin() + static_cast<std::ptrdiff_t>(p), fz.end()));
        for (double v : coef)
            if (!std::isfinite(v)) return;
        const double new_c = intercept ? coef[0] : intercept_;
        const std::vector<double> new_beta(coef.begin() + (intercept ? 1 : 0), coef.end());
        std::vector<double> new_eta(z.size());
        for (std::size_t t = 0; t < z.size(); ++t) {
            double v = z[t] - new_c;
            for (std::size_t j = 0; j < k; ++j) v -= new_beta[j] * u[t * k + j];
            new_eta[t] = v;
        }
        auto model = std::make_unique<ARIMAModel>(cfg);
        std::vector<double> in_sample(new_eta.size(), kNaN);
        if (!model->fit(new_eta, in_sample)) return;
        const double before = f.sigma2, after = model->coefficients().sigma2;
        // Written as a negated comparison so that a NaN variance also stops the loop. The small
        // relative margin ends rounds that gain nothing but rounding.
        if (!(after < before * (1.0 - 1e-12))) return;
        // Coefficients, residuals, last residual and error model are replaced together; every
        // earlier return leaves the previous consistent set in place.
        intercept_ = new_c;
        beta_ = new_beta;
        eta = std::move(new_eta);
        eta_last_ = eta.back();
        arima_errors_ = std::move(model);
    }
}

// Extends the cached forecasts to count steps and keeps those already there. The error forecasts
// must be filled first, since the main loop reads them.
void ExogenousAlgorithm::extend_cache(std::size_t count) {
    if (a_.size() >= count) return;
    // Error-model forecasts.
    if (arima_errors_) {
        arima_errors_->extend_forecasts(eta_f_, count);
    } else if (!sar_lags_.empty() || config_.kind == ExogenousKind::RSAR) {
        // With no lags chosen the sum below is 0, so the errors stay at eta_last_ when differenced
        // and at 0 otherwise.
        const std::size_t L = sar_lags_.size();
        while (eta_f_.size() < count) {
            // w history: the tail followed by the differences of the forecasts so far.
            const std::size_t h = eta_f_.size();
            auto w_at = [&](std::size_t back) -> double {  // w_{n+h+1-back}, back >= 1
                if (back <= h) {
                    const std::size_t j = h - back;  // forecast index
                    if (d_eta_ == 0) return eta_f_[j];
                    return eta_f_[j] - (j == 0 ? eta_last_ : eta_f_[j - 1]);
                }
                // Lags reaching behind the forecasts come from the stored tail. With 12 lags and h
                // = 1, back = 12 gives from_end = 11 and reads sar_tail_[1], the value 12 steps
                // before the second forecast.
                const std::size_t from_end = back - h;
                return from_end <= sar_tail_.size() ? sar_tail_[sar_tail_.size() - from_end] : 0.0;
            };
            double w = 0.0;
            for (std::size_t i = 1; i <= L; ++i) w += sar_lags_[i - 1] * w_at(i);
            // The recursion predicts a difference when d_eta_ is 1, so the previous error level is
            // added back.
            eta_f_.push_back(d_eta_ == 0 ? w : (h == 0 ? eta_last_ : eta_f_[h - 1]) + w);
        }
    } else {
        eta_f_.resize(count, d_eta_ == 1 ? eta_last_ : 0.0);  // no error model: a random walk when differenced
    }
    const bool diff = config_.differences_data();
    // The regression effect of the last observed row, needed only to form the first future
    // difference.
    double bx = 0.0;
    for (std::size_t j = 0; j < beta_.size(); ++j) bx += beta_[j] * last_x_[j];
    const std::size_t p = own_ar_.size();
    for (std::size_t h = a_.size() + 1; h <= count; ++h) {
        const bool first = h == 1;
        // The forecast row is held for all steps, so with differenced data it changes the
        // regressors only at step 1, by row minus last_x_. The part known now, -bx, goes into the
        // offset, and the row's own part gets multiplier 1, then 0.
        double s = diff ? intercept_ - (first ? bx : 0.0) : intercept_;
        double r = diff ? (first ? 1.0 : 0.0) : 1.0;
        for (std::size_t i = 1; i <= p; ++i) {
            // Lags inside the horizon use earlier forecasts, carrying both offset and multiplier;
            // older ones come from tail_z_ and affect the offset alone. At h = 1, i = 1 reads the
            // last observed value.
            if (i < h) {
                s += own_ar_[i - 1] * zs_[h - 1 - i];
                r += own_ar_[i - 1] * zm_[h - 1 - i];
            } else {
                s += own_ar_[i - 1] * tail_z_[p - (i - h) - 1];
            }
        }
        s += eta_f_[h - 1];
        zs_.push_back(s);
        zm_.push_back(r);
        if (diff) {
            a_.push_back((h == 1 ? last_y_ : a_[h - 2]) + s);
            // Summing the steps returns to levels. With one own-lag coefficient of 0.5 the step
            // multipliers 1, 0.5 add up to 1 and 1.5, so the effect of the row builds up over the
            // horizon.
            m_.push_back((h == 1 ? 0.0 : m_[h - 2]) + r);
        } else {
            a_.push_back(s);
            m_.push_back(r);
        }
    }
}

// Arguments are checked before the fitted state, so a bad step count throws even on an unfitted
// model. The width can be checked only once data has fixed it.
double ExogenousAlgorithm::forecast_ahead(std::int64_t steps, const double *row, std::size_t width) {
    if (steps < 1) throw EngineError("steps must be at least 1 (got " + std::to_string(steps) + ")");
    if (steps > kMaxExogenousSteps)
        throw EngineError("steps must be at most " + std::to_string(kMaxExogenousSteps) + " (got " +
                          std::to_string(steps) + ")");
    if (width_ >= 0 && static_cast<std::int64_t>(width) != width_)
        throw EngineError("exogenous row has " + std::to_string(width) + " values, the model was trained with " +
                          std::to_string(width_));
    if (!fitted_) return kNaN;
    const auto h = static_cast<std::size_t>(steps);
    extend_cache(h);
    double r = 0.0;
    for (std::size_t j = 0; j < beta_.size(); ++j) r += beta_[j] * row[j];
    // Since the forecast is linear in the row, other rows reuse the cache: an offset of 10, a
    // multiplier of 1.5 and an effect of 2 give 13.
    return a_[h - 1] + m_[h - 1] * r;
}

Description ExogenousAlgorithm::describe() const {
    Description d;
    d.emplace_back("fitted", std::vector<double>{fitted_ ? 1.0 : 0.0});
    d.emplace_back("complete_rows", std::vector<double>{static_cast<double>(complete_)});
    d.emplace_back("differences_data", std::vector<double>{config_.differences_data() ? 1.0 : 0.0});
    d.emplace_back("intercept", std::vector<double>{intercept_});
    d.emplace_back("beta", beta_);
    d.emplace_back("own_ar", own_ar_);
    d.emplace_back("d_eta", std::vector<double>{static_cast<double>(d_eta_)});
    if (arima_errors_) {
        const ARIMAFit &f = arima_errors_->coefficients();
        d.emplace_back("error_ar", f.ar);
        d.emplace_back("error_ma", f.ma);
        d.emplace_back("error_mean", std::vector<double>{f.has_mean ? f.mean : 0.0});
    }
    // refit() creates arima_errors_ only for ARIMAX and RAR, so error_ar is not reported twice.
    // Here it is the dense lag vector, zeros included.
    if (config_.kind == ExogenousKind::RSAR) {
        d.emplace_back("error_ar", sar_lags_);
        d.emplace_back("season", std::vector<double>{static_cast<double>(season_)});
    }
    return d;
}

std::string ExogenousAlgorithm::to_bytes() const {
    // The order of these writes is the format and must match the reads in from_bytes(). Fitted
    // values are left out because they follow from the configuration and the data.
    StateWriter w(StateTag::ExogenousAlgorithm);
    w.u8(static_cast<std::uint8_t>(config_.kind));
    w.boolean(config_.disable_difference);
    w.boolean(config_.difference_all_data);
    w.boolean(config_.diff_eta);
    w.i64(width_);
    w.f64s(y_);
    w.f64s(x_);
    return w.take();
}

std::shared_ptr<ExogenousAlgorithm> ExogenousAlgorithm::from_bytes(const std::string &bytes) {
    StateReader r(bytes, StateTag::ExogenousAlgorithm);
    ExogenousConfig c;
    const std::uint8_t kind = r.u8();
    // Checked before the cast, which relies on DMLR having the largest value of the enumeration.
    if (kind > static_cast<std::uint8_t>(ExogenousKind::DMLR))
        throw EngineError("corrupt engine state (exogenous kind " + std::to_string(kind) + ")");
    c.kind = static_cast<ExogenousKind>(kind);
    c.disable_difference = r.boolean();
    c.difference_all_data = r.boolean();
    c.diff_eta = r.boolean();
    const std::int64_t width = r.i64();
    std::vector<double> y = r.f64s();
    std::vector<double> x = r.f64s();
    r.finish();
    // Empty data allows width -1, the state before any update. Otherwise the sizes must agree
    // exactly: 3 targets with 6 exogenous values require width 2. Testing for empty y first also
    // avoids dividing by zero.
    const bool rows_ok = y.empty() ? x.empty() && width >= -1
                                   : width >= 0 && x.size() % y.size() == 0 &&
                                         x.size() / y.size() == static_cast<std::size_t>(width);
    if (!rows_ok)
        throw EngineError("corrupt engine state (exogenous rows)");
    auto out = make(c);
    out->width_ = width;
    out->y_ = std::move(y);
    out->x_ = std::move(x);
    // Rebuilds the fit from the restored rows; without it the object would hold data but forecast
    // NaN.
    out->refit();
    return out;
}

}  // namespace zentra::engine
