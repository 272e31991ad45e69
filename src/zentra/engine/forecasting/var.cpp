/*
 * Fits a vector autoregression by least squares, choosing its order by AIC, and forecasts by
 * feeding predictions back in as lagged values. Updates validate and append rows and mark the
 * cached fit stale; the fit is recomputed when coefficients or a forecast next need it. Order
 * selection first tries one QR factorisation shared by all orders and falls back to separate
 * minimum-norm fits when the design is nearly dependent. Saved states hold the rows but not the
 * fit, so a restored model fits again on demand.
 */
#include "zentra/engine/forecasting/var.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/QR>
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRows = Eigen::Map<const Matrix>;

// The lag design of order p over rows [first, n): rows t = first + p .. n - 1,
// columns 1, y[t-1], ..., y[t-p].
Matrix lag_design(const ConstRows &y, std::size_t first, std::size_t p) {
    const auto n = static_cast<Eigen::Index>(y.rows()), k = static_cast<Eigen::Index>(y.cols());
    // The first p rows serve only as lags. With n = 10, first = 2 and p = 3 the targets are rows 5
    // to 9, so z has 5 rows; p = 0 leaves just the column of ones.
    const auto start = static_cast<Eigen::Index>(first + p);
    Matrix z(n - start, 1 + static_cast<Eigen::Index>(p) * k);
    for (Eigen::Index t = start; t < n; ++t) {
        z(t - start, 0) = 1.0;
        for (Eigen::Index i = 1; i <= static_cast<Eigen::Index>(p); ++i)
            z.block(t - start, 1 + (i - 1) * k, 1, k) = y.row(t - i);
    }
    return z;
}

// Minimum-norm least squares of Y on Z (every equation shares the design).
Matrix least_squares(const Matrix &z, const Matrix &targets) {
    // This decomposition copes with dependent columns, such as two identical series or a constant
    // one, where a plain QR solve would divide by a tiny or zero pivot.
    Eigen::CompleteOrthogonalDecomposition<Matrix> cod(z);
    return cod.solve(targets);
}

// log det of a symmetric matrix by Cholesky; -inf when it is not positive definite.
double log_det(const Matrix &m) {
    Eigen::LLT<Matrix> llt(m);
    if (llt.info() != Eigen::Success) return -std::numeric_limits<double>::infinity();
    double s = 0.0;
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        const double d = llt.matrixL()(i, i);
        // The negated comparison also catches NaN on the diagonal.
        if (!(d > 0.0)) return -std::numeric_limits<double>::infinity();
        s += std::log(d);
    }
    // The determinant is the product of the squared diagonal entries of L, hence the factor 2.
    return 2.0 * s;
}

}  // namespace

namespace {

using ColMatrix = Eigen::MatrixXd;

// A design whose columns are this far from dependent (the smallest |R_ii| of its unpivoted
// QR against the largest) takes the nested route; anything closer goes to the pivoting,
// minimum-norm solver.
constexpr double kWellConditioned = 1e-9;

// The lag design of order p over rows [first, n), column-major (Householder steps run
// down columns).
ColMatrix lag_design_columns(const ConstRows &y, std::size_t first, std::size_t p) {
    const auto n = static_cast<Eigen::Index>(y.rows()), k = static_cast<Eigen::Index>(y.cols());
    const auto start = static_cast<Eigen::Index>(first + p);
    const Eigen::Index rows = n - start;
    ColMatrix z(rows, 1 + static_cast<Eigen::Index>(p) * k);
    z.col(0).setOnes();
    // Each lag column is the series shifted up by i rows: with start = 3, lag 1 begins at row 2
    // and lag 3 at row 0.
    for (Eigen::Index i = 1; i <= static_cast<Eigen::Index>(p); ++i)
        for (Eigen::Index c = 0; c < k; ++c) z.col(1 + (i - 1) * k + c) = y.col(c).segment(start - i, rows);
    return z;
}

// Expects the packed QR matrix, whose diagonal holds the R_ii. Diagonal magnitudes 5 and 1e-9
// fail, since 1e-9 is not above 5e-9.
bool well_conditioned(const ColMatrix &qr, Eigen::Index cols) {
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (Eigen::Index i = 0; i < cols; ++i) {
        const double d = std::fabs(qr(i, i));
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    return cols == 0 || (std::isfinite(hi) && hi > 0.0 && lo > kWellConditioned * hi);
}

// The AIC of every order 0..p_max on the common sample (the rows after p_max).  The designs
// are nested (order p uses the first 1 + p k columns of order p_max), so one QR of the
// largest gives them all: with Q^T Y = C, the residual cross-product of the first c columns
// is the sum of the rows c.. of C.  False when the largest design is too close to
// rank-deficient for that.
bool nested_aic(const ConstRows &y, std::size_t p_max, std::vector<double> &aic) {
    const auto k = static_cast<Eigen::Index>(y.cols());
    const ColMatrix z = lag_design_columns(y, 0, p_max);
    if (z.rows() <= z.cols()) return false;
    Eigen::HouseholderQR<ColMatrix> qr(z);
    if (!well_conditioned(qr.matrixQR(), z.cols())) return false;
    // These are the target rows p_max to n - 1, in step with the rows of z.
    ColMatrix c = y.bottomRows(z.rows());
    // Q is applied in place as a sequence of reflections, without forming the full square matrix.
    c.applyOnTheLeft(qr.householderQ().adjoint());
    const auto m = static_cast<double>(z.rows());
    aic.clear();
    for (std::size_t p = 0; p <= p_max; ++p) {
        const Eigen::Index used = 1 + static_cast<Eigen::Index>(p) * k;
        // Q^T keeps lengths, so the part of the targets that the first `used` columns cannot
        // explain sits entirely in the rows below them.
        const auto rest = c.bottomRows(c.rows() - used);
        const Matrix sigma = (rest.transpose() * rest) / m;
        // The count is p lag matrices of k * k entries plus k intercepts: k = 2 and p = 3 give 14.
        const double free = static_cast<double>(p) * static_cast<double>(k * k) + static_cast<double>(k);
        aic.push_back(log_det(sigma) + 2.0 / m * free);
    }
    return true;
}

}  // namespace

VARFit fit_var(const double *rows, std::size_t n, std::size_t k, std::size_t max_order) {
    // This check also keeps the unsigned n - k - 1 below from wrapping.
    if (k == 0 || n < k + 2) throw EngineError("a VAR fit needs more rows than series plus one");
    const ConstRows y(rows, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    // The cap leaves at least k more rows than columns at the largest order, which a k by k
    // residual covariance needs to have full rank. For n = 20 and k = 2 it is 17 / 3 = 5, giving
    // 15 rows against 11 columns.
    const std::size_t p_max = std::min(max_order, (n - k - 1) / (k + 1));
    VARFit fit;
    if (!nested_aic(y, p_max, fit.aic)) {
        // Every order on the same sample: the rows after p_max.
        fit.aic.clear();
        const auto m = static_cast<double>(n - p_max);
        const Matrix target_common = y.bottomRows(static_cast<Eigen::Index>(n - p_max));
        for (std::size_t p = 0; p <= p_max; ++p) {
            // Starting at p_max - p makes the targets begin at row p_max for all orders; AIC
            // values from different samples would not be comparable.
            const Matrix z = lag_design(y, p_max - p, p);
            const Matrix b = least_squares(z, target_common);
            const Matrix resid = target_common - z * b;
            const Matrix sigma = (resid.transpose() * resid) / m;
            const double free = static_cast<double>(p * k * k + k);
            fit.aic.push_back(log_det(sigma) + 2.0 / m * free);
        }
    }
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t p = 0; p <= p_max; ++p) {
        // Order 0 seeds the search, so the result is valid even if its AIC is not finite. The
        // strict comparison keeps the smaller order on a tie, also between two values of -inf.
        if (p == 0 || fit.aic[p] < best) {
            best = fit.aic[p];
            fit.order = p;
        }
    }
    const std::size_t p = fit.order;
    // The chosen order is fitted again on all rows it can use: with n = 20, p_max = 5 and p = 2
    // that is 18 rows instead of 15.
    const auto target = y.bottomRows(static_cast<Eigen::Index>(n - p));
    Matrix b;
    {
        const ColMatrix zc = lag_design_columns(y, 0, p);
        Eigen::HouseholderQR<ColMatrix> qr(zc);
        if (zc.rows() > zc.cols() && well_conditioned(qr.matrixQR(), zc.cols()))
            b = qr.solve(ColMatrix(target));
        else
            b = least_squares(lag_design(y, 0, p), target);
    }
    // In b a column is one equation and row 0 the intercepts. The lags are stored by lag,
    // equation, then source series: for k = 2, i = 1, r = 0, c = 1, b(4, 0) goes to index 5.
    fit.intercept.resize(k);
    fit.lags.assign(p * k * k, 0.0);
    for (std::size_t r = 0; r < k; ++r) {
        const auto rr = static_cast<Eigen::Index>(r);
        fit.intercept[r] = b(0, rr);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t c = 0; c < k; ++c)
                fit.lags[(i * k + r) * k + c] = b(static_cast<Eigen::Index>(1 + i * k + c), rr);
    }
    return fit;
}

VectorAutoregression::VectorAutoregression(std::int64_t history_length)
    : history_length_(history_length > 0 ? history_length : 0) {}

std::size_t VectorAutoregression::window() const {
    // Zero means an unlimited history; a shorter setting is raised so that the window can still
    // hold enough rows to fit.
    if (history_length_ <= 0) return 0;
    return std::max(static_cast<std::size_t>(history_length_), required_count());
}

void VectorAutoregression::check_time(std::int64_t t, std::int64_t last, bool has_last) const {
    if (has_last && t <= last)
        throw EngineError("time stamp " + std::to_string(t) + " is not after the last update " + std::to_string(last));
}

void VectorAutoregression::update(std::int64_t t, const double *values, std::size_t k) {
    // A single row is a batch of one, so both paths share the same checks.
    update_batch(&t, values, 1, k);
}

void VectorAutoregression::update_batch(const std::int64_t *t, const double *rows, std::size_t n, std::size_t k) {
    if (n == 0) return;
    if (k == 0) throw EngineError("a VAR row needs at least one value");
    if (k > kMaxSeries) throw EngineError("a VAR takes at most " + std::to_string(kMaxSeries) + " series");
    // The first accepted batch fixes the number of series; until then k_ is 0.
    if (k_ != 0 && k != k_)
        throw EngineError("VAR row has " + std::to_string(k) + " values, the model has " + std::to_string(k_) +
                          " series");
    // Checking runs on local copies, and members change after the whole batch has passed, so a bad
    // row in the middle leaves the model as it was.
    bool has_last = has_time_;
    std::int64_t last = last_t_;
    for (std::size_t i = 0; i < n; ++i) {
        check_time(t[i], last, has_last);
        has_last = true;
        last = t[i];
        for (std::size_t c = 0; c < k; ++c)
            if (!std::isfinite(rows[i * k + c]))
                throw EngineError("VAR values must be finite (row at time " + std::to_string(t[i]) + ")");
    }
    k_ = k;
    data_.insert(data_.end(), rows, rows + n * k);
    has_time_ = true;
    last_t_ = last;
    // Counts all rows taken, including those trim later drops, so it can exceed the rows held.
    count_ += static_cast<std::int64_t>(n);
    // The cached coefficients no longer match the data and must not be served again.
    fitted_ = false;
    trim();
}

void VectorAutoregression::trim() {
    // Amortised: drop old rows once twice the window is held.
    const std::size_t w = window();
    if (w == 0 || rows() < 2 * w) return;
    // With a window of 100, the buffer grows to 200 rows and is then cut to the newest 100, so the
    // shift is not paid on each update.
    data_.erase(data_.begin(), data_.end() - static_cast<std::ptrdiff_t>(w * k_));
}

void VectorAutoregression::require_initialized() const {
    if (!is_initialized())
        throw EngineError("the VAR model is not initialised (" + std::to_string(rows()) + " of " +
                          std::to_string(k_ == 0 ? 15 : required_count()) + " rows)");
}

const VARFit &VectorAutoregression::coefficients() const {
    require_initialized();
    if (!fitted_) {
        const std::size_t n = rows(), w = window();
        // The fit uses the newest w rows even when trim has left more, so the result does not
        // depend on when old rows were dropped.
        const std::size_t used = (w == 0 || w > n) ? n : w;
        fit_ = fit_var(data_.data() + (n - used) * k_, used, k_, kMaxOrder);
        fitted_ = true;
    }
    return fit_;
}

std::vector<std::vector<double>> VectorAutoregression::forecast(std::int64_t h) const {
    if (h < 1 || h > kMaxHorizon)
        throw EngineError("VAR forecast horizon must be between 1 and " + std::to_string(kMaxHorizon) + ", not " +
                          std::to_string(h));
    // Dividing the limit avoids an overflow that multiplying h by k_ could cause. The check comes
    // before coefficients() so that a refused request does not trigger a fit.
    if (k_ > 0 && h > kMaxForecastValues / static_cast<std::int64_t>(k_))
        throw EngineError("VAR forecast of " + std::to_string(h) + " rows of " + std::to_string(k_) +
                          " series exceeds " + std::to_string(kMaxForecastValues) + " values");
    const VARFit &f = coefficients();
    const std::size_t k = k_, p = f.order;
    // Recent values, newest last: the p last rows, then the forecasts.
    std::vector<double> hist(data_.end() - static_cast<std::ptrdiff_t>(p * k), data_.end());
    std::vector<std::vector<double>> out;
    out.reserve(static_cast<std::size_t>(h));
    // With one series, intercept 1, a lag-1 coefficient of 0.5 and a last value of 4, the steps
    // give 3, 2.5 and 2.25.
    for (std::int64_t step = 0; step < h; ++step) {
        std::vector<double> next(f.intercept);
        const std::size_t base = hist.size() / k;  // rows in hist
        for (std::size_t i = 0; i < p; ++i) {
            // Lag index 0 is the newest row: for p = 2, i = 0 reads row 1 of hist and i = 1 reads
            // row 0.
            const double *lagged = hist.data() + (base - 1 - i) * k;
            for (std::size_t r = 0; r < k; ++r) {
                const double *a = f.lags.data() + (i * k + r) * k;
                double s = 0.0;
                for (std::size_t c = 0; c < k; ++c) s += a[c] * lagged[c];
                next[r] += s;
            }
        }
        // Dropping the oldest row and adding the forecast keeps hist at p rows. This must happen
        // before next is moved into out; at order 0 hist stays empty and each step returns the
        // intercepts.
        if (p > 0) {
            hist.erase(hist.begin(), hist.begin() + static_cast<std::ptrdiff_t>(k));
            hist.insert(hist.end(), next.begin(), next.end());
        }
        out.push_back(std::move(next));
    }
    return out;
}

std::string VectorAutoregression::to_bytes() const {
    StateWriter w(StateTag::VectorAutoregression);
    // The field order must match from_bytes.
    w.i64(history_length_);
    w.u32(static_cast<std::uint32_t>(k_));
    w.boolean(has_time_);
    w.i64(last_t_);
    w.i64(count_);
    w.f64s(data_);
    return w.take();
}

std::unique_ptr<VectorAutoregression> VectorAutoregression::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::VectorAutoregression);
    auto m = std::make_unique<VectorAutoregression>(r.i64());
    m->k_ = r.count(kMaxSeries);
    m->has_time_ = r.boolean();
    m->last_t_ = r.i64();
    m->count_ = r.i64();
    m->data_ = r.f64s();
    r.finish();
    // Testing k_ first avoids a remainder by zero, and a model with no series may hold no values.
    const bool bad_rows = m->k_ == 0 ? !m->data_.empty() : m->data_.size() % m->k_ != 0;
    bool finite = true;
    for (double v : m->data_) finite = finite && std::isfinite(v);
    // These mirror what updates guarantee: whole rows of finite values, a count no smaller than
    // the rows held, and no count without a last time.
    if (bad_rows || !finite || m->count_ < static_cast<std::int64_t>(m->rows()) || (!m->has_time_ && m->count_ != 0))
        throw EngineError("corrupt engine state (vector autoregression)");
    return m;
}

}  // namespace zentra::engine
