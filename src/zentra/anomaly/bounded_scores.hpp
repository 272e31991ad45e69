// Interval scores of pointwise bounded detection over whole series: the raw score of a
// value against its prediction interval, the training and replay rules for values off a
// zero-width interval, the row means over targets and the label vote.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentra::anomaly {

// The marker score of a value off a zero-width interval.
inline constexpr double kMaxIntervalScore = 10000000000.0;

// |v - centre| / sigma of [lo, hi] with sigma = half-width / multiplier; 0 when a bound
// is infinite, when sigma is NaN, or when sigma is 0 and v is the centre; the marker
// score when sigma is 0 and v is off the centre.
double interval_raw_score(double lo, double hi, double v, double multiplier);

// Training scores of one target: the raw score of every row, then every marker score
// replaced by (largest non-marker score) + noise, the largest starting at -1e10.
void training_scores(const double *lo, const double *hi, const double *v, std::size_t n, double multiplier,
                     double noise, double *out);

// Replay scores of one target: rows with `have[i]` 0 get NaN and are skipped; a marker
// score becomes the running maximum (starting at `start_max`), and a score above the
// running maximum raises it.
void replay_scores(const double *lo, const double *hi, const double *v, const std::uint8_t *have, std::size_t n,
                   double multiplier, double start_max, double *out);

// out[i] = mean over the k columns of cols[j][i], summed in column order.
void row_means(const double *const *cols, std::size_t k, std::size_t n, double *out);

// The majority label of `labels` (-1, 1 or 0): -1 leads when its count reaches the top
// count, 1 and 0 only when theirs passes it; `empty` for no labels.  Returns 2 for a
// label outside the three.
int vote(const std::int8_t *labels, std::size_t k, int empty);

}  // namespace zentra::anomaly
