#include "zentra/forecast/trend_residual.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace zentra::forecast {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

LagTable lay_out(const double *r, std::size_t rows, std::size_t lags, const double *ex, std::size_t exo) {
    LagTable t;
    t.rows = rows;
    t.lags = lags < 1 ? 1 : lags;
    t.exo = exo;
    t.res.assign(rows * t.lags, kNaN);
    for (std::size_t k = 0; k < t.lags; ++k) {
        double *col = t.res.data() + k * rows;
        for (std::size_t i = k; i < rows; ++i) col[i] = r[i - k];
    }
    t.ex.assign(ex, ex + rows * exo);
    t.xy.assign(rows * exo, kNaN);
    for (std::size_t j = 0; j < exo; ++j)
        for (std::size_t i = 0; i + 1 < rows; ++i) t.xy[j * rows + i] = ex[j * rows + i + 1];
    return t;
}

TrainingTable training_table(const LagTable &t) {
    TrainingTable out;
    out.width = t.lags + t.exo;
    for (std::size_t i = 0; i + 1 < t.rows; ++i) {
        bool complete = !std::isnan(t.res[i + 1]);  // the next residual r(t + 1)
        for (std::size_t k = 0; complete && k < t.lags; ++k) complete = !std::isnan(t.lag(k)[i]);
        for (std::size_t j = 0; complete && j < t.exo; ++j) complete = !std::isnan(t.next(j)[i]);
        if (!complete) continue;
        out.rows.push_back(i);
        for (std::size_t k = 0; k < t.lags; ++k) out.X.push_back(t.lag(k)[i]);
        for (std::size_t j = 0; j < t.exo; ++j) out.X.push_back(t.next(j)[i]);
        out.y.push_back(t.res[i + 1]);
    }
    return out;
}

void zero_guard(TrainingTable &t) {
    const std::size_t m = t.rows.size(), w = t.width;
    double total = 0.0;  // the column sums, summed
    for (std::size_t c = 0; c < w; ++c) {
        double s = 0.0;
        for (std::size_t i = 0; i < m; ++i) s += t.X[i * w + c];
        total += s;
    }
    double sy = 0.0;
    for (double v : t.y) sy += v;
    total += sy;
    if (total == 0.0) {
        for (double &v : t.X)
            if (v == 0.0) v = kCloseToZero;
        for (double &v : t.y)
            if (v == 0.0) v = kCloseToZero;
    }
    std::size_t small = 0;
    for (double v : t.X) small += std::fabs(v) < kCloseToZero;
    for (double v : t.y) small += std::fabs(v) < kCloseToZero;
    if (small == t.X.size() + t.y.size()) {
        for (double &v : t.X) v = kCloseToZero;
        for (double &v : t.y) v = kCloseToZero;
    }
}

double sum_squares(const double *a, const double *b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = b ? a[i] - b[i] : a[i];
        s += d * d;
    }
    return s;
}

SlidingForecast::SlidingForecast(const LagTable &t, std::vector<double> trend)
    : width_(t.lags + t.exo), lags_(t.lags), exo_(t.exo) {
    const std::size_t n = t.rows;
    for (std::size_t i = 0; i < n; ++i) {
        bool complete = !std::isnan(trend[i]);
        for (std::size_t k = 0; complete && k < lags_; ++k) complete = !std::isnan(t.lag(k)[i]);
        bool next_complete = true;
        for (std::size_t j = 0; j < exo_; ++j) next_complete = next_complete && !std::isnan(t.next(j)[i]);
        const bool tail = exo_ > 0 && i + 1 == n;  // no next row: its next-row values are not needed
        if (!complete || (!next_complete && !tail)) continue;
        if (!next_complete) open_tail_ = true;
        rows_.push_back(i);
        for (std::size_t k = 0; k < lags_; ++k) res_.push_back(t.lag(k)[i]);
        for (std::size_t j = 0; j < exo_; ++j) xy_.push_back(t.next(j)[i]);
        trend_.push_back(trend[i]);
        time_.push_back(static_cast<std::int64_t>(i));
    }
    fill_inputs();
}

void SlidingForecast::fill_inputs() {
    const std::size_t r = rows_.size() - (open_tail_ ? 1 : 0);
    inputs_.resize(r * width_);
    for (std::size_t i = 0; i < r; ++i) {
        double *row = inputs_.data() + i * width_;
        for (std::size_t k = 0; k < lags_; ++k) row[k] = res_[i * lags_ + k];
        for (std::size_t j = 0; j < exo_; ++j) row[lags_ + j] = xy_[i * exo_ + j];
    }
}

void SlidingForecast::first_step(const double *pred) {
    const std::size_t r = rows_.size(), given = input_rows();
    std::vector<std::size_t> keep;
    std::vector<double> predicted;
    for (std::size_t i = 0; i < r; ++i) {
        const double own = i < given ? pred[i] : kNaN;
        const double before = i == 0 ? kNaN : pred[i - 1];
        const double y = before + trend_[i];
        const bool open = open_tail_ && i + 1 == r;
        if (std::isnan(before) || std::isnan(y) || (std::isnan(own) && !open)) continue;
        keep.push_back(i);
        predicted.push_back(y);
    }
    std::vector<std::size_t> rows;
    std::vector<double> res, xy, trend;
    std::vector<std::int64_t> time;
    for (std::size_t i : keep) {
        rows.push_back(rows_[i]);
        res.insert(res.end(), res_.begin() + i * lags_, res_.begin() + (i + 1) * lags_);
        xy.insert(xy.end(), xy_.begin() + i * exo_, xy_.begin() + (i + 1) * exo_);
        trend.push_back(trend_[i]);
        time.push_back(time_[i]);
    }
    open_tail_ = open_tail_ && !keep.empty() && keep.back() + 1 == r;
    rows_ = std::move(rows);
    res_ = std::move(res);
    xy_ = std::move(xy);
    trend_ = std::move(trend);
    time_ = std::move(time);
    predicted_ = predicted;
    steps_.assign(1, std::move(predicted));
    inputs_.clear();
}

void SlidingForecast::begin_step() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        time_[i] += 1;
        res_[i * lags_] = predicted_[i] - trend_[i];
    }
    fill_inputs();
}

void SlidingForecast::end_step(const double *pred, const double *trend) {
    const std::size_t r = rows_.size(), given = input_rows();
    std::vector<double> out(r);
    for (std::size_t i = 0; i < r; ++i) out[i] = (i < given ? pred[i] : kNaN) + trend[i];
    trend_.assign(trend, trend + r);
    predicted_ = out;
    steps_.push_back(std::move(out));
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t k = lags_ - 1; k >= 1; --k) res_[i * lags_ + k] = res_[i * lags_ + k - 1];
}

std::vector<double> SlidingForecast::result(std::size_t n, std::size_t &out_rows) const {
    const std::size_t r = rows_.size(), h = steps_.size();
    const std::size_t start = r > n ? r - n : 0;
    std::vector<double> out;
    if (h == 1) {
        out_rows = r - start;
        out.assign(steps_[0].begin() + start, steps_[0].end());
        return out;
    }
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(r) - static_cast<std::ptrdiff_t>(h) + 1;
    out_rows = end > static_cast<std::ptrdiff_t>(start) ? static_cast<std::size_t>(end) - start : 0;
    out.resize(out_rows * h);
    for (std::size_t i = 0; i < out_rows; ++i)
        for (std::size_t s = 0; s < h; ++s) out[i * h + s] = steps_[s][start + i];
    return out;
}

}  // namespace zentra::forecast
