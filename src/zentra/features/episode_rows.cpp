/*
 * Turns rows into per-episode result cells in two stages. order_rows groups row numbers by episode
 * code and sorts each group by time, leaving offsets in `starts`; compute_cells then runs the
 * requested calculators over each episode's slice of the columns, which must already be in that
 * row order. Calculators that need ascending values share one NaN-free copy per episode and
 * column, while the others go through compute on the raw slice. Both stages split the episodes
 * over threads, and an episode writes only to its own range of the output, so no locking is
 * needed.
 */
#include "zentra/features/episode_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "zentra/features/catalogue.hpp"
#include "zentra/features/window_stats.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::features::episodes {

namespace {

Cell real(double v) { return Cell{v, 0, Kind::real, false}; }
Cell whole(std::int64_t v) { return Cell{0.0, v, Kind::integer, false}; }
Cell truth(bool v) { return Cell{0.0, v ? 1 : 0, Kind::boolean, false}; }
Cell warned(Cell c, bool w) {
    c.warned = w;
    return c;
}

// One NaN makes the whole result NaN. It has to be caught before the search, because comparisons
// with NaN are false and the answer would depend on its position; the empty test keeps the end
// iterator from being dereferenced.
double extreme(Values x, bool maximum) {
    if (x.empty() || has_nan(x)) return kNaN;
    return maximum ? *std::max_element(x.begin(), x.end()) : *std::min_element(x.begin(), x.end());
}

// Ascending order of values without NaN by an LSD radix sort of their bit patterns (the same
// sequence as std::sort, up to the order of -0.0 and 0.0, which every reader below treats alike).
void sort_values(std::vector<double> &v, std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &spare) {
    const std::size_t n = v.size();
    // Short inputs skip the eight counting passes and leave both scratch buffers untouched.
    if (n < 64) {
        std::sort(v.begin(), v.end());
        return;
    }
    keys.resize(n);
    spare.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t u;
        std::memcpy(&u, &v[i], sizeof u);
        // Maps each double to an unsigned key with the same order. Negative values have all bits
        // inverted, so a larger magnitude gives a smaller key; the others get the top bit set and
        // land above them. For example -2.0 becomes 0x3FFFFFFFFFFFFFFF, -1.0 becomes
        // 0x400FFFFFFFFFFFFF and 1.0 becomes 0xBFF0000000000000.
        keys[i] = (u >> 63) ? ~u : (u | 0x8000000000000000ULL);
    }
    // The lowest byte goes first, and each pass is stable, so the order set by the lower bytes
    // survives among keys that share a higher byte.
    for (int shift = 0; shift < 64; shift += 8) {
        // Counts are stored one place up so that the running sum turns count[b] into the first
        // position of byte b. Bytes 2, 0, 2 give count[1] = 1 and count[3] = 2, then count[0] = 0
        // and count[2] = 1: the zero goes to place 0 and the twos start at place 1.
        std::size_t count[257] = {};
        for (std::uint64_t k : keys) ++count[((k >> shift) & 0xFF) + 1];
        if (count[((keys[0] >> shift) & 0xFF) + 1] == n) continue;  // one byte value: nothing moves
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (std::uint64_t k : keys) spare[count[(k >> shift) & 0xFF]++] = k;
        // The latest order is back in `keys` after each pass, so the final loop can read it there
        // however many passes were skipped.
        keys.swap(spare);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i];
        // Undoes the key mapping: a set top bit now means the value was not negative.
        const std::uint64_t u = (k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k;
        std::memcpy(&v[i], &u, sizeof u);
    }
}

// The calculators that read the values without NaN in ascending order.
bool reads_sorted(Calc c) {
    // Keep this list in step with compute_sorted. Its last switch answers has_duplicate by
    // default, so a calculator added here without a branch there would return a boolean.
    switch (c) {
        case Calc::pd_median:
        case Calc::percentage_of_reoccurring_datapoints:
        case Calc::percentage_of_reoccurring_values:
        case Calc::sum_of_reoccurring_values:
        case Calc::sum_of_reoccurring_data_points:
        case Calc::has_duplicate: return true;
        default: return false;
    }
}

// The same calculators from one sorted copy `s` of the values without NaN (the copy each of
// them makes for itself, with the same arithmetic).
Cell compute_sorted(Calc c, Values x, const std::vector<double> &s) {
    if (c == Calc::pd_median) return real(s.empty() ? kNaN : quantile_sorted(s, 0.5));
    if (c == Calc::percentage_of_reoccurring_values) {
        // Only an episode without rows gives NaN. One that holds nothing but NaN has an empty `s`
        // and yields 0 / x.size() = 0.
        if (x.empty()) return real(kNaN);
        std::size_t recurring = 0;
        for (std::size_t i = 0; i < s.size();) {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] == s[i]) ++j;
            // Every occurrence in a run of equal values counts, and the divisor includes the NaN
            // rows: x = {1, 1, 2, NaN} gives 2 / 4 = 0.5.
            if (j - i > 1) recurring += j - i;
            i = j;
        }
        return real(static_cast<double>(recurring) / static_cast<double>(x.size()));
    }
    // the value counts family
    std::size_t distinct = 0, recurring = 0;
    // `values` adds each repeated value once and `points` adds it as often as it occurs. For {1,
    // 1, 2, 2, 2, 3} they end at 3 and 8, with 2 recurring out of 3 distinct values.
    double values = 0.0, points = 0.0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] == s[i]) ++j;
        ++distinct;
        if (j - i > 1) {
            ++recurring;
            values += s[i];
            points += s[i] * static_cast<double>(j - i);
        }
        i = j;
    }
    switch (c) {
        case Calc::percentage_of_reoccurring_datapoints:
            // Here the ratio is between distinct values, not rows, so it differs from
            // percentage_of_reoccurring_values: {1, 1, 2} gives 1 / 2 here and 2 / 3 there.
            return real(distinct == 0 ? kNaN : static_cast<double>(recurring) / static_cast<double>(distinct));
        case Calc::sum_of_reoccurring_values: return real(values);
        case Calc::sum_of_reoccurring_data_points: return real(points);
        default: return truth(recurring > 0);
    }
}

}  // namespace

// Besides picking the function, each branch fixes the kind of the result, which a reader of the
// cell needs to know whether to take `real` or `integer`. compute_cells comes here only for
// calculators that reads_sorted rejects.
Cell compute(Calc c, Values x) {
    switch (c) {
        case Calc::pd_mean: return real(pd_mean(x));
        case Calc::pd_median: return real(pd_median(x));
        case Calc::pd_std: return real(pd_std(x));
        case Calc::pd_skew: return real(pd_skew(x));
        case Calc::pd_kurt: return real(pd_kurt(x));
        case Calc::pd_sum: return real(pd_sum(x));
        case Calc::pd_max: return real(pd_max(x));
        case Calc::pd_min: return real(pd_min(x));
        case Calc::pd_count: return whole(pd_count(x));
        case Calc::sum_values: return real(sum(x));
        case Calc::minimum: return real(extreme(x, false));
        case Calc::maximum: return real(extreme(x, true));
        case Calc::variance: return real(features::variance(x, 0));
        case Calc::kurtosis: return real(kurtosis_biased(x));
        case Calc::absolute_sum_of_changes_nan_removed: return real(sum_of_change(x, true).value_or(kNaN));
        // The kind depends on the input: an empty episode gives the integer 0, any other a real.
        case Calc::abs_energy: return x.empty() ? whole(0) : real(features::abs_energy(x));
        // With fewer than two values there is no difference to average, so the cell is flagged;
        // the second derivative below needs three values for the same reason.
        case Calc::mean_abs_change: return warned(real(features::mean_abs_change(x)), x.size() < 2);
        case Calc::mean_change: return warned(real(features::mean_change(x)), x.size() < 2);
        case Calc::mean_second_derivative_central:
            return warned(real(features::mean_second_derivative_central(x)), x.size() < 3);
        case Calc::count_above_mean: return warned(whole(features::count_above_mean(x)), x.empty());
        case Calc::count_below_mean: return warned(whole(features::count_below_mean(x)), x.empty());
        case Calc::last_location_of_maximum: return real(features::last_location_of_maximum(x));
        case Calc::last_location_of_minimum: return real(features::last_location_of_minimum(x));
        case Calc::first_location_of_maximum: return real(features::first_location_of_maximum(x));
        case Calc::first_location_of_minimum: return real(features::first_location_of_minimum(x));
        case Calc::longest_strike_below_mean: return whole(longest_strike(x, false));
        case Calc::longest_strike_above_mean: return whole(longest_strike(x, true));
        case Calc::percentage_of_reoccurring_datapoints:
            return real(features::percentage_of_reoccurring_datapoints(x));
        case Calc::percentage_of_reoccurring_values: return real(features::percentage_of_reoccurring_values(x));
        case Calc::sum_of_reoccurring_values: return real(features::sum_of_reoccurring_values(x));
        case Calc::sum_of_reoccurring_data_points: return real(features::sum_of_reoccurring_data_points(x));
        case Calc::variance_larger_than_standard_deviation:
            // A NaN on either side makes the comparison false, so the cell stays a valid boolean.
            return truth(features::variance(x, 0) > stddev(x, 0));
        case Calc::has_duplicate_max: return truth(has_duplicate_extreme(x, true));
        case Calc::has_duplicate_min: return truth(has_duplicate_extreme(x, false));
        case Calc::has_duplicate: return truth(features::has_duplicate(x));
        // Counts every row of the episode, NaN included.
        case Calc::length: return whole(static_cast<std::int64_t>(x.size()));
    }
    // Reached only for a value of `c` that matches no enumerator.
    return real(kNaN);
}

// Grouping comes first and is stable, so rows with equal times keep their input order through both
// sorts. n_codes must not be negative; with 0 codes `starts` is {0} and `order` is empty.
void order_rows(std::span<const std::int64_t> codes, std::int64_t n_codes, const TimeKeys &time,
                std::vector<std::int64_t> &order, std::vector<std::int64_t> &starts) {
    // a counting sort by code keeps the row order within a code (stable)
    starts.assign(static_cast<std::size_t>(n_codes) + 1, 0);
    // Rows whose code is out of range are not counted and so drop out of the order. Codes {1, 0,
    // -1, 1} with n_codes = 2 count to {0, 1, 2}, sum to starts = {0, 1, 3} and give order = {1,
    // 0, 3}.
    for (std::int64_t c : codes)
        if (c >= 0 && c < n_codes) ++starts[static_cast<std::size_t>(c) + 1];
    for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
    order.assign(static_cast<std::size_t>(starts.back()), 0);
    // Write positions are kept in a copy because `starts` must still hold the episode bounds
    // afterwards.
    std::vector<std::int64_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t r = 0; r < codes.size(); ++r) {
        const std::int64_t c = codes[r];
        // The range test has to match the one used for counting, or rows would be written to
        // places that were never reserved.
        if (c >= 0 && c < n_codes) order[static_cast<std::size_t>(next[static_cast<std::size_t>(c)]++)] =
            static_cast<std::int64_t>(r);
    }
    // then a stable sort by time inside every episode, missing times last; each episode's keys
    // are copied next to their rows first, so the sort reads memory in order
    const unsigned threads = parallel::thread_count(order.size(), 1 << 16, 256);
    parallel::parallel_for(static_cast<std::size_t>(n_codes), threads, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<double, std::int64_t>> real_rows;
        std::vector<std::pair<std::int64_t, std::int64_t>> whole_rows;
        for (std::size_t e = begin; e < end; ++e) {
            std::int64_t *first = order.data() + starts[e], *last = order.data() + starts[e + 1];
            const std::size_t n = static_cast<std::size_t>(last - first);
            if (n < 2) continue;
            if (!time.real.empty()) {
                real_rows.resize(n);
                bool in_order = true;
                for (std::size_t i = 0; i < n; ++i) {
                    real_rows[i] = {time.real[static_cast<std::size_t>(first[i])], first[i]};
                    // Written as a negated <= so that a NaN on either side also counts as out of
                    // order; a plain > would be false for NaN and could leave a missing time in
                    // the middle.
                    if (i && !(real_rows[i - 1].first <= real_rows[i].first)) in_order = false;
                }
                if (in_order) continue;
                std::stable_sort(real_rows.begin(), real_rows.end(), [](const auto &a, const auto &b) {
                    // NaN is less than nothing and every number is less than NaN, which keeps the
                    // comparison a valid strict ordering and moves missing times to the end: {3,
                    // NaN, 1} becomes {1, 3, NaN}.
                    if (std::isnan(a.first)) return false;
                    if (std::isnan(b.first)) return true;
                    return a.first < b.first;
                });
                for (std::size_t i = 0; i < n; ++i) first[i] = real_rows[i].second;
            } else {
                const bool mark = time.has_missing_mark;
                const std::int64_t missing = time.missing;
                whole_rows.resize(n);
                bool in_order = true;
                for (std::size_t i = 0; i < n; ++i) {
                    whole_rows[i] = {time.whole[static_cast<std::size_t>(first[i])], first[i]};
                    // The mark may be numerically small, so ascending numbers are not enough. With
                    // missing = 0 the times {0, 5} ascend, yet the missing one stands first; the
                    // second test catches that.
                    if (i && (whole_rows[i - 1].first > whole_rows[i].first ||
                              (mark && whole_rows[i - 1].first == missing && whole_rows[i].first != missing)))
                        in_order = false;
                }
                if (in_order) continue;
                std::stable_sort(whole_rows.begin(), whole_rows.end(), [mark, missing](const auto &a, const auto &b) {
                    // Same rule as for NaN above: the mark sorts after every other time, whatever
                    // its numeric value.
                    if (mark && a.first == missing) return false;
                    if (mark && b.first == missing) return true;
                    return a.first < b.first;
                });
                for (std::size_t i = 0; i < n; ++i) first[i] = whole_rows[i].second;
            }
        }
    });
}

// `cells` must already have n_episodes * n_calcs * n_columns entries, as nothing here resizes it.
// With 2 calculators and 3 columns, episode 1, calculator 0, column 2 is cell (1 * 2 + 0) * 3 + 2
// = 8.
void compute_cells(std::span<const std::vector<double>> columns, std::span<const char> on,
                   std::span<const std::int64_t> starts, std::span<const std::int16_t> calcs, std::size_t n_calcs,
                   std::vector<Cell> &cells) {
    // Empty `starts` is handled apart, since size() - 1 would wrap round to a huge count.
    const std::size_t n_episodes = starts.empty() ? 0 : starts.size() - 1;
    const std::size_t n_columns = columns.size();
    const std::size_t rows = starts.empty() ? 0 : static_cast<std::size_t>(starts.back());
    const unsigned threads = parallel::thread_count(rows * std::max<std::size_t>(n_calcs, 1) * n_columns, 1 << 16, 256);
    parallel::parallel_for(n_episodes, threads, [&](std::size_t begin, std::size_t end) {
        // Scratch buffers belong to one chunk of episodes, so threads never share them and their
        // memory is reused from one episode to the next.
        std::vector<double> sorted_copy;
        std::vector<std::uint64_t> radix_keys, radix_spare;
        for (std::size_t e = begin; e < end; ++e) {
            const auto b = static_cast<std::size_t>(starts[e]);
            const auto n = static_cast<std::size_t>(starts[e + 1]) - b;
            // One scan per episode decides how much ordering its columns need: none, just the
            // middle values, or a full sort.
            bool any_sorted = false, median_only = true;
            for (std::size_t k = 0; k < n_calcs; ++k) {
                const std::int16_t c = calcs[e * n_calcs + k];
                if (c < 0 || !reads_sorted(static_cast<Calc>(c))) continue;
                any_sorted = true;
                median_only = median_only && static_cast<Calc>(c) == Calc::pd_median;
            }
            for (std::size_t j = 0; j < n_columns; ++j) {
                if (!on[j]) continue;
                const Values x(columns[j].data() + b, n);
                double median = kNaN;
                if (any_sorted) {
                    sorted_copy = without_nan(x);
                    if (median_only) {
                        // the two middle order statistics, as the sorted copy holds them
                        const std::size_t m = sorted_copy.size();
                        if (m) {
                            // Index of the lower middle value. For {4, 1, 3, 2}, m = 4 and i = 1:
                            // nth_element puts 2 there, the smallest value to its right is 3, and
                            // the fraction passed on is 0.5 * 3 - 1 = 0.5. For m = 5, i = 2 and
                            // the fraction is 0.
                            const std::size_t i = (m - 1) / 2;
                            std::nth_element(sorted_copy.begin(), sorted_copy.begin() + i, sorted_copy.end());
                            const double a = sorted_copy[i];
                            if (i + 1 < m) {
                                // nth_element leaves nothing smaller than `a` to its right, so the
                                // minimum of that part is the next value in sorted order.
                                const double b = *std::min_element(sorted_copy.begin() + i + 1, sorted_copy.end());
                                const double pair[2] = {a, b};
                                median = quantile_sorted(pair, 0.5 * static_cast<double>(m - 1) - static_cast<double>(i));
                            } else {
                                median = a;
                            }
                        }
                    } else {
                        sort_values(sorted_copy, radix_keys, radix_spare);
                    }
                }
                for (std::size_t k = 0; k < n_calcs; ++k) {
                    const std::int16_t c = calcs[e * n_calcs + k];
                    if (c < 0) continue;
                    const Calc calc = static_cast<Calc>(c);
                    Cell &cell = cells[(e * n_calcs + k) * n_columns + j];
                    // This test must come first: median_only starts out true and stays so when no
                    // calculator of the episode reads sorted values.
                    if (!reads_sorted(calc)) cell = compute(calc, x);
                    else if (median_only) cell = real(median);
                    else cell = compute_sorted(calc, x, sorted_copy);
                }
            }
        }
    });
}

}  // namespace zentra::features::episodes
