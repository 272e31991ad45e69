// Kernels of the anomaly score measures: the threshold sweep of the labelled evaluator,
// the excess-mass and mass-volume curves of the label-free scores, the conformal
// threshold and the accumulation of out-of-bag errors.  Every result equals, bit for
// bit, the candidate-by-candidate (or level-by-level) definition it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::anomaly {

// ---------------------------------------------------------------- threshold sweep

// One score column with its labels, sorted by score (ascending); the labels keep their
// truncated class: 1 anomaly, 0 normal, anything else neither.
class SortedColumn {
public:
    SortedColumn(const double *scores, const double *labels, std::size_t n);

    std::size_t size() const { return scores_.size(); }
    double min() const { return scores_.front(); }
    double max() const { return scores_.back(); }
    // Number of distinct score values.
    std::size_t distinct() const;
    // The distinct values in ascending order.
    std::vector<double> unique() const;

    // For each ascending candidate t: the share of normal rows with score < t
    // (acc_norm), of anomalous rows with score >= t (acc_anom), and the anomaly
    // precision (overall_acc) with the evaluator's conventions for empty classes.
    void measures(const double *thresholds, std::size_t m, double *acc_norm, double *acc_anom,
                  double *anomaly_acc) const;

private:
    std::vector<double> scores_;
    std::vector<std::int8_t> cls_;  // 1, 0, or -1 for neither class
};

// The truncated class of a label: 1, 0, or -1 (neither).
std::int8_t label_class(double label);

// The evaluator's lower and upper candidates around the score range.
double lower_threshold(double min, double max);
double upper_threshold(double min, double max);

// The best entry of `values` (largest non-NaN, the first position among equal maxima),
// or -1 when every entry is NaN.
std::ptrdiff_t first_nanmax(const double *values, std::size_t m);

// f = 2 * acc_norm * acc_anom / (acc_anom + acc_norm), element by element.
void f_measures(const double *acc_norm, const double *acc_anom, std::size_t m, double *f);

// ---------------------------------------------------------------- excess mass

// The excess-mass curve over the levels `t`: EM[0] = 1, then for every distinct value u
// of s_x the running maximum with (1 / n_samples) * #(s_x > u) - ((t_i * #(s_u > u)) / n_generated)
// * volume.  NaN values count as greater than nothing.
void excess_mass_curve(const double *s_x, std::size_t n_x, double n_samples, const double *s_u,
                       std::size_t n_u, double n_generated, double volume, const double *t, std::size_t levels, double *em);

// ---------------------------------------------------------------- mass volume

// The mass-volume curve: for each level the volume (#(s_u >= u) / n_generated) * volume of
// the smallest upper set of s_x whose mass reaches the level.  Returns false (and leaves
// the rest of `mv` untouched) when a level needs more rows than s_x has.
bool mass_volume_curve(const double *s_x, std::size_t n_x, const double *s_u, std::size_t n_u,
                       double n_generated, double volume, const double *levels, std::size_t n_levels,
                       double *mv);

// ---------------------------------------------------------------- level-set shares

// For each offset: #(values >= offset) / n, on a copy sorted once.
void shares_at_or_above(const double *values, std::size_t n, const double *offsets, std::size_t m, double *out);

// For each score: #(healthy <= score).
void counts_at_or_below(const double *healthy, std::size_t n, const double *scores, std::size_t m,
                        std::int64_t *out);

// ---------------------------------------------------------------- conformal threshold

// Index into `scores` of the conformal threshold at probability `prob`: the smallest score
// whose conformal anomaly probability reaches `prob` when some probability exceeds it,
// else the largest score.  `levels` are the m evenly spaced outlier levels (ascending).
// Returns -1 when a score is NaN (the threshold is then NaN).
std::ptrdiff_t conformal_threshold_index(const double *scores, std::size_t n, const double *levels, std::size_t m,
                                         double prob);

// The position ceil((n - 1) * level) of the conformal quantile at `percentile` for n samples.
std::size_t conformal_quantile_index(std::size_t n, double percentile);

// ---------------------------------------------------------------- out-of-bag errors

// One member's left-out rows and its predictions for them.
struct MemberPredictions {
    const std::int64_t *rows;
    const double *predictions;
    std::size_t count;
};

// Per row, the sum over its out-of-bag predictions p (members in order) of (p - y)^2 / k,
// k being the row's number of predictions; 0 for a row no member left out.  Returns false
// when a row position lies outside [0, n).
bool oob_errors(const std::vector<MemberPredictions> &members, const double *y, std::size_t n, double *errors);

}  // namespace zentra::anomaly
