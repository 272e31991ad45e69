// Error metrics that score candidate parameter sets of a model on its in-sample
// one-step errors.
#pragma once

#include <cstdint>
#include <string_view>

namespace zentra::engine {

enum class ErrorMetric : std::uint8_t { MAE = 0, MAPE, MAPES, MASE, MSE, NRMSE, RMSE, SMAPE };
constexpr int kErrorMetricCount = 8;

std::string_view error_metric_name(ErrorMetric m);
ErrorMetric error_metric_from_index(int index);  // raises EngineError when out of range

// Running sums over (actual, predicted) pairs from which every metric is computed in
// O(1): a candidate of a grid search needs no error vector.  A zero denominator
// counts as 1.
struct ErrorAccumulator {
    double n = 0.0;
    double abs_error = 0.0;     // sum |e|
    double sq_error = 0.0;      // sum e^2
    double abs_pct = 0.0;       // sum |e / y|
    double abs_actual = 0.0;    // sum |y|
    double sym_pct = 0.0;       // sum 2|e| / (|y| + |f|)

    void add(double actual, double predicted) {
        const double e = actual - predicted;
        const double ae = e < 0 ? -e : e;
        const double ay = actual < 0 ? -actual : actual;
        const double af = predicted < 0 ? -predicted : predicted;
        n += 1.0;
        abs_error += ae;
        sq_error += e * e;
        abs_pct += ae / (ay == 0.0 ? 1.0 : ay);
        abs_actual += ay;
        const double d = ay + af;
        sym_pct += 2.0 * ae / (d == 0.0 ? 1.0 : d);
    }

    // `naive_mae` is mean |y_t - y_{t-m}| (MASE), `range` is max y - min y (NRMSE).
    double value(ErrorMetric m, double naive_mae, double range) const;
};

}  // namespace zentra::engine
