#include "zentra/anomaly/residual_scores.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace zentra::anomaly {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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

// The last `window` valid rows before the current one, oldest first.
class Trailing {
public:
    explicit Trailing(std::size_t window) : window_(window) {}
    void push(std::size_t row) {
        if (window_ == 0) return;
        rows_.push_back(row);
        if (rows_.size() > window_) rows_.pop_front();
    }
    const std::deque<std::size_t> &rows() const { return rows_; }

private:
    std::size_t window_;
    std::deque<std::size_t> rows_;
};

// Column means and population variances of the window rows.
void column_stats(const ErrorTable &e, const std::deque<std::size_t> &rows, std::vector<double> &mean,
                  std::vector<double> &var) {
    const double n = static_cast<double>(rows.size());
    for (std::size_t j = 0; j < e.cols; ++j) {
        double s = 0.0;
        for (std::size_t r : rows) s += e.at(r, j);
        const double m = s / n;
        double q = 0.0;
        for (std::size_t r : rows) {
            const double d = e.at(r, j) - m;
            q += d * d;
        }
        mean[j] = m;
        var[j] = q / n;
    }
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

template <class Score>
void column_scored(const ErrorTable &e, std::size_t window, double threshold, double *score, double *thr,
                   Score &&row_score) {
    Trailing t(window);
    std::vector<double> mean(e.cols), var(e.cols);
    for (std::size_t i = 0; i < e.rows; ++i) {
        thr[i] = threshold;
        const bool ok = valid_row(e, i);
        if (ok && t.rows().size() >= 2) {
            column_stats(e, t.rows(), mean, var);
            score[i] = row_score(i, mean, var);
        } else {
            score[i] = kNaN;
        }
        if (ok) t.push(i);
    }
}
}  // namespace

void chi_square_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr) {
    column_scored(e, window, threshold, score, thr,
                  [&](std::size_t i, const std::vector<double> &mean, const std::vector<double> &var) {
                      double s = 0.0;
                      for (std::size_t j = 0; j < e.cols; ++j) {
                          const double d = e.at(i, j) - mean[j];
                          s += (d * d) / std::max(var[j], kFloor);
                      }
                      return s;
                  });
}

void q_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr) {
    column_scored(e, window, threshold, score, thr,
                  [&](std::size_t i, const std::vector<double> &mean, const std::vector<double> &) {
                      double s = 0.0;
                      for (std::size_t j = 0; j < e.cols; ++j) {
                          const double d = e.at(i, j) - mean[j];
                          s += d * d;
                      }
                      return s;
                  });
}

void window_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr) {
    std::deque<double> past;
    for (std::size_t i = 0; i < e.rows; ++i) {
        const bool ok = valid_row(e, i);
        const double s = ok ? row_mean(e, i) : kNaN;
        score[i] = s;
        thr[i] = kNaN;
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
        const double lo = std::max(0.0, std::ceil(first[s]));
        const double hi = std::min(top, std::floor(last[s]));
        if (lo > hi) continue;
        for (auto r = static_cast<std::size_t>(lo); r <= static_cast<std::size_t>(hi); ++r) column[r] = score[s];
    }
}

}  // namespace zentra::anomaly
