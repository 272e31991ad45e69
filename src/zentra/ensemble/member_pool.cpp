/*
 * Reduces the table of ensemble predictions column by column to means, medians or percentiles, and
 * computes how many members a percentile interval needs. The order statistics copy each column
 * into a reused buffer, so the pool is never modified. An empty pool is refused before the output
 * is written.
 */
#include "zentra/ensemble/member_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zentra::ensemble {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void require_members(const Pool &pool) {
    if (pool.members == 0) throw std::invalid_argument("the ensemble has no members");
}

// Copies column j into `buf`; false when it holds a NaN.
bool gather_column(const Pool &pool, std::size_t j, std::vector<double> &buf) {
    // A NaN stops the copy and leaves the buffer partly stale, so callers may read it only after a
    // true result. Leaving NaN out also keeps the later sorting valid, because NaN breaks the
    // ordering.
    buf.resize(pool.members);
    for (std::size_t e = 0; e < pool.members; ++e) {
        double v = pool.data[e * pool.values + j];
        if (std::isnan(v)) return false;
        buf[e] = v;
    }
    return true;
}

// a + (b - a) t, computed from the nearer end as numpy does for stability.
double lerp(double a, double b, double t) {
    double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}
}  // namespace

// Starts from row 0 and adds whole rows, which follows the memory layout; a NaN carries through
// the sum. `out` must hold pool.values numbers and must not overlap the pool.
void member_mean(const Pool &pool, double *out) {
    require_members(pool);
    for (std::size_t j = 0; j < pool.values; ++j) out[j] = pool.data[j];
    for (std::size_t e = 1; e < pool.members; ++e) {
        const double *row = pool.data + e * pool.values;
        for (std::size_t j = 0; j < pool.values; ++j) out[j] += row[j];
    }
    const double n = static_cast<double>(pool.members);
    for (std::size_t j = 0; j < pool.values; ++j) out[j] /= n;
}

void member_median(const Pool &pool, double *out) {
    require_members(pool);
    std::vector<double> buf;
    const std::size_t n = pool.members;
    for (std::size_t j = 0; j < pool.values; ++j) {
        if (!gather_column(pool, j, buf)) {
            out[j] = kNaN;
            continue;
        }
        auto mid = buf.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(buf.begin(), mid, buf.end());
        double upper = *mid;
        if (n % 2 == 1) {
            out[j] = upper;
        } else {
            // nth_element leaves nothing larger than *mid in front of it, so the maximum there is
            // the lower middle value. For 4, 1, 3, 2 the upper is 3, the lower 2 and the median
            // 2.5.
            double lower = *std::max_element(buf.begin(), mid);
            out[j] = (lower + upper) / 2.0;
        }
    }
}

void member_percentiles(const Pool &pool, std::span<const double> levels, double *out) {
    require_members(pool);
    for (double q : levels)
        if (!(q >= 0.0 && q <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
    const std::size_t n = pool.members;
    std::vector<double> buf;
    for (std::size_t j = 0; j < pool.values; ++j) {
        bool ok = gather_column(pool, j, buf);
        if (ok) std::sort(buf.begin(), buf.end());
        for (std::size_t k = 0; k < levels.size(); ++k) {
            double &dst = out[k * pool.values + j];
            if (!ok) {
                dst = kNaN;
                continue;
            }
            // With 5 members and level 90 this is 4 * 0.9 = 3.6: the result lies 0.6 of the way
            // from sorted value 3 to value 4.
            double virt = static_cast<double>(n - 1) * (levels[k] / 100.0);
            // Level 100 and a pool of one member have no upper neighbour; returning the last value
            // here keeps buf[i1] in bounds.
            if (virt >= static_cast<double>(n - 1)) {
                dst = buf[n - 1];
                continue;
            }
            double lo = std::floor(virt);
            double gamma = virt - lo;
            auto i0 = static_cast<std::size_t>(lo);
            std::size_t i1 = i0 + 1;
            dst = lerp(buf[i0], buf[i1], gamma);
        }
    }
}

std::size_t members_to_bound(double percentile) {
    // Also catches NaN and levels above 100, which would make the quotient below meaningless.
    if (!(percentile < 100.0)) return 2;
    const double p = std::max(percentile, 0.0);
    // For p = 90 this is 190 / 10 = 19 members. The cap keeps the conversion to an integer defined
    // when p is very close to 100.
    const double needed = std::min(std::ceil((100.0 + p) / (100.0 - p)), 1e15);  // p near 100: more than any pool
    return std::max<std::size_t>(2, static_cast<std::size_t>(needed));
}

}  // namespace zentra::ensemble
