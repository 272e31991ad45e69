/*
 * Labels new rows against a threshold that is updated as each row joins the reference. Prefix
 * carries the running state of one threshold family: add takes a value in, threshold reads the
 * current result, and a bulk phase puts off ordering work until the first threshold is needed. The
 * table functions only ever add rows, while expanding_labels_kept can also take a flagged value
 * back out, using the state saved just before its add. The name lookups choose the family and
 * share one table of words.
 */
#include "zentra/anomaly/expanding_thresholds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zentra/anomaly/thresholds.hpp"
#include "zentra/outliers/window_rules.hpp"

namespace zentra::anomaly {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used by both the full rebuild and the single-value update, which must agree on the number of
// bins.
constexpr std::int64_t kOtsuBins = 256;

struct Named {
    const char *word;
    ThresholdFamily family;
};
// The family largest has no word here, so neither lookup returns it.
constexpr Named kFamilies[] = {{"otsu", ThresholdFamily::otsu},
                               {"contamination", ThresholdFamily::contamination},
                               {"adaptivecontamination", ThresholdFamily::adaptive_contamination},
                               {"qfunction", ThresholdFamily::qfunction},
                               {"medianabsolutedev", ThresholdFamily::mad},
                               {"std", ThresholdFamily::std},
                               {"max", ThresholdFamily::max}};

// Running state of one family over a growing list of values.
class Prefix {
public:
    Prefix(ThresholdFamily family, double param) : family_(family), param_(param) {}

    void add(double v) {
        // NaN leaves no trace in the state, so size() counts only real values.
        if (std::isnan(v)) return;
        values_.push_back(v);
        switch (family_) {
            case ThresholdFamily::largest:
            case ThresholdFamily::max:
                // top_ starts as NaN, against which no comparison holds, so the first value is
                // taken by the size test.
                if (values_.size() == 1 || v > top_) top_ = v;
                break;
            case ThresholdFamily::std:
            case ThresholdFamily::qfunction: {
                // Welford's update: the second factor uses the mean already moved by d / n. Values
                // 2 then 4 give mean 3 and m2_ 2 * (4 - 3) = 2, a variance of 2 / 2 = 1.
                const long double n = static_cast<long double>(values_.size());
                const long double d = static_cast<long double>(v) - mean_;
                mean_ += d / n;
                m2_ += d * (static_cast<long double>(v) - mean_);
                break;
            }
            case ThresholdFamily::contamination:
            case ThresholdFamily::mad:
                // In bulk the values are only appended, and sorted_ is out of order until
                // end_bulk; afterwards each insert keeps it sorted.
                if (bulk_)
                    sorted_.push_back(v);
                else
                    sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), v), v);
                break;
            case ThresholdFamily::otsu:
                if (bulk_) {
                    // Only the range is tracked in bulk; end_bulk then counts all values into the
                    // histogram at once.
                    low_ = values_.size() == 1 ? v : std::min(low_, v);
                    high_ = values_.size() == 1 ? v : std::max(high_, v);
                } else {
                    otsu_add(v);
                }
                break;
            // The repeated test works on values_ alone, so there is no running state to update.
            case ThresholdFamily::adaptive_contamination:
                break;
        }
    }

    // The state before an add: restoring it takes the newest value back out.
    struct Saved {
        double top, low, high;
        long double mean, m2;
    };
    // Copies just the scalars; remove_last undoes the lists from the value itself and rebuilds the
    // histogram.
    Saved saved() const { return {top_, low_, high_, mean_, m2_}; }

    // Takes back the value added last (v, not NaN), given the state saved before it.
    void remove_last(double v, const Saved &before) {
        // Drops the last entry without comparing it with v, so v must be the newest value and
        // before must come from just ahead of its add.
        values_.pop_back();
        top_ = before.top;
        mean_ = before.mean;
        m2_ = before.m2;
        low_ = before.low;
        high_ = before.high;
        if (family_ == ThresholdFamily::contamination || family_ == ThresholdFamily::mad) {
            // The binary search needs sorted_ in order, so this may not run during bulk. Among
            // equal values it does not matter which one goes.
            sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), v));
        } else if (family_ == ThresholdFamily::otsu && !values_.empty() && !bulk_) {
            // The removed value may have stretched the range, so the bins are counted afresh. An
            // emptied list needs no rebuild, because the next add does it.
            rebuild_histogram();
        }
    }

    std::size_t size() const { return values_.size(); }

    // Values added between begin_bulk and end_bulk are ordered (sorted, histogram) once, at the end.
    void begin_bulk() { bulk_ = true; }
    // Must run before threshold is read, since the percentile, the median and Otsu's cut rely on
    // the order and counts made here.
    void end_bulk() {
        bulk_ = false;
        std::sort(sorted_.begin(), sorted_.end());
        if (family_ == ThresholdFamily::otsu && !values_.empty()) rebuild_histogram();
    }

    double threshold() const {
        const std::size_t n = values_.size();
        if (n == 0) return kNaN;
        switch (family_) {
            case ThresholdFamily::largest:
                return top_;
            case ThresholdFamily::max:
                return top_ * param_;
            case ThresholdFamily::std:
            case ThresholdFamily::qfunction: {
                const double mean = static_cast<double>(mean_);
                // Population deviation, divided by n rather than n - 1. Values 2 and 4 with the
                // std family and param_ 3 give 3 + 3 * 1 = 6.
                const double sd = std::sqrt(static_cast<double>(m2_ / static_cast<long double>(n)));
                const double z = family_ == ThresholdFamily::std ? param_ : normal_upper_quantile(param_);
                return mean + (z * sd);
            }
            case ThresholdFamily::contamination:
                // A param_ of 0.1 asks for the 0.9 quantile. Multiplying and dividing by 100 can
                // alter the last bits, so shortening the expression could shift the threshold.
                return outliers::percentile_sorted(sorted_, ((1.0 - param_) * 100.0) / 100.0);
            case ThresholdFamily::mad:
                return mad();
            case ThresholdFamily::otsu: {
                // A negative cut means that no split was found, which the caller sees as NaN.
                const std::ptrdiff_t k = otsu_cut(hist_.counts, centres_);
                return k < 0 ? kNaN : centres_[static_cast<std::size_t>(k)];
            }
            case ThresholdFamily::adaptive_contamination: {
                // For 25 values and param_ 0.1 the product 2.5 is cut to 2 removals. A product
                // that is not finite gives 0, because converting it to an integer would be
                // undefined.
                const double ceiling = std::trunc(static_cast<double>(n) * param_);
                const std::int64_t removals = std::isfinite(ceiling) ? static_cast<std::int64_t>(ceiling) : 0;
                const GrubbsResult r = grubbs_threshold(Scores(values_.data(), n), 0.05, removals);
                // The index counts in arrival order, so it must be applied to values_ and not to a
                // sorted copy.
                return values_[r.index];
            }
        }
        return kNaN;
    }

private:
    // median + (param * MAD) / 0.6745: the MAD is the median of |x - median|, an order
    // statistic of two sorted runs (the distances below the median, read backwards, and
    // those above it), found by bisection.
    double mad() const {
        const std::size_t n = sorted_.size();
        const std::size_t h = n / 2;
        const double m = n % 2 == 1 ? sorted_[h] : (sorted_[h - 1] + sorted_[h]) / 2.0;
        // split is the number of values strictly below the median. Seen from there, A walks left
        // and B walks right, and the distances in both grow. For 1, 2, 4, 7, 11 the median is 4, A
        // reads 2, 3 and B reads 0, 3, 7, so the middle distance is 3.
        const std::size_t split = static_cast<std::size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), m) -
                                                           sorted_.begin());
        const std::size_t a = split, b = n - split;
        auto A = [&](std::size_t t) { return std::fabs(sorted_[split - 1 - t] - m); };
        auto B = [&](std::size_t t) { return std::fabs(sorted_[split + t] - m); };
        auto kth = [&](std::size_t k) {
            // Picks how many of the k + 1 smallest distances come from A; the rest come from B.
            // The limits keep either run from being asked for more than it holds.
            std::size_t lo = k + 1 > b ? k + 1 - b : 0, hi = std::min(k + 1, a);
            while (lo < hi) {
                const std::size_t i = (lo + hi) / 2, j = k + 1 - i;
                if (i < a && j > 0 && A(i) < B(j - 1))
                    lo = i + 1;
                else
                    hi = i;
            }
            const std::size_t i = lo, j = k + 1 - i;
            // The answer is the larger of the last distances taken from each run; minus infinity
            // stands in when A gives none.
            double r = -std::numeric_limits<double>::infinity();
            if (i > 0) r = A(i - 1);
            if (j > 0) r = std::max(r, B(j - 1));
            return r;
        };
        const double dev = n % 2 == 1 ? kth(h) : (kth(h - 1) + kth(h)) / 2.0;
        return m + (param_ * dev) / 0.6745;
    }

    void rebuild_histogram() {
        uniform_histogram(values_, kOtsuBins, hist_);
        // These must follow the histogram's range, because otsu_add computes bin positions from
        // them.
        first_ = low_;
        last_ = high_;
        // When all values are equal the range is widened so that otsu_add does not divide by zero.
        // low_ and high_ stay as they are: after only 3s the bins span 2.5 to 3.5, yet adding 3.2
        // still leaves the range 3 to 3 and forces a rebuild.
        if (first_ == last_) {
            first_ -= 0.5;
            last_ += 0.5;
        }
        centres_ = bin_centres(hist_.edges);
    }

    void otsu_add(double v) {
        // A value outside the range moves every edge, so all earlier values must be counted again.
        if (values_.size() == 1 || v < low_ || v > high_) {
            low_ = values_.size() == 1 ? v : std::min(low_, v);
            high_ = values_.size() == 1 ? v : std::max(high_, v);
            rebuild_histogram();
            return;
        }
        // the bin numpy's histogram gives v over the unchanged edges
        const std::int64_t nb = kOtsuBins;
        auto idx = static_cast<std::int64_t>(((v - first_) / (last_ - first_)) * static_cast<double>(nb));
        // The largest value computes to bin 256 and belongs in the last one, 255. This has to
        // happen before the edge lookups below, which would otherwise read past the end.
        if (idx == nb) --idx;
        // Rounding in the division can land one bin off, so the stored edges decide. The last bin
        // also includes its right edge and is not left upwards.
        if (v < hist_.edges[static_cast<std::size_t>(idx)]) --idx;
        if (v >= hist_.edges[static_cast<std::size_t>(idx) + 1] && idx != nb - 1) ++idx;
        ++hist_.counts[static_cast<std::size_t>(idx)];
    }

    ThresholdFamily family_;
    double param_;
    // The non-NaN values in arrival order; remove_last and the index of the repeated test depend
    // on that order.
    std::vector<double> values_;
    double top_ = kNaN;
    long double mean_ = 0.0L, m2_ = 0.0L;
    // Filled only for contamination and mad.
    std::vector<double> sorted_;
    Histogram hist_;
    std::vector<double> centres_;
    // low_ and high_ are the true range of the values, first_ and last_ the possibly widened range
    // of the bins.
    double low_ = 0.0, high_ = 0.0, first_ = 0.0, last_ = 0.0;
    bool bulk_ = false;
};
}  // namespace

std::optional<ThresholdFamily> threshold_family(std::string_view name) {
    for (const Named &f : kFamilies) {
        const std::string w(f.word);
        // The whole name must match: "std_label" gives std, while "std_other" gives nullopt.
        if (name == w || name == w + "_label" || name == w + "_oneshot_label") return f.family;
    }
    return std::nullopt;
}

std::optional<ThresholdFamily> traintestshot_family(std::string_view name) {
    if (name.find("_traintestshot") == std::string_view::npos) return std::nullopt;
    // Only the text before the first underscore counts, so "otsu_x_traintestshot" is otsu as well.
    const std::string_view word = name.substr(0, name.find('_'));
    for (const Named &f : kFamilies)
        if (word == f.word) return f.family;
    return std::nullopt;
}

std::vector<double> expanding_thresholds(const double *table, std::size_t rows, std::size_t cols,
                                         std::size_t first, ThresholdFamily family, double param) {
    Prefix prefix(family, param);
    std::vector<double> out;
    // The count is unsigned, so first must not exceed rows. With 5 rows and first 3 there are
    // three thresholds, after rows 3, 4 and 5.
    out.reserve(rows - first + 1);
    prefix.begin_bulk();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < cols; ++j) prefix.add(table[r * cols + j]);
        // Bulk ends after the row's cells are in and before its threshold is read; swapping these
        // would use unsorted values or an unbuilt histogram.
        if (r + 1 == first) prefix.end_bulk();
        if (r + 1 >= first) out.push_back(prefix.threshold());
    }
    return out;
}

double row_max(const double *row, std::size_t cols) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < cols; ++j) {
        // Returned at once because std::max would silently pass over a NaN.
        if (std::isnan(row[j])) return kNaN;
        best = std::max(best, row[j]);
    }
    return cols == 0 ? kNaN : best;
}

void expanding_labels(const double *table, std::size_t rows, std::size_t cols, std::size_t test,
                      ThresholdFamily family, double param, double *labels) {
    // With 10 rows and test 3, first is 8: thr[0] covers rows 0 to 7 and is compared with row 7,
    // so each new row takes part in its own threshold.
    const std::size_t first = rows - test + 1;
    const std::vector<double> thr = expanding_thresholds(table, rows, cols, first, family, param);
    for (std::size_t i = 0; i < test; ++i) {
        const double top = row_max(table + (first - 1 + i) * cols, cols);
        // A NaN on either side makes the comparison false and the label 1.
        labels[i] = thr[i] < top ? -1.0 : 1.0;
    }
}

ExpandingStatus expanding_labels_kept(const double *reference, std::size_t rows, const double *compare,
                                      std::size_t test, ThresholdFamily family, double param, bool remove_flagged,
                                      double *labels) {
    Prefix prefix(family, param);
    const std::size_t first = rows - test + 1;
    prefix.begin_bulk();
    for (std::size_t r = 0; r + 1 < first; ++r) prefix.add(reference[r]);
    for (std::size_t i = 0; i < test; ++i) {
        const double v = reference[first - 1 + i];
        // Has to be taken before the add, or remove_last would restore a state that still holds v.
        const Prefix::Saved before = prefix.saved();
        prefix.add(v);
        if (i == 0) prefix.end_bulk();
        // Reached when the reference so far is all NaN, or when each earlier value was removed and
        // v is NaN.
        if (prefix.size() == 0) return {ExpandingStatus::empty_reference, i};
        const double threshold = prefix.threshold();
        if (std::isnan(threshold)) return {ExpandingStatus::nan_threshold, i};
        // Equality counts as anomalous here, unlike in expanding_labels. With the max family,
        // param 1 and compare equal to reference, a positive new maximum equals its own threshold
        // and is labelled -1.
        const bool anomalous = threshold <= compare[i];
        labels[i] = anomalous ? -1.0 : 1.0;
        // A NaN v was never added, so removing it would take out an older value instead.
        if (anomalous && remove_flagged && !std::isnan(v)) prefix.remove_last(v, before);
    }
    return {ExpandingStatus::ok, test};
}

}  // namespace zentra::anomaly
