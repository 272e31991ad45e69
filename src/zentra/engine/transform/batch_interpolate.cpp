/*
 * Replaces missing entries of a series, one component at a time. fillna hands each component to
 * BatchInterpolator::fill, which marks the missing entries and then either writes a constant, goes
 * through fill_cubic to natural_cubic_spline, or looks up the nearest valid neighbours on both
 * sides. Valid entries keep their values, and ticks must be sorted, since merging, neighbour
 * search and spline all rely on their order.
 */
#include "zentra/engine/transform/batch_interpolate.hpp"

#include <cmath>
#include <cstdio>

namespace zentra::engine {

std::string BatchInterpolator::describe() const {
    char buf[64];
    // 17 significant digits let the printed value be read back as the same double.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    switch (kind) {
        case InterpolatorKind::Linear: return "linear()";
        case InterpolatorKind::Nearest: return "nearest()";
        case InterpolatorKind::Cubic: return std::string("cubic(fill_value=") + buf + ")";
        case InterpolatorKind::Prev: return std::string("prev(default_value=") + buf + ")";
        case InterpolatorKind::Next: return std::string("next(default_value=") + buf + ")";
        case InterpolatorKind::Fill: return std::string("fill(") + buf + ")";
    }
    return "interpolator";
}

std::vector<double> natural_cubic_spline(const std::vector<double> &x, const std::vector<double> &y,
                                         const std::vector<double> &xs) {
    const std::size_t n = x.size();
    std::vector<double> out(xs.size());
    if (n == 0) return out;
    // One point has no segment to evaluate, so its value is used as a constant. With no points the
    // result is zeros.
    if (n == 1) {
        std::fill(out.begin(), out.end(), y[0]);
        return out;
    }
    // Second derivatives M (M_0 = M_{n-1} = 0) from the tridiagonal system.
    std::vector<double> h(n - 1), M(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) h[i] = x[i + 1] - x[i];
    // With two points both end derivatives are 0 and the curve is the straight line between them.
    if (n > 2) {
        const std::size_t k = n - 2;
        std::vector<double> diag(k), upper(k), rhs(k);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = j + 1;
            // Row j belongs to interior point i = j + 1. For x = 0, 1, 2 and y = 0, 1, 0 there is
            // one row: diag 4, rhs 6 * (-1 - 1) = -12, so M[1] = -3, and the value at 0.5 is 0.5 +
            // 0.375 * 3 / 6 = 0.6875.
            diag[j] = 2.0 * (h[i - 1] + h[i]);
            upper[j] = h[i];
            rhs[j] = 6.0 * ((y[i + 1] - y[i]) / h[i] - (y[i] - y[i - 1]) / h[i - 1]);
        }
        // Thomas algorithm (the matrix is symmetric and diagonally dominant).
        for (std::size_t j = 1; j < k; ++j) {
            const double w = h[j] / diag[j - 1];  // sub-diagonal entry of row j is h[j]
            diag[j] -= w * upper[j - 1];
            rhs[j] -= w * rhs[j - 1];
        }
        // Unknown j is stored in M[j + 1], leaving M[0] and M[n - 1] at 0. Back substitution runs
        // downwards because each row needs the derivative to its right.
        M[k] = rhs[k - 1] / diag[k - 1];
        for (std::size_t j = k - 1; j-- > 0;) M[j + 1] = (rhs[j] - upper[j] * M[j + 2]) / diag[j];
    }
    std::size_t seg = 0;
    for (std::size_t s = 0; s < xs.size(); ++s) {
        const double v = xs[s];
        // Segments are found by a forward walk when the points increase, else by bisection.
        if (seg + 1 >= n || v < x[seg]) seg = 0;
        // The strict comparison keeps a point lying on the right knot in the current segment,
        // where b = 1 returns that knot's value. Bisection keeps x[lo] <= v and lo < hi <= n - 1,
        // so seg + 1 stays a valid index even for v = x.back().
        if (v > x[seg + 1]) {
            std::size_t lo = seg, hi = n - 1;
            while (hi - lo > 1) {
                const std::size_t mid = (lo + hi) / 2;
                if (x[mid] <= v) lo = mid;
                else hi = mid;
            }
            seg = lo;
        }
        const double hi_ = h[seg];
        const double a = (x[seg + 1] - v) / hi_, b = (v - x[seg]) / hi_;
        out[s] = a * y[seg] + b * y[seg + 1] + ((a * a * a - a) * M[seg] + (b * b * b - b) * M[seg + 1]) * hi_ * hi_ / 6.0;
    }
    return out;
}

namespace {

// The NaN test is needed separately because NaN compares unequal to everything, including a NaN
// `missing`.
bool missing_entry(double v, double missing) { return std::isnan(v) || v == missing; }

void fill_cubic(const std::int64_t *t, double *y, std::size_t n, const std::vector<bool> &miss, double fill_value) {
    // Valid entries; equal ticks are merged into their mean.
    std::vector<std::int64_t> xt;
    // Holds sums until they are divided by `count` below. Two valid entries 2 and 4 at tick 5
    // become one knot of 3; left apart they would give a segment of width 0 and a division by zero
    // in the spline.
    std::vector<double> yv;
    std::vector<double> count;
    for (std::size_t i = 0; i < n; ++i) {
        if (miss[i]) continue;
        if (!xt.empty() && xt.back() == t[i]) {
            yv.back() += y[i];
            count.back() += 1.0;
        } else {
            xt.push_back(t[i]);
            yv.push_back(y[i]);
            count.push_back(1.0);
        }
    }
    for (std::size_t j = 0; j < yv.size(); ++j) yv[j] /= count[j];
    std::vector<std::size_t> targets;
    std::vector<double> xs;
    for (std::size_t i = 0; i < n; ++i) {
        if (!miss[i]) continue;
        // This keeps the spline's preconditions: at least two distinct knots and no evaluation
        // outside them. A missing entry sharing its tick with a valid one is inside the range and
        // gets that knot's value.
        if (xt.size() < 2 || t[i] < xt.front() || t[i] > xt.back()) {
            y[i] = fill_value;
        } else {
            targets.push_back(i);
            xs.push_back(static_cast<double>(t[i] - xt.front()));
        }
    }
    if (targets.empty()) return;
    // Abscissas relative to the first valid tick keep large tick values exact.
    std::vector<double> x(xt.size());
    for (std::size_t j = 0; j < xt.size(); ++j) x[j] = static_cast<double>(xt[j] - xt.front());
    const std::vector<double> v = natural_cubic_spline(x, yv, xs);
    for (std::size_t k = 0; k < targets.size(); ++k) y[targets[k]] = v[k];
}

}  // namespace

void BatchInterpolator::fill(const std::int64_t *t, double *y, std::size_t n, double missing) const {
    std::vector<bool> miss(n);
    bool any = false;
    // The assignment has to run for every entry, as the mask is used in full later; a
    // short-circuiting || would leave it incomplete.
    for (std::size_t i = 0; i < n; ++i) any |= (miss[i] = missing_entry(y[i], missing));
    if (!any) return;
    if (kind == InterpolatorKind::Fill) {
        for (std::size_t i = 0; i < n; ++i)
            if (miss[i]) y[i] = value;
        return;
    }
    if (kind == InterpolatorKind::Cubic) {
        fill_cubic(t, y, n, miss, value);
        return;
    }
    // prev_valid[i] / next_valid[i]: index of the valid entry before / after i (n: none).
    std::vector<std::size_t> before(n, n), after(n, n);
    std::size_t last = n;
    for (std::size_t i = 0; i < n; ++i) {
        // Recorded before `last` is updated, so an entry is never its own neighbour. The backward
        // scan does the same.
        before[i] = last;
        if (!miss[i]) last = i;
    }
    last = n;
    for (std::size_t i = n; i-- > 0;) {
        after[i] = last;
        if (!miss[i]) last = i;
    }
    std::vector<double> out(y, y + n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!miss[i]) continue;
        // Both indices refer to valid entries, so a filled value never feeds another one and a run
        // of missing entries is interpolated from its two ends.
        const std::size_t a = before[i], b = after[i];
        switch (kind) {
            case InterpolatorKind::Prev: out[i] = a < n ? y[a] : value; break;
            case InterpolatorKind::Next: out[i] = b < n ? y[b] : value; break;
            case InterpolatorKind::Linear:
                if (a < n && b < n) {
                    const double span = static_cast<double>(t[b] - t[a]);
                    // Ticks 10 and 14 with values 1 and 3 give 1 + 2 * (1 / 4) = 1.5 at tick 11. A
                    // span of 0, when both neighbours share a tick, takes the earlier value
                    // instead of dividing by zero.
                    out[i] = span > 0.0 ? y[a] + (y[b] - y[a]) * (static_cast<double>(t[i] - t[a]) / span) : y[a];
                } else if (a < n) {
                    out[i] = y[a];
                } else if (b < n) {
                    out[i] = y[b];
                } else {
                    out[i] = std::nan("");
                }
                break;
            case InterpolatorKind::Nearest:
                if (a < n && b < n)
                    out[i] = (t[b] - t[i]) < (t[i] - t[a]) ? y[b] : y[a];
                else if (a < n)
                    out[i] = y[a];
                else if (b < n)
                    out[i] = y[b];
                else
                    out[i] = std::nan("");
                break;
            default: break;
        }
    }
    std::copy(out.begin(), out.end(), y);
}

Series fillna(const Series &s, const BatchInterpolator &interpolator, double missing) {
    s.require_numbers("fillna");
    std::vector<double> values = s.values;
    if (s.dim == 1) {
        interpolator.fill(s.ticks.data(), values.data(), s.size(), missing);
    } else {
        for (std::size_t c = 0; c < s.dim; ++c) {
            // Values are interleaved by observation, so each component is copied out, filled and
            // written back. Missing is decided per component: an observation may be filled in one
            // and kept in another.
            std::vector<double> col = component(s, c);
            interpolator.fill(s.ticks.data(), col.data(), col.size(), missing);
            for (std::size_t i = 0; i < col.size(); ++i) values[i * s.dim + c] = col[i];
        }
    }
    return s.with_values(std::move(values));
}

}  // namespace zentra::engine
