/*
 * Turns a table of errors into per-row scores and thresholds, or into segments of consecutive
 * flagged rows. Each scoring loop runs in row order and scores a row before adding it to the
 * statistics, so a row never influences its own threshold. Rows containing NaN are never added.
 * q_scores only derives a factor and hands the work to window_scores, while paint_segments goes
 * from segments back to one value per row. Rolling state lives in local variables, and the caller
 * owns the output buffers.
 */
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/anomaly/thresholds.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace zentra::anomaly {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lower bound for a variance in chi_square_scores and for a standard deviation in
// contextual_segments, so a constant history divides by a tiny positive number instead of zero.
constexpr double kFloor = 1e-10;

bool valid_row(const ErrorTable &e, std::size_t i) {
    for (std::size_t j = 0; j < e.cols; ++j)
        if (std::isnan(e.at(i, j))) return false;
    return true;
}

double row_mean(const ErrorTable &e, std::size_t i) {
    double s = 0.0;
    for (std::size_t j = 0; j < e.cols; ++j) s += e.at(i, j);
    return s / static_cast<double>(e.cols);
}

// Mean and population standard deviation of values.
void value_stats(const std::deque<double> &v, double &mean, double &sd) {
    const double n = static_cast<double>(v.size());
    double s = 0.0;
    for (double x : v) s += x;
    mean = s / n;
    double q = 0.0;
    for (double x : v) q += (x - mean) * (x - mean);
    sd = std::sqrt(q / n);
}

}  // namespace

void chi_square_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr) {
    // the level is local (column means of the last `window` valid rows), the scale global (running
    // population variances of every earlier valid row, Welford): a drifting level is followed while
    // a short calm stretch does not shrink the scale
    std::vector<long double> mean(e.cols, 0.0L), m2(e.cols, 0.0L);
    std::deque<std::size_t> recent;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < e.rows; ++i) {
        thr[i] = threshold;
        const bool ok = valid_row(e, i);
        if (ok && seen >= 2) {
            double s = 0.0;
            for (std::size_t j = 0; j < e.cols; ++j) {
                long double sum = 0.0L;
                for (std::size_t r : recent) sum += e.at(r, j);
                // recent is empty here only when window is 0, since two valid rows would otherwise
                // have been pushed; the running mean then serves as the level.
                const double m = recent.empty() ? static_cast<double>(mean[j])
                                                : static_cast<double>(sum / static_cast<long double>(recent.size()));
                const double d = e.at(i, j) - m;
                const double var = static_cast<double>(m2[j] / static_cast<long double>(seen));
                s += (d * d) / std::max(var, kFloor);
            }
            score[i] = s;
        } else {
            score[i] = kNaN;
        }
        if (!ok) continue;
        ++seen;
        for (std::size_t j = 0; j < e.cols; ++j) {
            // d uses the mean before the update and the second factor the mean after it; m2 needs
            // both. For 1 then 3, mean goes 1, 2 and m2 goes 0, 2, so the variance is 2 / 2 = 1.
            const long double x = e.at(i, j), d = x - mean[j];
            mean[j] += d / static_cast<long double>(seen);
            m2[j] += d * (x - mean[j]);
        }
        if (window > 0) {
            recent.push_back(i);
            if (recent.size() > window) recent.pop_front();
        }
    }
}

void q_scores(ErrorTable e, std::size_t window, double tail, double *score, double *thr) {
    window_scores(e, window, normal_upper_quantile(tail), score, thr);
}

void window_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr) {
    std::deque<double> past;
    for (std::size_t i = 0; i < e.rows; ++i) {
        const bool ok = valid_row(e, i);
        const double s = ok ? row_mean(e, i) : kNaN;
        score[i] = s;
        thr[i] = kNaN;
        // With a window of 0 or 1, past never reaches two entries, so every score and threshold
        // stays NaN. An invalid row can still get a threshold here, though its score is NaN.
        if (past.size() >= 2) {
            double m, sd;
            value_stats(past, m, sd);
            thr[i] = m + threshold * sd;
        } else {
            score[i] = kNaN;
        }
        if (ok && window > 0) {
            past.push_back(s);
            if (past.size() > window) past.pop_front();
        }
    }
}

void adaptive_window_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr) {
    // A window of 3 gives alpha 0.5. Row means 2 then 4 lead to m = 3 and v = 0.5 * (0 + 0.5 * 4)
    // = 1, so the third row's threshold is 3 + threshold.
    const double alpha = 2.0 / (static_cast<double>(window) + 1.0);
    double m = 0.0, v = 0.0;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < e.rows; ++i) {
        const bool ok = valid_row(e, i);
        const double s = ok ? row_mean(e, i) : kNaN;
        if (seen >= 2) {
            score[i] = s;
            thr[i] = m + threshold * std::sqrt(v);
        } else {
            score[i] = kNaN;
            thr[i] = kNaN;
        }
        if (!ok) continue;
        if (seen == 0) {
            m = s;
            v = 0.0;
        } else {
            const double d = s - m;
            m += alpha * d;
            v = (1.0 - alpha) * (v + alpha * d * d);
        }
        ++seen;
    }
}

std::vector<Segment> contextual_segments(ErrorTable e, std::size_t window, double threshold) {
    std::vector<Segment> out;
    std::deque<double> past;
    bool open = false;
    for (std::size_t i = 0; i < e.rows; ++i) {
        const bool ok = valid_row(e, i);
        bool flagged = false;
        double z = kNaN;
        if (ok && past.size() >= 2) {
            double m, sd;
            value_stats(past, m, sd);
            const double s = row_mean(e, i);
            const double d = s - m;
            z = d == 0.0 ? 0.0 : d / std::max(sd, kFloor);
            flagged = z > threshold;
        }
        if (flagged) {
            if (open) {
                out.back().last = static_cast<std::int64_t>(i);
                out.back().score = std::max(out.back().score, z);
            } else {
                out.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(i), z});
                open = true;
            }
        } else {
            // An invalid or unscored row also ends the run, so a gap splits one anomaly into two
            // segments.
            open = false;
        }
        if (ok && window > 0) {
            past.push_back(row_mean(e, i));
            if (past.size() > window) past.pop_front();
        }
    }
    return out;
}

void paint_segments(std::span<const double> first, std::span<const double> last, std::span<const double> score,
                    double *column, std::size_t n) {
    if (n == 0) return;
    const double top = static_cast<double>(n - 1);
    for (std::size_t s = 0; s < first.size(); ++s) {
        if (std::isnan(first[s]) || std::isnan(last[s])) continue;
        // Rounding inwards keeps whole rows inside the bounds: 1.2 to 3.7 paints rows 2 and 3,
        // while 2.3 to 2.8 gives lo 3 above hi 2 and paints nothing. Clamping and the lo > hi test
        // come before the casts, so a negative bound never reaches size_t.
        const double lo = std::max(0.0, std::ceil(first[s]));
        const double hi = std::min(top, std::floor(last[s]));
        if (lo > hi) continue;
        for (auto r = static_cast<std::size_t>(lo); r <= static_cast<std::size_t>(hi); ++r) column[r] = score[s];
    }
}

}  // namespace zentra::anomaly
