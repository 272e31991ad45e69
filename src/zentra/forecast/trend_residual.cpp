/*
 * Builds training tables from a residual series and rolls one-step predictions forward over a
 * horizon. For training, training_rows picks the usable rows through complete_rows and
 * fill_training_table copies them out. For forecasting, a SlidingForecast goes through
 * write_inputs and first_step once, then begin_step, write_inputs and end_step for each further
 * step, and result comes last. Its per-row vectors run in parallel, so a dropped row has to leave
 * all of them. NaN marks a missing value throughout.
 */
#include "zentra/forecast/trend_residual.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zentra::forecast {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void lag_columns(const double *r, std::size_t rows, std::size_t lags, double *out) {
    for (std::size_t k = 0; k < lags; ++k) {
        double *col = out + k * rows;
        // A lag longer than the series would otherwise run past the column: with 3 rows and k = 5,
        // all three cells are NaN. For r = 1, 2, 3 and k = 1 the column is NaN, 1, 2.
        const std::size_t head = std::min(k, rows);
        std::fill(col, col + head, kNaN);
        std::copy(r, r + (rows - head), col + head);
    }
}

void next_columns(const double *ex, std::size_t rows, std::size_t exo, double *out) {
    // Without rows, the index of the last cell would wrap around. With a single row the copy is
    // empty and only the NaN is written.
    for (std::size_t j = 0; j < exo && rows; ++j) {
        std::copy(ex + j * rows + 1, ex + (j + 1) * rows, out + j * rows);
        out[(j + 1) * rows - 1] = kNaN;
    }
}

CompleteRows complete_rows(const ResidualRows &t) {
    CompleteRows c;
    const std::size_t n = t.rows;
    c.lags_ok.assign(n, 0);
    // Without exogenous columns every row passes, the last one included. Otherwise the flags start
    // at 0, and the loop below stops short of the last row, which therefore stays 0.
    c.next_ok.assign(n, t.exo == 0);
    std::size_t missing = 0;  // NaN among r(i - lags + 1) .. r(i)
    // `missing` is a running count, so a row costs the same for any number of lags. With lags = 2
    // and r = 1, NaN, 3, 4 it runs 0, 1, 1, 0, and only row 3 passes, row 0 having too little
    // history.
    for (std::size_t i = 0; i < n; ++i) {
        missing += std::isnan(t.r[i]);
        if (i >= t.lags) missing -= std::isnan(t.r[i - t.lags]);
        c.lags_ok[i] = i + 1 >= t.lags && missing == 0;
    }
    if (t.exo)
        for (std::size_t i = 0; i + 1 < n; ++i) {
            bool ok = true;
            for (std::size_t j = 0; ok && j < t.exo; ++j) ok = !std::isnan(t.ex[j * n + i + 1]);
            c.next_ok[i] = ok;
        }
    return c;
}

// The last row is left out because it has no next residual to learn from.
std::vector<std::size_t> training_rows(const ResidualRows &t) {
    const std::size_t n = t.rows;
    const CompleteRows c = complete_rows(t);
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (c.lags_ok[i] && c.next_ok[i] && !std::isnan(t.r[i + 1])) rows.push_back(i);
    return rows;
}

// Reads r[i - k] and row i + 1 unchecked, so `rows` has to come from training_rows on the same
// table. With lags = 2 and exo = 1, row 4 gives r(4), r(3), ex(5) and the target r(5).
void fill_training_table(const ResidualRows &t, const std::vector<std::size_t> &rows, double *X, double *y) {
    const std::size_t n = t.rows, w = t.lags + t.exo;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t i = rows[r];
        double *row = X + r * w;
        for (std::size_t k = 0; k < t.lags; ++k) row[k] = t.r[i - k];
        for (std::size_t j = 0; j < t.exo; ++j) row[t.lags + j] = t.ex[j * n + i + 1];
        y[r] = t.r[i + 1];
    }
}

void zero_guard(double *X, double *y, std::size_t m, std::size_t w) {
    std::vector<double> sums(w, 0.0);
    double sy = 0.0;
    std::size_t small = 0, zeros = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double *row = X + i * w;
        for (std::size_t c = 0; c < w; ++c) {
            sums[c] += row[c];
            small += std::fabs(row[c]) < kCloseToZero;
            zeros += row[c] == 0.0;
        }
        sy += y[i];
        small += std::fabs(y[i]) < kCloseToZero;
        zeros += y[i] == 0.0;
    }
    double total = 0.0;  // the column sums, summed
    for (double s : sums) total += s;
    total += sy;
    const std::size_t cells = m * (w + 1);
    // Cells that cancel, such as 1, -1 and 0, also sum to 0, and then only the zeros change. A NaN
    // cell makes the total NaN and keeps both replacements from happening.
    if (total == 0.0 && zeros) {
        for (std::size_t i = 0; i < m * w; ++i)
            if (X[i] == 0.0) X[i] = kCloseToZero;
        for (std::size_t i = 0; i < m; ++i)
            if (y[i] == 0.0) y[i] = kCloseToZero;
        small -= zeros;  // the zeros are 1e-10 now, no longer below it
    }
    if (small == cells) {
        std::fill(X, X + m * w, kCloseToZero);
        std::fill(y, y + m, kCloseToZero);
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

// `horizon` fixes the length of each row's sequence, which does not grow later, so it has to cover
// all steps run: lags = 3 and horizon = 4 give 6 places. newest_ starts at lags - 1, which needs
// at least one lag.
SlidingForecast::SlidingForecast(const ResidualRows &t, const double *trend, std::size_t horizon, std::size_t last)
    : lags_(t.lags), exo_(t.exo), span_(t.lags + (horizon > 0 ? horizon - 1 : 0)), newest_(t.lags - 1) {
    const std::size_t n = t.rows;
    const CompleteRows c = complete_rows(t);
    std::vector<char> keep(n, 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool tail = exo_ > 0 && i + 1 == n;  // no next row: its next-row values are not needed
        keep[i] = c.lags_ok[i] && !std::isnan(trend[i]) && (c.next_ok[i] || tail);
        kept += keep[i];
    }
    if (last && kept > last) {  // only the last `last` complete rows
        // Clears the oldest kept rows first, so the newest `last` remain.
        std::size_t skip = kept - last;
        for (std::size_t i = 0; skip; ++i)
            if (keep[i]) {
                keep[i] = 0;
                --skip;
            }
        kept = last;
    }
    // Read after the trimming, from the final flags.
    open_tail_ = exo_ > 0 && n && keep[n - 1];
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
        // Stored oldest first, so that later forecasts can be appended behind the newest residual.
        for (std::size_t k = 0; k < lags_; ++k) q[lags_ - 1 - k] = t.r[i - k];
        for (std::size_t j = 0; j < exo_; ++j) xy_[r * exo_ + j] = i + 1 < n ? t.ex[j * n + i + 1] : kNaN;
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
        // Reads backwards from newest_, so the same call serves every step once begin_step has
        // moved it. The cast is needed because k is unsigned.
        for (std::size_t k = 0; k < lags_; ++k) row[k] = newest[-static_cast<std::ptrdiff_t>(k)];
        for (std::size_t j = 0; j < exo_; ++j) row[lags_ + j] = xy_[i * exo_ + j];
    }
}

// With trends 10, 11, 12, an open last row and predictions 0.5, 0.2, row 0 is dropped for lack of
// a predecessor, and the others get 0.5 + 11 = 11.5 and 0.2 + 12 = 12.2. A NaN prediction drops
// both its own row and the next one.
void SlidingForecast::first_step(const double *pred) {
    const std::size_t r = rows_.size(), given = input_rows();
    std::size_t out = 0;
    predicted_.clear();
    for (std::size_t i = 0; i < r; ++i) {
        const double own = i < given ? pred[i] : kNaN;
        const double before = i == 0 ? kNaN : pred[i - 1];
        const double y = before + trend_[i];
        const bool open = open_tail_ && i + 1 == r;
        // Row 0 has no predecessor by design, so that gap does not count as a NaN prediction.
        if ((std::isnan(own) && !open) || (i > 0 && std::isnan(y))) saw_nan_ = true;
        if (std::isnan(before) || std::isnan(y) || (std::isnan(own) && !open)) {
            // Once the open row is gone, input_rows() must stop subtracting it.
            if (open) open_tail_ = false;
            continue;
        }
        // Rows are packed in place; `out` does not exceed i, so no unread row is overwritten.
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
        // Turns the forecast back into a residual: 11.5 with trend 11 stores 0.5. trend_ must
        // still belong to that forecast, so this has to run before end_step replaces it.
        seq_[i * span_ + newest_] = predicted_[i] - trend_[i];
    }
}

void SlidingForecast::end_step(const double *pred, const double *trend) {
    const std::size_t r = rows_.size(), given = input_rows();
    std::vector<double> out(r);
    // The open last row has no prediction and becomes NaN from the second step on; result cuts it
    // off.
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
    // The last h - 1 rows are cut, and `start` is counted before that cut: 5 rows, h = 3 and n = 4
    // give start 1, end 3 and two windows. The arithmetic is signed because h may exceed the row
    // count.
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(r) - static_cast<std::ptrdiff_t>(h) + 1;
    out_rows = end > static_cast<std::ptrdiff_t>(start) ? static_cast<std::size_t>(end) - start : 0;
    out.resize(out_rows * h);
    for (std::size_t i = 0; i < out_rows; ++i)
        for (std::size_t s = 0; s < h; ++s) out[i * h + s] = steps_[s][start + i];
    return out;
}

}  // namespace zentra::forecast
