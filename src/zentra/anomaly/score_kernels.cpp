/*
 * Computes measures of anomaly scores, mostly by sorting the values first and then answering each
 * threshold, level or offset with a binary search or a moving cursor instead of rescanning rows.
 * SortedColumn pairs scores with label classes and sweeps thresholds over them; f_measures and
 * first_nanmax can then combine the resulting arrays and pick the best entry. The curve and share
 * functions rest on the sorted helpers at the top, which drop NaN. Results go into buffers the
 * caller owns, and oob_errors stands apart, needing no sorting.
 */
#include "zentra/anomaly/score_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "zentra/parallel/parallel_for.hpp"

namespace zentra::anomaly {

namespace {

// The non-NaN values, sorted ascending.
std::vector<double> sorted_finite_part(const double *v, std::size_t n) {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(v[i])) out.push_back(v[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// upper_bound skips values equal to u, so ties are not counted: for 1, 2, 2, 3 and u = 2 this
// gives 1, while count_at_or_above gives 3.
std::size_t count_greater(const std::vector<double> &sorted, double u) {
    if (std::isnan(u)) return 0;
    return static_cast<std::size_t>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), u));
}

std::size_t count_at_or_above(const std::vector<double> &sorted, double u) {
    if (std::isnan(u)) return 0;
    return static_cast<std::size_t>(sorted.end() - std::lower_bound(sorted.begin(), sorted.end(), u));
}

}  // namespace

// ---------------------------------------------------------------- threshold sweep

std::int8_t label_class(double label) {
    // Truncation goes toward zero, so 1.7 is class 1 and -0.5 is class 0, while 2, NaN and
    // infinities belong to neither class.
    if (!std::isfinite(label)) return -1;
    const double t = std::trunc(label);
    if (t == 1.0) return 1;
    if (t == 0.0) return 0;
    return -1;
}

SortedColumn::SortedColumn(const double *scores, const double *labels, std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting positions instead of values lets each label follow its score. The order among equal
    // scores is unspecified, which does not matter because measures passes all rows of a tied
    // score together.
    std::sort(order.begin(), order.end(), [scores](std::size_t a, std::size_t b) { return scores[a] < scores[b]; });
    scores_.resize(n);
    cls_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        scores_[i] = scores[order[i]];
        cls_[i] = label_class(labels[order[i]]);
    }
}

std::size_t SortedColumn::distinct() const {
    if (scores_.empty()) return 0;
    std::size_t d = 1;
    for (std::size_t i = 1; i < scores_.size(); ++i) d += scores_[i] != scores_[i - 1];
    return d;
}

std::vector<double> SortedColumn::unique() const {
    std::vector<double> out;
    out.reserve(distinct());
    for (std::size_t i = 0; i < scores_.size(); ++i)
        if (i == 0 || scores_[i] != scores_[i - 1]) out.push_back(scores_[i]);
    return out;
}

void SortedColumn::measures(const double *thresholds, std::size_t m, double *acc_norm, double *acc_anom,
                            double *anomaly_acc) const {
    const std::size_t n = scores_.size();
    // below[k]: rows at sorted positions < k of each class
    std::size_t pos_total = 0, neg_total = 0;
    for (std::int8_t c : cls_) {
        pos_total += c == 1;
        neg_total += c == 0;
    }
    std::size_t k = 0, pos_below = 0, neg_below = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const double t = thresholds[j];
        if (std::isnan(t)) {  // no score is >= or < NaN
            acc_anom[j] = pos_total == 0 ? 1.0 : 0.0;
            acc_norm[j] = neg_total == 0 ? 1.0 : 0.0;
            anomaly_acc[j] = pos_total == 0 ? 1.0 : 0.0;
            continue;
        }
        if (j > 0 && t < thresholds[j - 1]) {  // not ascending: count afresh
            k = pos_below = neg_below = 0;
        }
        // Rows passed stay counted for the next threshold, so ascending thresholds cost one pass
        // in total. For scores 1, 2, 3, 4 with classes 0, 1, 0, 1 and t = 3, k stops at 2 with one
        // row of each class below, and all three measures are 0.5.
        while (k < n && scores_[k] < t) {
            pos_below += cls_[k] == 1;
            neg_below += cls_[k] == 0;
            ++k;
        }
        // Rows of neither class are included here, so they lower anomaly_acc although they count
        // in neither class total.
        const std::size_t predicted_anomalous = n - k;
        const std::size_t hit_anomalies = pos_total - pos_below;
        acc_anom[j] = pos_total == 0 ? 1.0 : static_cast<double>(hit_anomalies) / static_cast<double>(pos_total);
        acc_norm[j] = neg_total == 0 ? 1.0 : static_cast<double>(neg_below) / static_cast<double>(neg_total);
        if (pos_total == 0)
            anomaly_acc[j] = 1.0;
        else if (predicted_anomalous == 0)
            anomaly_acc[j] = 0.0;
        else
            anomaly_acc[j] = static_cast<double>(hit_anomalies) / static_cast<double>(predicted_anomalous);
    }
}

// The margin is a thousandth of the range: 0 and 10 give -0.01 and 10.01, so as thresholds one
// flags every row and the other none. With min equal to max both return that value.
double lower_threshold(double min, double max) { return min - 0.001 * std::fabs(max - min); }
double upper_threshold(double min, double max) { return max + 0.001 * std::fabs(max - min); }

std::ptrdiff_t first_nanmax(const double *values, std::size_t m) {
    std::ptrdiff_t best = -1;
    for (std::size_t i = 0; i < m; ++i) {
        if (std::isnan(values[i])) continue;
        if (best < 0 || values[i] > values[best]) best = static_cast<std::ptrdiff_t>(i);
    }
    return best;
}

void f_measures(const double *acc_norm, const double *acc_anom, std::size_t m, double *f) {
    // Two zero accuracies give 0 / 0, a NaN that first_nanmax skips.
    for (std::size_t i = 0; i < m; ++i) f[i] = 2.0 * acc_norm[i] * acc_anom[i] / (acc_anom[i] + acc_norm[i]);
}

// ---------------------------------------------------------------- excess mass

void excess_mass_curve(const double *s_x, std::size_t n_x, double n_samples, const double *s_u,
                       std::size_t n_u, double n_generated, double volume, const double *t, std::size_t levels, double *em) {
    if (levels == 0) return;
    std::fill(em, em + levels, 0.0);
    em[0] = 1.0;
    const std::vector<double> xs = sorted_finite_part(s_x, n_x);
    const std::vector<double> us = sorted_finite_part(s_u, n_u);
    // the distinct values, with the two counts of each; the mass term a_u falls as u grows
    std::vector<double> mass, greater_u;
    const double share = 1.0 / n_samples;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // Repeats would yield the same candidate again. For 1, 2, 2, 3 with n_samples 4 the masses
        // are 0.75, 0.25 and 0.
        if (i > 0 && xs[i] == xs[i - 1]) continue;
        mass.push_back(share * static_cast<double>(count_greater(xs, xs[i])));
        greater_u.push_back(static_cast<double>(count_greater(us, xs[i])));
    }
    // a NaN value of s_x adds the candidate 0 - 0, never above the curve (which is >= 0)
    const std::size_t d = mass.size();
    const unsigned threads = parallel::thread_count(levels * std::max<std::size_t>(d, 1), 1 << 16);
    // Each level writes only its own em[i] and reads shared vectors that no longer change, so the
    // ranges need no locking.
    parallel::parallel_for(levels, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double best = em[i];
            const double ti = t[i];
            const bool prune = ti >= 0.0 && volume >= 0.0;
            for (std::size_t k = 0; k < d; ++k) {
                // a candidate never exceeds its mass term when the subtracted part is >= 0,
                // and the mass terms only fall from here on
                if (prune && mass[k] <= best) break;
                const double c = mass[k] - ((ti * greater_u[k]) / n_generated) * volume;
                // Written so that a NaN candidate replaces best, and a NaN best is then kept to
                // the end; a plain c > best would drop the NaN.
                if (!(best >= c || std::isnan(best))) best = c;
            }
            em[i] = best;
        }
    });
}

// ---------------------------------------------------------------- mass volume

bool mass_volume_curve(const double *s_x, std::size_t n_x, const double *s_u, std::size_t n_u,
                       double n_generated, double volume, const double *levels, std::size_t n_levels,
                       double *mv) {
    if (n_x == 0) return false;
    // ascending with NaN last, as an argsort orders them
    std::vector<double> xs(s_x, s_x + n_x);
    // NaN needs its own cases because plain < would not give the sort a consistent order. Placed
    // last, NaN values are the first rows taken from the top, and a NaN u then counts no generated
    // value.
    std::stable_sort(xs.begin(), xs.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    const std::vector<double> us = sorted_finite_part(s_u, n_u);
    const double share = 1.0 / static_cast<double>(n_x);
    double mass = 0.0;
    std::size_t cpt = 0;
    double u = xs[n_x - 1];
    for (std::size_t i = 0; i < n_levels; ++i) {
        // cpt and mass carry over between levels, so a lower level after a higher one keeps the
        // larger set's u. With n_x 4, level 0.5 stops at cpt 2 and u = xs[2]. Recomputing mass
        // from cpt avoids accumulating rounding error.
        while (mass < levels[i]) {
            ++cpt;
            if (cpt > n_x) return false;
            u = xs[n_x - cpt];
            mass = share * static_cast<double>(cpt);
        }
        mv[i] = static_cast<double>(count_at_or_above(us, u)) / n_generated * volume;
    }
    return true;
}

// ---------------------------------------------------------------- level-set shares

void shares_at_or_above(const double *values, std::size_t n, const double *offsets, std::size_t m, double *out) {
    const std::vector<double> sorted = sorted_finite_part(values, n);
    // NaN values are dropped from the sorted copy but still count in n: 1, NaN, 3, 4 with offset 3
    // gives 2 / 4.
    for (std::size_t j = 0; j < m; ++j)
        out[j] = static_cast<double>(count_at_or_above(sorted, offsets[j])) / static_cast<double>(n);
}

void counts_at_or_below(const double *healthy, std::size_t n, const double *scores, std::size_t m,
                        std::int64_t *out) {
    const std::vector<double> sorted = sorted_finite_part(healthy, n);
    for (std::size_t j = 0; j < m; ++j) {
        const double s = scores[j];
        out[j] = std::isnan(s) ? 0
                               : static_cast<std::int64_t>(std::upper_bound(sorted.begin(), sorted.end(), s) -
                                                           sorted.begin());
    }
}

// ---------------------------------------------------------------- conformal threshold

std::size_t conformal_quantile_index(std::size_t n, double percentile) {
    const double dn = static_cast<double>(n);
    // For n = 9 and percentile 50, level is ceil(5) / 9 and the index ceil(8 * 5 / 9) = 5. The
    // numerator can reach n + 1, hence the cap at 1, and a NaN level falls through to index 0.
    double level = std::ceil((dn + 1.0) * (percentile / 100.0)) / dn;
    if (!(level <= 1.0) && !std::isnan(level)) level = 1.0;
    const double index = std::ceil((dn - 1.0) * level);
    if (!(index >= 0.0)) return 0;
    return std::min(static_cast<std::size_t>(index), n - 1);
}

std::ptrdiff_t conformal_threshold_index(const double *scores, std::size_t n, const double *levels, std::size_t m,
                                         double prob) {
    if (n == 0 || m == 0) return -1;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(scores[i])) return -1;
    std::vector<double> sorted(scores, scores + n);
    std::sort(sorted.begin(), sorted.end());
    // the conformal quantile of every level: non-increasing as the levels rise
    std::vector<double> q(m);
    for (std::size_t j = 0; j < m; ++j) q[j] = sorted[conformal_quantile_index(n, 100.0 * (1.0 - levels[j]))];
    // a score's value is the first level whose quantile lies strictly below it (the last
    // level when none does); its probability is 1 - value
    auto probability = [&](double s) {
        // The binary search relies on q not increasing. With levels 0.1, 0.5, 0.9 and quantiles 9,
        // 6, 2, a score of 7 stops at 6 and gets 1 - 0.5 = 0.5.
        const std::size_t j = static_cast<std::size_t>(
            std::partition_point(q.begin(), q.end(), [s](double qj) { return !(s > qj); }) - q.begin());
        return 1.0 - levels[std::min(j, m - 1)];
    };
    bool any_above = false;
    std::ptrdiff_t best = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = probability(scores[i]);
        any_above = any_above || p > prob;
        if (p >= prob && (best < 0 || scores[i] < scores[best])) best = static_cast<std::ptrdiff_t>(i);
    }
    // A probability equal to prob makes a row a candidate but is not enough on its own: unless
    // some row exceeds prob, best is ignored.
    if (any_above) return best;
    std::ptrdiff_t largest = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (scores[i] > scores[largest]) largest = static_cast<std::ptrdiff_t>(i);
    return largest;
}

// ---------------------------------------------------------------- out-of-bag errors

bool oob_errors(const std::vector<MemberPredictions> &members, const double *y, std::size_t n, double *errors) {
    std::vector<std::size_t> counts(n, 0);
    // The first pass checks every position and completes the counts before errors is touched, so a
    // false return leaves it unwritten and the second pass can divide by final counts. Two
    // predictions missing y by 2 and 4 give 4 / 2 + 16 / 2 = 10.
    for (const MemberPredictions &mp : members)
        for (std::size_t k = 0; k < mp.count; ++k) {
            const std::int64_t r = mp.rows[k];
            if (r < 0 || static_cast<std::size_t>(r) >= n) return false;
            ++counts[static_cast<std::size_t>(r)];
        }
    std::fill(errors, errors + n, 0.0);
    for (const MemberPredictions &mp : members)
        for (std::size_t k = 0; k < mp.count; ++k) {
            const auto r = static_cast<std::size_t>(mp.rows[k]);
            const double d = mp.predictions[k] - y[r];
            errors[r] += d * d / static_cast<double>(counts[r]);
        }
    return true;
}

}  // namespace zentra::anomaly
