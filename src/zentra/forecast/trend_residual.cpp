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
    std::vector<char> keep(t.rows, 0);
    std::size_t m = 0;
    for (std::size_t i = 0; i + 1 < t.rows; ++i) {
        bool complete = !std::isnan(t.res[i + 1]);  // the next residual r(t + 1)
        for (std::size_t k = 0; complete && k < t.lags; ++k) complete = !std::isnan(t.lag(k)[i]);
        for (std::size_t j = 0; complete && j < t.exo; ++j) complete = !std::isnan(t.next(j)[i]);
        keep[i] = complete;
        m += complete;
    }
    out.rows.reserve(m);
    out.X.resize(m * out.width);
    out.y.resize(m);
    std::size_t r = 0;
    for (std::size_t i = 0; i + 1 < t.rows; ++i) {
        if (!keep[i]) continue;
        out.rows.push_back(i);
        double *row = out.X.data() + r * out.width;
        for (std::size_t k = 0; k < t.lags; ++k) row[k] = t.lag(k)[i];
        for (std::size_t j = 0; j < t.exo; ++j) row[t.lags + j] = t.next(j)[i];
        out.y[r++] = t.res[i + 1];
    }
    return out;
}

void zero_guard(TrainingTable &t) {
    const std::size_t m = t.rows.size(), w = t.width;
    std::vector<double> sums(w, 0.0);  // the column sums, summed
    for (std::size_t i = 0; i < m; ++i) {
        const double *row = t.X.data() + i * w;
        for (std::size_t c = 0; c < w; ++c) sums[c] += row[c];
    }
    double total = 0.0;
    for (double s : sums) total += s;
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

SlidingForecast::SlidingForecast(const LagTable &t, const double *trend, std::size_t horizon, std::size_t last)
    : lags_(t.lags), exo_(t.exo), span_(t.lags + (horizon > 0 ? horizon - 1 : 0)), newest_(t.lags - 1) {
    const std::size_t n = t.rows;
    std::vector<char> keep(n, 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool complete = !std::isnan(trend[i]);
        for (std::size_t k = 0; complete && k < lags_; ++k) complete = !std::isnan(t.lag(k)[i]);
        bool next_complete = true;
        for (std::size_t j = 0; j < exo_; ++j) next_complete = next_complete && !std::isnan(t.next(j)[i]);
        const bool tail = exo_ > 0 && i + 1 == n;  // no next row: its next-row values are not needed
        if (!complete || (!next_complete && !tail)) continue;
        if (!next_complete) open_tail_ = true;
        keep[i] = 1;
        ++kept;
    }
    if (last && kept > last) {  // only the last `last` complete rows
        std::size_t skip = kept - last;
        for (std::size_t i = 0; skip; ++i)
            if (keep[i]) {
                keep[i] = 0;
                --skip;
            }
        kept = last;
    }
    rows_.reserve(kept);
    seq_.assign(kept * span_, 0.0);
    xy_.resize(kept * exo_);
    trend_.reserve(kept);
    time_.reserve(kept);
    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        rows_.push_back(i);
        double *q = seq_.data() + r * span_;
        for (std::size_t k = 0; k < lags_; ++k) q[lags_ - 1 - k] = t.lag(k)[i];
        for (std::size_t j = 0; j < exo_; ++j) xy_[r * exo_ + j] = t.next(j)[i];
        trend_.push_back(trend[i]);
        time_.push_back(static_cast<std::int64_t>(i));
        ++r;
    }
}

void SlidingForecast::write_inputs(double *out) const {
    const std::size_t r = input_rows(), w = width();
    for (std::size_t i = 0; i < r; ++i) {
        double *row = out + i * w;
        const double *newest = seq_.data() + i * span_ + newest_;
        for (std::size_t k = 0; k < lags_; ++k) row[k] = newest[-static_cast<std::ptrdiff_t>(k)];
        for (std::size_t j = 0; j < exo_; ++j) row[lags_ + j] = xy_[i * exo_ + j];
    }
}

void SlidingForecast::first_step(const double *pred) {
    const std::size_t r = rows_.size(), given = input_rows();
    std::size_t out = 0;
    predicted_.clear();
    for (std::size_t i = 0; i < r; ++i) {
        const double own = i < given ? pred[i] : kNaN;
        const double before = i == 0 ? kNaN : pred[i - 1];
        const double y = before + trend_[i];
        const bool open = open_tail_ && i + 1 == r;
        if ((std::isnan(own) && !open) || (i > 0 && std::isnan(y))) saw_nan_ = true;
        if (std::isnan(before) || std::isnan(y) || (std::isnan(own) && !open)) {
            if (open) open_tail_ = false;
            continue;
        }
        if (out != i) {
            rows_[out] = rows_[i];
            std::copy(seq_.begin() + i * span_, seq_.begin() + (i + 1) * span_, seq_.begin() + out * span_);
            std::copy(xy_.begin() + i * exo_, xy_.begin() + (i + 1) * exo_, xy_.begin() + out * exo_);
            trend_[out] = trend_[i];
            time_[out] = time_[i];
        }
        predicted_.push_back(y);
        ++out;
    }
    rows_.resize(out);
    seq_.resize(out * span_);
    xy_.resize(out * exo_);
    trend_.resize(out);
    time_.resize(out);
    steps_.assign(1, predicted_);
}

void SlidingForecast::begin_step() {
    // the step's forecast replaces the row's own residual at the first further step, and
    // comes after the previous one at every later step
    if (step_++ > 0) ++newest_;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        time_[i] += 1;
        seq_[i * span_ + newest_] = predicted_[i] - trend_[i];
    }
}

void SlidingForecast::end_step(const double *pred, const double *trend) {
    const std::size_t r = rows_.size(), given = input_rows();
    std::vector<double> out(r);
    for (std::size_t i = 0; i < r; ++i) out[i] = (i < given ? pred[i] : kNaN) + trend[i];
    trend_.assign(trend, trend + r);
    predicted_ = out;
    steps_.push_back(std::move(out));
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
