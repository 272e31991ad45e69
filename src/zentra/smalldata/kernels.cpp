/*
 * Lays short tables out as lag, lead and segment windows, filters out rows with NaN, standardises
 * rows and moves windows on by one step as predictions arrive. The functions share no state:
 * callers own the arrays and size the double outputs beforehand. NaN written where a window
 * reaches outside its table is what mark_complete later looks for, and take_rows then packs the
 * rows it left marked. row_stats supplies the means and deviations that standardise divides by and
 * unstandardise multiplies back.
 */
#include "zentra/smalldata/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentra::smalldata {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise summation of a contiguous run (the order its reductions add in).
double pairwise_sum(const double *a, Index n) {
    if (n < 8) {
        double res = 0.0;
        for (Index i = 0; i < n; ++i) res += a[i];
        return res;
    }
    // Eight running sums take every eighth value each. For n = 20, indices 8 to 15 are added to
    // the first eight, and the last four values go onto the combined total one by one.
    // Floating-point addition is not associative, so changing the grouping changes the last bits.
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        Index i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    Index n2 = n / 2;
    // The left half is rounded down to a multiple of 8 so that its blocks need no leftover loop: n
    // = 200 splits into 96 and 104, not 100 and 100.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

void lag_blocks(const double *x, Index n, Index k, Index L, double *out) {
    const Index w = L * k;
    for (Index t = 0; t < n; ++t) {
        double *row = out + t * w;
        for (Index b = 0; b < L; ++b) {
            // Block L-1 is row t itself and block 0 the oldest. With L = 3 and t = 1 the sources
            // are -1, 0 and 1, so the first block is NaN.
            const Index src = t - (L - 1 - b);
            if (src < 0)
                std::fill(row + b * k, row + (b + 1) * k, kNaN);
            else
                std::copy(x + src * k, x + (src + 1) * k, row + b * k);
        }
    }
}

void lead_blocks(const double *x, Index n, Index k, Index H, double *out) {
    const Index w = H * k;
    for (Index t = 0; t < n; ++t) {
        double *row = out + t * w;
        for (Index j = 1; j <= H; ++j) {
            // The row itself is not included: leads start at t + 1. With n = 4 and H = 2, row 2
            // gets table row 3 and then NaN, and row 3 is all NaN.
            const Index src = t + j;
            if (src >= n)
                std::fill(row + (j - 1) * k, row + j * k, kNaN);
            else
                std::copy(x + src * k, x + (src + 1) * k, row + (j - 1) * k);
        }
    }
}

void mark_complete(const double *a, Index n, Index w, std::vector<char> &keep) {
    // resize sets just the newly added flags to 1 and leaves existing ones alone. Calling this in
    // turn on several arrays of n rows with the same vector therefore keeps the rows complete in
    // all of them; start from an empty vector for a fresh test.
    keep.resize(static_cast<std::size_t>(n), 1);
    for (Index r = 0; r < n; ++r) {
        if (!keep[r]) continue;
        const double *row = a + r * w;
        for (Index c = 0; c < w; ++c)
            if (std::isnan(row[c])) {
                keep[r] = 0;
                break;
            }
    }
}

// Packs the kept rows without gaps and returns their number, which is how many rows of `out` hold
// data. `keep` needs at least n flags.
Index take_rows(const double *a, Index n, Index w, const std::vector<char> &keep, double *out) {
    Index o = 0;
    for (Index r = 0; r < n; ++r)
        if (keep[r]) {
            std::copy(a + r * w, a + (r + 1) * w, out + o * w);
            ++o;
        }
    return o;
}

void row_stats(const double *x, Index n, Index k, double *mu, double *sd, std::vector<std::int64_t> &zero) {
    std::vector<double> dev(static_cast<std::size_t>(std::max<Index>(k, 0)));
    zero.clear();
    for (Index r = 0; r < n; ++r) {
        const double *row = x + r * k;
        const double m = pairwise_sum(row, k) / static_cast<double>(k);
        for (Index c = 0; c < k; ++c) {
            const double d = row[c] - m;
            dev[c] = d * d;
        }
        // Divides by k, not k - 1: the row 1, 3 has mean 2, squared deviations 1 and 1, and
        // deviation 1.
        const double s = std::sqrt(pairwise_sum(dev.data(), k) / static_cast<double>(k));
        mu[r] = m;
        // A divisor of 1 makes a row without variation standardise to 0 instead of 0/0. A NaN in
        // the row makes s NaN, which fails this test and is stored as it is.
        if (s == 0.0) {
            sd[r] = 1.0;
            zero.push_back(r);
        } else {
            sd[r] = s;
        }
    }
}

// The result is the `rows` argument for standardise and unstandardise; -1 has to be caught before
// it gets there. For example, 5 and 1 give 5, 1 and 4 give 4, 5 and 4 give -1.
Index broadcast_rows(Index rows, Index s) {
    if (rows == s || s == 1) return rows;
    if (rows == 1) return s;
    return -1;
}

void standardise(const double *x, Index xr, Index k, const double *mu, const double *sd, Index s, Index rows,
                 double *out) {
    for (Index r = 0; r < rows; ++r) {
        const Index i = s > 1 ? r : 0;
        const double *src = x + (xr > 1 ? r : 0) * k;
        double *dst = out + r * k;
        for (Index c = 0; c < k; ++c) dst[c] = (src[c] - mu[i]) / sd[i];
    }
}

void unstandardise(const double *y, Index m, const double *mu, const double *sd, Index s, Index rows, double *out) {
    for (Index r = 0; r < rows; ++r) {
        const Index i = s > 1 ? r : 0;
        out[r] = y[m > 1 ? r : 0] * sd[i] + mu[i];
    }
}

void roll_blocks(const double *xt, Index r, Index w, Index q, const double *yt, Index p,
                 std::span<const std::int64_t> target_idx, std::span<const std::int64_t> exog_idx,
                 const double *fut_row, double *out) {
    // Length of the part that survives the roll, and also the offset of the newest block in a row.
    const Index keep = w - q;
    for (Index i = 0; i < r; ++i) {
        const double *src = xt + i * w;
        double *dst = out + i * w;
        std::copy(src + q, src + w, dst);
        double *next = dst + keep;
        // Columns that are neither target nor exogenous stay NaN, as do the exogenous ones of the
        // last row when fut_row is null.
        std::fill(next, next + q, kNaN);
        for (std::size_t j = 0; j < target_idx.size(); ++j)
            next[target_idx[j]] = yt[i * p + (p == 1 ? 0 : static_cast<Index>(j))];
        if (!exog_idx.empty()) {
            if (i + 1 < r) {
                // Row i + 1 is taken to be one time step later, so its newest block already holds
                // the exogenous values that row i needs now. `out` must not overlap `xt`, which is
                // still being read here.
                const double *newest = xt + (i + 1) * w + keep;
                for (std::int64_t e : exog_idx) next[e] = newest[e];
            } else if (fut_row) {
                for (std::size_t e = 0; e < exog_idx.size(); ++e) next[exog_idx[e]] = fut_row[e];
            }
        }
    }
}

void fill_segments(const double *x, Index n, Index m, Index maxwin, Index lookahead, double *seg) {
    const Index seg_size = maxwin * m;
    std::fill(seg, seg + n * seg_size, kNaN);
    // Segments below `head` do not have enough earlier rows and are aligned to the right. With n =
    // 5, maxwin = 3 and lookahead = 1, head is 2: segment 0 holds NaN, row 0, row 1, and segment 1
    // holds rows 0 to 2.
    const Index head = std::min(maxwin - lookahead, n - lookahead);
    for (Index l = 0; l < n; ++l) {
        double *s = seg + l * seg_size;
        if (l < head) {
            const Index count = l + lookahead + 1;  // table rows 0 .. l + lookahead
            std::copy(x, x + count * m, s + (maxwin - count) * m);
        } else if (l >= n - lookahead) {
            // the previous segment moved on by one row: position pos holds table row
            // l - current + pos, for the first `offset` positions
            const Index offset = l - n + (maxwin - lookahead) + 1;
            const Index current = maxwin - 1 - lookahead;
            for (Index pos = 0; pos < offset; ++pos) {
                const Index src = l - current + pos;
                if (src >= 0 && src < n) std::copy(x + src * m, x + (src + 1) * m, s + pos * m);
            }
        } else {
            // A full window ends at row l + lookahead. In the same example segment 2 starts at row
            // 1 and holds rows 1 to 3, with row 2 at the current position 1.
            const Index first = l + lookahead - maxwin + 1;
            std::copy(x + first * m, x + (first + maxwin) * m, s);
        }
    }
}

void move_segments(double *seg, Index n, Index maxwin, Index m, Index lookahead, const double *yt, Index p,
                   std::span<const std::int64_t> target_idx, std::span<const std::int64_t> exog_idx,
                   const double *fut_row) {
    const Index seg_size = maxwin * m;
    const Index current = maxwin - 1 - lookahead;
    for (Index i = 0; i < n; ++i) {
        double *s = seg + i * seg_size;
        std::copy(s + m, s + seg_size, s);  // forward copy: positions 0 .. maxwin-2 take 1 .. maxwin-1
        double *row = s + current * m;
        for (std::size_t j = 0; j < target_idx.size(); ++j)
            row[target_idx[j]] = yt[i * p + (p == 1 ? 0 : static_cast<Index>(j))];
        if (!exog_idx.empty()) {
            double *last = s + (maxwin - 1) * m;
            if (i + 1 < n) {
                // Segments are handled in ascending order, so segment i + 1 has not been moved or
                // overwritten yet and still shows its old final position. Running the loop
                // backwards or in parallel would read changed values.
                const double *next_last = seg + (i + 1) * seg_size + (maxwin - 1) * m;
                for (std::int64_t e : exog_idx) last[e] = next_last[e];
            } else {
                for (std::size_t e = 0; e < exog_idx.size(); ++e) last[exog_idx[e]] = fut_row ? fut_row[e] : kNaN;
            }
        }
    }
}

void advance_lag_blocks(double *x, Index r, Index w, Index L, const double *P, Index m, double *out) {
    for (Index i = 0; i < r; ++i) {
        double *row = x + i * w;
        const double *pred = P + i * m;
        // Column b*L is the oldest of block b, and becomes the newest of block b - 1 once the
        // first column is dropped. With L = 3 and m = 2, the row a0 a1 a2 b0 b1 b2 becomes a1 a2
        // p0 b1 b2 p1.
        for (Index b = 1; b < m; ++b) row[b * L] = pred[b - 1];
        std::copy(row + 1, row + w, out + i * w);
        out[i * w + w - 1] = pred[m - 1];
    }
}

}  // namespace zentra::smalldata
