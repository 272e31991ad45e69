/*
 * Turns the running error sums of a candidate parameter set into a single score for the requested
 * metric.
 */
#include "zentra/engine/forecasting/error_metric.hpp"

#include <cmath>
#include <string>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

namespace {
// Indexed by the numeric value of the enum, so the order must match its declaration.
constexpr std::string_view kNames[kErrorMetricCount] = {"MAE", "MAPE", "MAPES", "MASE",
                                                        "MSE", "NRMSE", "RMSE", "SMAPE"};
double nonzero(double d) { return d == 0.0 ? 1.0 : d; }
}  // namespace

std::string_view error_metric_name(ErrorMetric m) { return kNames[static_cast<int>(m)]; }

ErrorMetric error_metric_from_index(int index) {
    if (index < 0 || index >= kErrorMetricCount)
        throw EngineError("unknown error metric " + std::to_string(index));
    return static_cast<ErrorMetric>(index);
}

// With no pairs the result is NaN. For the pairs (10, 8) and (0, 1), MAPES is 100 * 3 / 10 = 30,
// while MAPE is 100 * (0.2 + 1) / 2 = 60.
double ErrorAccumulator::value(ErrorMetric m, double naive_mae, double range) const {
    if (n == 0.0) return kNaN;
    switch (m) {
        case ErrorMetric::MAE: return abs_error / n;
        case ErrorMetric::MSE: return sq_error / n;
        case ErrorMetric::RMSE: return std::sqrt(sq_error / n);
        case ErrorMetric::MAPE: return 100.0 * abs_pct / n;
        case ErrorMetric::MAPES: return 100.0 * abs_error / nonzero(abs_actual);
        case ErrorMetric::SMAPE: return 100.0 * sym_pct / n;
        case ErrorMetric::MASE: return (abs_error / n) / nonzero(naive_mae);
        case ErrorMetric::NRMSE: return std::sqrt(sq_error / n) / nonzero(range);
    }
    return kNaN;
}

}  // namespace zentra::engine
