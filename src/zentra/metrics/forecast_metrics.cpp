/*
 * Scores forecasts against actual values and folds overlapping forecast windows into one series.
 * The pairwise functions refuse spans of unequal length before reading a value. They treat NaN
 * differently: keep_observed_pairs and smape drop the position, while max_abs_difference gives NaN
 * for the whole result.
 */
#include "zentra/metrics/forecast_metrics.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zentra::metrics {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = 1e-12;

void require_same_length(std::span<const double> a, std::span<const double> p) {
    if (a.size() != p.size())
        throw std::invalid_argument("actual and predicted values differ in length: " + std::to_string(a.size()) +
                                    " and " + std::to_string(p.size()));
}
}  // namespace

std::size_t keep_observed_pairs(std::span<const double> actual, std::span<const double> predicted,
                                double *actual_out, double *predicted_out) {
    require_same_length(actual, predicted);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(actual[i]) || std::isnan(predicted[i])) continue;
        // kept never passes i, so each output may be its own input's buffer.
        actual_out[kept] = actual[i];
        predicted_out[kept] = predicted[i];
        ++kept;
    }
    return kept;
}

double max_abs_difference(std::span<const double> actual, std::span<const double> predicted) {
    require_same_length(actual, predicted);
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < actual.size(); ++i) {
        double d = std::fabs(actual[i] - predicted[i]);
        // A NaN compares false with best, so without this test it would be passed over.
        if (std::isnan(d)) return kNaN;
        if (d > best) best = d;
    }
    return best;
}

double smape(std::span<const double> actual, std::span<const double> predicted) {
    require_same_length(actual, predicted);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        double denom = std::fabs(actual[i]) + std::fabs(predicted[i]);
        // Two zeros give 0 / 1 = 0 instead of NaN. Actual 1 and predicted 3 give 2 * 2 / 4 = 1,
        // which alone scores 100.
        if (denom < kTiny) denom = 1.0;
        double term = 2.0 * std::fabs(actual[i] - predicted[i]) / denom;
        // An infinite value on either side gives inf / inf, so that pair is left out too.
        if (std::isnan(term)) continue;
        sum += term;
        ++count;
    }
    return count == 0 ? kNaN : 100.0 * (sum / static_cast<double>(count));
}

std::vector<double> average_overlapping_windows(std::span<const double> predictions, std::size_t horizon) {
    if (horizon == 0) throw std::invalid_argument("the forecast horizon must be at least 1");
    if (predictions.size() % horizon != 0)
        throw std::invalid_argument("cannot cut " + std::to_string(predictions.size()) +
                                    " predictions into windows of " + std::to_string(horizon) + " values");
    const std::size_t windows = predictions.size() / horizon;
    // Without this return, no windows at horizon 3 would yield 2 NaN steps.
    if (windows == 0) return {};
    // Six predictions with horizon 3 make 2 windows and 4 steps; step 1 averages predictions[1]
    // and predictions[3].
    const std::size_t steps = windows + horizon - 1;
    std::vector<double> sum(steps, 0.0);
    std::vector<std::size_t> count(steps, 0);
    for (std::size_t r = 0; r < windows; ++r) {
        for (std::size_t k = 0; k < horizon; ++k) {
            double v = predictions[r * horizon + k];
            if (std::isnan(v)) continue;
            sum[r + k] += v;
            ++count[r + k];
        }
    }
    std::vector<double> out(steps);
    for (std::size_t t = 0; t < steps; ++t) out[t] = count[t] == 0 ? kNaN : sum[t] / static_cast<double>(count[t]);
    return out;
}

}  // namespace zentra::metrics
