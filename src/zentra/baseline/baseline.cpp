/*
 * Forecasting baselines over row-major tables and plain series. Window means are either fed back
 * into their own window as forecasts or taken independently over sliding windows. Holt-Winters
 * smoothing starts from given seasonals and a trend, which two helpers derive from the first
 * seasons, and the forecast extends its final level, trend and seasonals. The echo-state functions
 * drive one stepper in which each state depends on the one before, so their steps must run in
 * order.
 */
#include "zentra/baseline/baseline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/series/stats.hpp"
#include "zentra/simd/dispatch.hpp"

#ifdef ZENTRA_SIMD_X86
#include <immintrin.h>
#endif

namespace zentra::baseline {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// ---- window means -----------------------------------------------------------------

void nanmean_rows(const double *x, std::size_t rows, std::size_t cols, double *out) {
    // Only NaN is skipped, so an infinity reaches the mean. A column without a value, or a window
    // of zero rows, gives NaN.
    for (std::size_t c = 0; c < cols; ++c) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            const double v = x[r * cols + c];
            if (!std::isnan(v)) {
                sum += v;
                ++count;
            }
        }
        out[c] = count ? sum / static_cast<double>(count) : kNaN;
    }
}

void rolling_mean_forecast(const double *window, std::size_t rows, std::size_t cols, std::size_t steps,
                           double *out) {
    // The window as a ring of rows; the means are taken oldest row first.
    std::vector<double> ring(window, window + rows * cols);
    // Each step unrolls the ring into this buffer so the sums run in age order and round as they
    // would for a window shifted in memory. With 3 rows the slots are read 0, 1, 2, then 1, 2, 0
    // once the first mean has overwritten slot 0.
    std::vector<double> ordered(rows * cols);
    std::size_t head = 0;  // ring position of the oldest row
    for (std::size_t s = 0; s < steps; ++s) {
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(&ring[((head + r) % rows) * cols], cols, &ordered[r * cols]);
        double *m = out + s * cols;
        nanmean_rows(ordered.data(), rows, cols, m);
        // Without rows there is no slot to replace, and the modulo would divide by zero.
        if (rows) {
            std::copy_n(m, cols, &ring[head * cols]);  // the mean replaces the oldest row
            head = (head + 1) % rows;
        }
    }
}

void sliding_means(const double *x, std::size_t rows, std::size_t cols, std::size_t lookback, double *out) {
    // With no full window followed by a further row, out is left untouched.
    if (rows <= lookback) return;
    // Window i covers rows i to i + lookback - 1 and stops just before row i + lookback: 5 rows
    // and a lookback of 2 give 3 windows, the last over rows 2 and 3.
    const std::size_t windows = rows - lookback;
    const std::size_t work = windows * std::max<std::size_t>(lookback, 1) * cols;
    const unsigned threads = work > 200000 ? zentra::parallel::num_threads() : 1;
    // Each window writes its own row of out and only reads x, so the split among threads cannot
    // change the result.
    zentra::parallel::parallel_for(windows, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) nanmean_rows(x + i * cols, lookback, cols, out + i * cols);
    });
}

// ---- Holt-Winters -------------------------------------------------------------------

std::vector<double> hw_initial_seasonal(std::span<const double> y, std::size_t L) {
    // L must not be zero. Values past the last whole season are ignored: 10 values with L = 4 make
    // 2 seasons and leave the final 2 out.
    const std::size_t seasons = y.size() / L;
    std::vector<double> averages(seasons);
    for (std::size_t j = 0; j < seasons; ++j)
        averages[j] = zentra::series::pairwise_sum(y.subspan(j * L, L)) / static_cast<double>(L);
    std::vector<double> components(L), diffs(seasons);
    for (std::size_t i = 0; i < L; ++i) {
        for (std::size_t j = 0; j < seasons; ++j) diffs[j] = y[j * L + i] - averages[j];
        // no season: numpy's 0.0 / 0 is NaN
        components[i] = zentra::series::pairwise_sum(diffs) / static_cast<double>(seasons);
    }
    return components;
}

// Averages the per-step slope between the first two seasons, so y needs at least 2L values and L
// must not be zero. For 1, 2, 5, 6 with L = 2 both differences are 4, each slope is 2, and the
// trend is 2.
double hw_initial_trend(std::span<const double> y, std::size_t L) {
    double total = 0.0;
    const double l = static_cast<double>(L);
    for (std::size_t i = 0; i < L; ++i) total += (y[i + L] - y[i]) / l;
    return total / l;
}

HoltWintersFit hw_smooth(std::span<const double> y, std::vector<double> c, double trend, double alpha, double beta,
                         double gamma) {
    HoltWintersFit f;
    const std::size_t L = c.size();
    f.fitted.reserve(y.size());
    // Both y and c must be non-empty. The first value becomes the level and is its own fitted
    // value; c[0] is not updated here.
    double s = y[0], b = trend;
    f.fitted.push_back(s);
    // k tracks t % L without a division per step; starting at 1 % L keeps it at 0 when L is 1.
    for (std::size_t t = 1, k = 1 % L; t < y.size(); ++t) {
        const double v = y[t], s_prev = s, c_old = c[k];
        // The order matters: the level uses the old trend and seasonal, then the trend and
        // seasonal use the new level. With level 10, trend 1, seasonal 2, v = 14 and all weights
        // 0.5, the level becomes 11.5, the trend 1.25, the seasonal 2.25 and the fitted value 15.
        s = alpha * (v - c_old) + (1 - alpha) * (s_prev + b);
        b = beta * (s - s_prev) + (1 - beta) * b;
        c[k] = gamma * (v - s) + (1 - gamma) * c_old;
        f.fitted.push_back(s + b + c[k]);
        if (++k == L) k = 0;
    }
    f.smooth = s;
    f.trend = b;
    f.seasonals = std::move(c);
    return f;
}

std::vector<double> hw_forecast(const HoltWintersFit &fit, std::size_t n, std::size_t steps) {
    std::vector<double> out(steps);
    const std::size_t L = fit.seasonals.size();
    // The last observation has index n - 1, so step h falls on index n - 1 + h, matching the phase
    // used in smoothing: n = 10 and L = 4 start at seasonal 2. n must be the length of the
    // smoothed series.
    for (std::size_t h = 1; h <= steps; ++h)
        out[h - 1] = fit.smooth + static_cast<double>(h) * fit.trend + fit.seasonals[(n - 1 + h) % L];
    return out;
}

// ---- echo-state reservoir ---------------------------------------------------------

namespace {

void row_times_matrix_plain(const double *v, const double *W, std::size_t rows, std::size_t cols, double *out) {
    // out is cleared before v is read, so the two must not overlap. Going row by row keeps the
    // inner loop on contiguous memory.
    std::fill_n(out, cols, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        const double vi = v[i];
        const double *w = W + i * cols;
        for (std::size_t j = 0; j < cols; ++j) out[j] += vi * w[j];
    }
}

#ifdef ZENTRA_SIMD_X86
// Four rows of W at a time, out[j] gathering their products by fused multiply-adds in row
// order (the plain body rounds each product first).
ZENTRA_AVX2_FMA void row_times_matrix_avx2(const double *v, const double *W, std::size_t rows, std::size_t cols,
                                           double *out) {
    std::fill_n(out, cols, 0.0);
    // Columns past the last multiple of 4 take the scalar loops: 10 columns leave 2. The loads and
    // stores are unaligned, so any double pointer will do.
    const std::size_t c4 = cols / 4 * 4;
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        const __m256d a0 = _mm256_set1_pd(v[i]), a1 = _mm256_set1_pd(v[i + 1]);
        const __m256d a2 = _mm256_set1_pd(v[i + 2]), a3 = _mm256_set1_pd(v[i + 3]);
        const double *w0 = W + i * cols, *w1 = w0 + cols, *w2 = w1 + cols, *w3 = w2 + cols;
        for (std::size_t j = 0; j < c4; j += 4) {
            __m256d o = _mm256_loadu_pd(out + j);
            o = _mm256_fmadd_pd(a0, _mm256_loadu_pd(w0 + j), o);
            o = _mm256_fmadd_pd(a1, _mm256_loadu_pd(w1 + j), o);
            o = _mm256_fmadd_pd(a2, _mm256_loadu_pd(w2 + j), o);
            o = _mm256_fmadd_pd(a3, _mm256_loadu_pd(w3 + j), o);
            _mm256_storeu_pd(out + j, o);
        }
        for (std::size_t j = c4; j < cols; ++j) {
            double o = out[j];
            o += v[i] * w0[j];
            o += v[i + 1] * w1[j];
            o += v[i + 2] * w2[j];
            o += v[i + 3] * w3[j];
            out[j] = o;
        }
    }
    // The up to three rows left over from the blocks of four.
    for (; i < rows; ++i) {
        const __m256d a = _mm256_set1_pd(v[i]);
        const double *w = W + i * cols;
        for (std::size_t j = 0; j < c4; j += 4)
            _mm256_storeu_pd(out + j, _mm256_fmadd_pd(a, _mm256_loadu_pd(w + j), _mm256_loadu_pd(out + j)));
        for (std::size_t j = c4; j < cols; ++j) out[j] += v[i] * w[j];
    }
}
#endif

}  // namespace

void row_times_matrix(const double *v, const double *W, std::size_t rows, std::size_t cols, double *out) {
#ifdef ZENTRA_SIMD_X86
    // The two bodies round differently, so their results may differ in the last bits.
    if (simd::use_vector_body()) return row_times_matrix_avx2(v, W, rows, cols, out);
#endif
    row_times_matrix_plain(v, W, rows, cols, out);
}

namespace {

// One reservoir step: state = tanh(x w_in + state w_s + o w_fb), the terms added left to right.
struct Stepper {
    // Held by reference, so the reservoir must outlive the stepper. The three buffers are reused
    // from step to step.
    const Reservoir &r;
    std::vector<double> in, rec, fb;
    explicit Stepper(const Reservoir &res) : r(res), in(res.hidden), rec(res.hidden), fb(res.hidden) {}
    void step(const double *x, double *state, const double *output) {
        row_times_matrix(x, r.w_in, r.k, r.hidden, in.data());
        row_times_matrix(state, r.w_s, r.hidden, r.hidden, rec.data());
        row_times_matrix(output, r.w_fb, r.k, r.hidden, fb.data());
        // state is overwritten only now, after its product with w_s has been taken into a separate
        // buffer.
        for (std::size_t j = 0; j < r.hidden; ++j) state[j] = std::tanh(in[j] + rec[j] + fb[j]);
    }
};

}  // namespace

void esn_training_states(const Reservoir &r, const double *x, std::size_t n, double *states, double *last_state) {
    Stepper st(r);
    std::vector<double> state(r.hidden, 0.0), output(r.k, 0.0);
    // Writes n - 1 states, starting from a zero state and zero feedback. For n of 0 or 1 nothing
    // is written to states and last_state is all zeros.
    for (std::size_t t = 0; t + 1 < n; ++t) {
        st.step(x + t * r.k, state.data(), output.data());
        std::copy(state.begin(), state.end(), states + t * r.hidden);
        // The feedback for the next step is the observed row t + 1, not a value predicted from the
        // state.
        std::copy_n(x + (t + 1) * r.k, r.k, output.data());
    }
    std::copy(state.begin(), state.end(), last_state);
}

void esn_lookback_states(const Reservoir &r, const double *x, std::size_t rows, std::size_t lookback,
                         double *state, double *output, double *states) {
    Stepper st(r);
    // state and output are the caller's and carry over from window to window without a reset, so
    // overlapping rows are fed again: 5 rows with a lookback of 3 feed rows 0, 1, 2 and then 1, 2,
    // 3, storing 2 states. This dependence rules out running the windows in parallel.
    for (std::size_t i = lookback, w = 0; i < rows; ++i, ++w) {
        for (std::size_t p = lookback; p >= 1; --p) {
            st.step(x + (i - p) * r.k, state, output);
            std::copy_n(x + (i - p + 1) * r.k, r.k, output);
        }
        std::copy_n(state, r.hidden, states + w * r.hidden);
    }
}

// ---- fixed-threshold labels -----------------------------------------------------------

void threshold_labels(const double *values, std::size_t n, std::ptrdiff_t stride, double threshold,
                      std::int8_t *labels) {
    // A value equal to the threshold gets 1, and so does NaN, whose comparison is false. The
    // signed index lets a negative stride walk backwards from values.
    for (std::size_t i = 0; i < n; ++i) labels[i] = values[static_cast<std::ptrdiff_t>(i) * stride] > threshold ? -1 : 1;
}

}  // namespace zentra::baseline
