/*
 * Turns prediction intervals into anomaly scores, and per-target results into one score or label
 * per row. Both series functions take raw scores from interval_raw_score, whose marker means "off
 * a zero-width interval", and replace the marker by a value in scale with the other scores.
 * Training needs two passes for this, replay only a running maximum.
 */
#include "zentra/anomaly/bounded_scores.hpp"

#include <cmath>

#include "zentra/forecast/engine_sizes.hpp"

namespace zentra::anomaly {

double interval_raw_score(double lo, double hi, double v, double multiplier) {
    if (std::isinf(lo) || std::isinf(hi)) return 0.0;
    bool at_max = false;
    const double s = forecast::interval_score(lo, hi, v, multiplier, &at_max);
    return at_max ? kMaxIntervalScore : s;
}

void training_scores(const double *lo, const double *hi, const double *v, std::size_t n, double multiplier,
                     double noise, double *out) {
    double top = -10000000000.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = interval_raw_score(lo[i], hi[i], v[i], multiplier);
        // A NaN score fails the comparison, so it never becomes the maximum. With noise 0.5, raw
        // scores 1, marker, 3 give 1, 3.5, 3.
        if (s != kMaxIntervalScore && s > top) top = s;
        out[i] = s;
    }
    const double capped = top + noise;
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] == kMaxIntervalScore) out[i] = capped;
}

void replay_scores(const double *lo, const double *hi, const double *v, const std::uint8_t *have, std::size_t n,
                   double multiplier, double start_max, double *out) {
    double top = start_max;
    for (std::size_t i = 0; i < n; ++i) {
        if (!have[i]) {
            out[i] = std::nan("");
            continue;
        }
        double s = interval_raw_score(lo[i], hi[i], v[i], multiplier);
        // The marker must be replaced before the maximum is updated, or it would become the
        // maximum itself. From start_max 2, raw scores marker, 5, marker give 2, 5, 5.
        if (s == kMaxIntervalScore) s = top;
        if (s > top) top = s;
        out[i] = s;
    }
}

void row_means(const double *const *cols, std::size_t k, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < k; ++j) sum += cols[j][i];
        out[i] = sum / static_cast<double>(k);
    }
}

int vote(const std::int8_t *labels, std::size_t k, int empty) {
    if (k == 0) return empty;
    long anomaly = 0, normal = 0, unknown = 0, best = 0;
    int winner = -1;
    for (std::size_t i = 0; i < k; ++i) {
        switch (labels[i]) {
            case -1:
                // The <= lets -1 win ties: labels 1, -1 give -1. A tie between 1 and 0 stays with
                // the one that reached the count first.
                if (best <= ++anomaly) best = anomaly, winner = -1;
                break;
            case 1:
                if (best < ++normal) best = normal, winner = 1;
                break;
            case 0:
                if (best < ++unknown) best = unknown, winner = 0;
                break;
            default:
                return 2;
        }
    }
    return winner;
}

}  // namespace zentra::anomaly
