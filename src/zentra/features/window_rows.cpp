/*
 * Fills one output row per window with the features a RowPlan lists, for each column in turn.
 * window_feature_rows slides overlapping windows along continuous columns and updates their sorted
 * values step by step, while window_feature_rows_blocks takes separately stored windows and sorts
 * each afresh. Both give every thread chunk its own ColumnFeatures, which caches the sums and
 * moments of the current window. Ops that read sorted values depend on the caller setting them
 * with use_sorted before compute.
 */
#include "zentra/features/window_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "zentra/features/catalogue.hpp"
#include "zentra/features/window_stats.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::features {

namespace {

// Clears rounding noise, so that a nearly constant window is treated as constant by skew and kurt.
// NaN fails the comparison and passes through.
double zero_out_fperr(double v) { return std::abs(v) < 1e-14 ? 0.0 : v; }

// numpy's pairwise summation of f(0) .. f(n-1), in numpy's order (see numpy_sum).
template <class F, class T = std::invoke_result_t<const F &, std::size_t>>
T pairwise(const F &f, std::size_t begin, std::size_t n) {
    if (n < 8) {
        T r{};
        for (std::size_t i = 0; i < n; ++i) r += f(begin + i);
        return r;
    }
    // Eight running sums are joined in a fixed tree, and the leftover values are added one by one
    // at the end. Floating-point addition is not associative, so changing this grouping could
    // change the last bits of the result.
    if (n <= 128) {
        T r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = f(begin + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += f(begin + i + j);
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f(begin + i);
        return res;
    }
    std::size_t n2 = n / 2;
    // The first part is rounded down to a multiple of 8: n = 200 splits into 96 and 104, both
    // small enough for the block above.
    n2 -= n2 % 8;
    return pairwise(f, begin, n2) + pairwise(f, begin + n2, n - n2);
}

// The three centred power sums, each added in numpy's pairwise order.
struct PowerSums {
    // The zero defaults matter, because pairwise starts its short sums from T{}.
    double a2 = 0.0, a3 = 0.0, a4 = 0.0;
    PowerSums &operator+=(const PowerSums &o) {
        a2 += o.a2;
        a3 += o.a3;
        a4 += o.a4;
        return *this;
    }
    friend PowerSums operator+(PowerSums l, const PowerSums &r) { return l += r; }
};

// Must name every op that reads the sorted span `s` in compute. If none is listed the window is
// never filled, and an unlisted op would read the zeros it was constructed with.
bool needs_order(RowOp op) {
    switch (op) {
        case RowOp::pd_median:
        case RowOp::pd_max:
        case RowOp::pd_min:
        case RowOp::quantile_25:
        case RowOp::quantile_75:
        case RowOp::quantile_range: return true;
        default: return false;
    }
}

// The window's values kept sorted while the window slides one row at a time.
class SortedWindow {
public:
    explicit SortedWindow(std::size_t L) : v_(L) {}
    // Has to run before the first slide, which assumes that the window is already filled and
    // sorted.
    void reset(const double *x) {
        std::copy(x, x + v_.size(), v_.begin());
        std::sort(v_.begin(), v_.end());
    }
    // Drops one occurrence of `out` and adds `in`.
    void slide(double out, double in) {
        // Equal values leave the order as it is. Otherwise `out` must be present in the window,
        // and NaN must not occur, since the binary searches rely on a consistent order.
        if (out == in) return;
        auto pos = std::lower_bound(v_.begin(), v_.end(), out);
        auto ins = std::upper_bound(v_.begin(), v_.end(), in);
        // With {1, 3, 5, 7}, dropping 3 and adding 6 finds places 1 and 3: the 5 moves down and 6
        // takes place 2, giving {1, 5, 6, 7}.
        if (ins > pos) {  // shift the values between the two places down by one
            std::move(pos + 1, ins, pos);
            *(ins - 1) = in;
        } else {  // shift them up by one
            // With {1, 3, 5, 7}, dropping 5 and adding 2 finds places 2 and 1: the 3 moves up and
            // 2 takes place 1, giving {1, 2, 3, 7}.
            std::move_backward(ins, pos, pos + 1);
            *ins = in;
        }
    }
    std::span<const double> values() const { return v_; }

private:
    std::vector<double> v_;
};

// One window column's values into `out`, op by op.  The sums and centred moments the
// ops share are computed once per window.
class ColumnFeatures {
public:
    // The plan is held by reference and must outlive this object.
    ColumnFeatures(const RowPlan &plan, std::size_t L)
        : plan_(plan), L_(L), sorted_(L), n_(static_cast<double>(L)) {
        for (RowOp op : plan.ops) order_ = order_ || needs_order(op);
        const double n = n_;
        // These factors depend only on L, so they are worked out once. For very short windows the
        // divisors can be 0, but skew and kurt return NaN before using them. L = 5 gives kurt_adj_
        // = 3 * 16 / 6 = 8, kurt_num_ = 120 and kurt_den_ = 6.
        skew_c_ = n * std::pow(n - 1.0, 0.5) / (n - 2.0);
        kurt_adj_ = 3.0 * std::pow(n - 1.0, 2.0) / ((n - 2.0) * (n - 3.0));
        kurt_num_ = n * (n + 1.0) * (n - 1.0);
        kurt_den_ = (n - 2.0) * (n - 3.0);
    }
    bool uses_order() const { return order_; }
    SortedWindow &sorted() { return sorted_; }
    // Keeps only a pointer, so the sorted window must stay in place until compute has run.
    void use_sorted(const SortedWindow &s) { current_ = &s; }

    void compute(const double *x, double *out) {
        x_ = x;
        // The cached sums belong to the previous window; without this reset they would be returned
        // for the new one.
        have_sum_ = have_m2_ = have_m3_ = have_m4_ = false;
        const std::size_t L = L_;
        const Values v(x, L);
        const std::span<const double> s = (current_ ? *current_ : sorted_).values();
        for (std::size_t k = 0; k < plan_.ops.size(); ++k) {
            const RowOp op = plan_.ops[k];
            double *o = out;
            // Moves past this op's cells before the switch, so an op that writes nothing still
            // keeps its place and later ops stay aligned.
            out += plan_.widths[k];
            switch (op) {
                case RowOp::pd_mean: *o = mean(); break;
                case RowOp::pd_sum: *o = sum(); break;
                case RowOp::pd_max: *o = s.back(); break;
                case RowOp::pd_min: *o = s.front(); break;
                // An even length averages the two middle values: for L = 4 these are s[1] and
                // s[2].
                case RowOp::pd_median: *o = L % 2 ? s[L / 2] : (s[L / 2 - 1] + s[L / 2]) / 2.0; break;
                case RowOp::pd_count: *o = n_; break;
                case RowOp::pd_var: *o = L <= 1 ? kNaN : m2() / (n_ - 1.0); break;
                case RowOp::pd_std: *o = L <= 1 ? kNaN : std::sqrt(m2() / (n_ - 1.0)); break;
                case RowOp::pd_skew: *o = skew(); break;
                case RowOp::pd_kurt: *o = kurt(); break;
                case RowOp::rate_of_change: *o = rate_of_change(v); break;
                case RowOp::sum_of_change: *o = sum_of_change(v, false).value_or(kNaN); break;
                case RowOp::abs_sum_of_change: *o = sum_of_change(v, true).value_or(kNaN); break;
                case RowOp::trend_slope: *o = line_fit_nan_removed(v).slope; break;
                case RowOp::corr_coefficient: *o = line_fit_nan_removed(v).r; break;
                case RowOp::abs_energy: *o = abs_energy(v); break;
                case RowOp::mean_abs_change: *o = mean_abs_change(v); break;
                case RowOp::mean_change: *o = mean_change(v); break;
                case RowOp::mean_second_derivative_central: *o = mean_second_derivative_central(v); break;
                case RowOp::count_above_mean: *o = static_cast<double>(count_above_mean(v)); break;
                case RowOp::count_below_mean: *o = static_cast<double>(count_below_mean(v)); break;
                case RowOp::last_location_of_maximum: *o = last_location_of_maximum(v); break;
                case RowOp::first_location_of_maximum: *o = first_location_of_maximum(v); break;
                case RowOp::quantile_25: *o = quantile_sorted(s, 0.25); break;
                case RowOp::quantile_75: *o = quantile_sorted(s, 0.75); break;
                case RowOp::quantile_range: *o = quantile_sorted(s, 0.75) - quantile_sorted(s, 0.25); break;
                case RowOp::identity: std::copy(x, x + L, o); break;
                case RowOp::haar: {
                    std::size_t at = 0;
                    for (const auto &band : haar_decomposition(v))
                        for (double c : band)
                            if (at < plan_.widths[k]) o[at++] = c;
                    break;
                }
                // Its cells are skipped and keep what they held.
                case RowOp::slot: break;
            }
        }
    }

private:
    // pandas: the sum by numpy, the mean as sum / count
    double sum() {
        if (!have_sum_) {
            sum_ = numpy_sum(x_, L_);
            mean_ = sum_ / n_;
            have_sum_ = true;
        }
        return sum_;
    }
    // The comma runs sum() first, which also refreshes mean_.
    double mean() { return sum(), mean_; }
    // sums of the squared (and cubed / fourth-power) deviations from the mean
    double m2() {
        if (!have_m2_) {
            const double m = mean();
            const double *x = x_;
            m2_ = pairwise(
                [x, m](std::size_t i) {
                    const double a = x[i] - m;
                    return a * a;
                },
                0, L_);
            have_m2_ = true;
        }
        return m2_;
    }
    // m2, m3 and m4 in one pass (each sum in the same order as alone)
    void powers() {
        // have_m3_ stands for the whole set, as m3_ and m4_ are set only here. An m2_ computed
        // earlier is overwritten by the same sum in the same order.
        if (have_m3_) return;
        const double m = mean();
        const double *x = x_;
        const PowerSums p = pairwise(
            [x, m](std::size_t i) {
                const double a = x[i] - m, a2 = a * a;
                return PowerSums{a2, a2 * a, a2 * a2};
            },
            0, L_);
        m2_ = p.a2;
        m3_ = p.a3;
        m4_ = p.a4;
        have_m2_ = have_m3_ = have_m4_ = true;
    }
    double m3() { return powers(), m3_; }
    double m4() { return powers(), m4_; }
    double skew() {
        if (L_ < 3) return kNaN;
        const double z2 = zero_out_fperr(m2()), z3 = zero_out_fperr(m3());
        // A window without spread has skew 0 instead of a division by zero.
        if (z2 == 0.0) return 0.0;
        return skew_c_ * (z3 / std::pow(z2, 1.5));
    }
    double kurt() {
        if (L_ < 4) return kNaN;
        const double m = m2();
        // For {1, 2, 3, 4, 5}, m2 = 10 and m4 = 34, so the numerator is 120 * 34 = 4080, the
        // denominator 6 * 100 = 600, and the result 6.8 - 8 = -1.2.
        const double numerator = zero_out_fperr(kurt_num_ * m4());
        const double denominator = zero_out_fperr(kurt_den_ * (m * m));
        if (denominator == 0.0) return 0.0;
        return numerator / denominator - kurt_adj_;
    }

    const RowPlan &plan_;
    std::size_t L_;
    bool order_ = false;
    SortedWindow sorted_;
    const SortedWindow *current_ = nullptr;  // the sorted values of the window being computed
    double n_, skew_c_, kurt_adj_, kurt_num_, kurt_den_;
    // Borrowed from the caller of compute and read by the lazy sums, so it is valid only during
    // that call.
    const double *x_ = nullptr;
    bool have_sum_ = false, have_m2_ = false, have_m3_ = false, have_m4_ = false;
    double sum_ = 0, mean_ = 0, m2_ = 0, m3_ = 0, m4_ = 0;
};

}  // namespace

// Names are matched exactly; an unknown one gives no value.
std::optional<RowOp> pandas_op(std::string_view name) {
    static constexpr std::pair<std::string_view, RowOp> kNames[] = {
        {"mean", RowOp::pd_mean},     {"max", RowOp::pd_max},   {"min", RowOp::pd_min},
        {"median", RowOp::pd_median}, {"sum", RowOp::pd_sum},   {"std", RowOp::pd_std},
        {"var", RowOp::pd_var},       {"count", RowOp::pd_count}, {"skew", RowOp::pd_skew},
        {"kurt", RowOp::pd_kurt}};
    for (const auto &[n, op] : kNames)
        if (n == name) return op;
    return std::nullopt;
}

std::size_t op_width(RowOp op, std::size_t L, std::size_t slot_width) {
    switch (op) {
        case RowOp::identity: return L;
        case RowOp::haar: {
            // The width is found by decomposing L zeros and adding up the band sizes, so it
            // follows haar_decomposition without repeating its length rule.
            std::vector<double> zeros(L, 0.0);
            std::size_t n = 0;
            for (const auto &band : haar_decomposition(zeros)) n += band.size();
            return n;
        }
        case RowOp::slot: return slot_width;
        default: return 1;
    }
}

double numpy_sum(const double *x, std::size_t n) {
    return pairwise([x](std::size_t i) { return x[i]; }, 0, n);
}

// Window w covers rows w to w + L - 1, so each column needs count + L - 1 values. `stride` must be
// at least columns.size() * plan.per_column, or neighbouring output rows would overlap.
void window_feature_rows(std::span<const double *const> columns, std::size_t L, std::size_t count,
                         const RowPlan &plan, double *out, std::size_t stride, unsigned threads) {
    if (count == 0 || L == 0) return;
    const std::size_t C = columns.size();
    constexpr std::size_t kBlock = 64;  // windows per pass over the columns: their output rows stay in cache
    parallel::parallel_for(count, threads, [&](std::size_t begin, std::size_t end) {
        ColumnFeatures f(plan, L);
        std::vector<SortedWindow> sorted;
        // One sorted window per column, since the columns take turns within a block and each must
        // resume where it stopped.
        if (f.uses_order()) sorted.assign(C, SortedWindow(L));
        for (std::size_t b = begin; b < end; b += kBlock) {
            const std::size_t e = std::min(end, b + kBlock);
            for (std::size_t j = 0; j < C; ++j) {
                const double *col = columns[j];
                for (std::size_t w = b; w < e; ++w) {
                    if (f.uses_order()) {
                        // Only the first window of a thread's chunk is sorted in full, as its
                        // predecessor belongs to another chunk. Later blocks go on sliding, so
                        // windows must be visited in order without gaps.
                        if (w == begin) sorted[j].reset(col + w);
                        else sorted[j].slide(col[w - 1], col[w + L - 1]);
                        f.use_sorted(sorted[j]);
                    }
                    f.compute(col + w, out + w * stride + j * plan.per_column);
                }
            }
        }
    });
}

// Values are laid out by window, then column, then position: with C = 2 and L = 3, window 1 of
// column 1 starts at (1 * 2 + 1) * 3 = 9.
void window_feature_rows_blocks(const double *rows, std::size_t C, std::size_t L, std::size_t count,
                                const RowPlan &plan, double *out, std::size_t stride, unsigned threads) {
    if (count == 0 || L == 0) return;
    parallel::parallel_for(count, threads, [&](std::size_t begin, std::size_t end) {
        ColumnFeatures f(plan, L);
        for (std::size_t w = begin; w < end; ++w)
            for (std::size_t j = 0; j < C; ++j) {
                const double *x = rows + (w * C + j) * L;
                if (f.uses_order()) {
                    // Consecutive windows need not overlap here, so there is nothing to slide and
                    // each one is sorted anew.
                    f.sorted().reset(x);
                    f.use_sorted(f.sorted());
                }
                f.compute(x, out + w * stride + j * plan.per_column);
            }
    });
}

}  // namespace zentra::features
