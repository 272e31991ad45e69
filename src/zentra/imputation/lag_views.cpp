/*
 * Copies overlapping row windows into a lag matrix and averages the overlapping copies back into
 * single values. Each output row or value depends on the input alone, so the work can be split
 * into ranges across threads without a running total passed between them.
 */
#include "zentra/imputation/lag_views.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zentra/parallel/parallel_for.hpp"

namespace zentra::imputation {

namespace par = zentra::parallel;

void lag_matrix(const std::byte *table, std::size_t n, std::size_t row_bytes, std::size_t k, std::byte *out) {
    // A k above n would wrap these unsigned sizes. For n = 5 and k = 3 there are 3 rows, and one
    // memcpy per row is enough because the table rows of a window lie next to each other.
    const std::size_t rows = n - k + 1, width = k * row_bytes;
    const unsigned threads = par::thread_count(rows * width, std::size_t{1} << 22);
    par::parallel_for(rows, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) std::memcpy(out + r * width, table + r * row_bytes, width);
    });
}

void antidiagonal_mean(const double *lags, std::size_t pitch, std::size_t n, std::size_t c, std::size_t k,
                       double *out) {
    const std::size_t l = n - k + 1;
    // A cell has at most min(k, l) copies, which bounds the additions used to choose the thread
    // count.
    const unsigned threads = par::thread_count(n * c * std::min(k, l), std::size_t{1} << 20);
    par::parallel_for(n, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double *row = out + i * c;
            const std::size_t r_hi = std::min(i, l - 1);
            // The test avoids unsigned wrap-around for early rows. With n = 5, k = 3 and i = 3, r
            // runs over 1 and 2, so the mean divides by 2.
            const std::size_t r_lo = i + 1 >= k ? i + 1 - k : 0;
            std::fill(row, row + c, 0.0);
            // Comparing before decrementing visits r_hi down to r_lo and ends correctly even when
            // r_lo is 0.
            for (std::size_t r = r_hi + 1; r-- > r_lo;) {
                const double *copy = lags + r * pitch + (i - r) * c;
                for (std::size_t q = 0; q < c; ++q) row[q] += copy[q];
            }
            const double count = static_cast<double>(r_hi - r_lo + 1);
            for (std::size_t q = 0; q < c; ++q) row[q] /= count;
        }
    });
}

void nan_skipping_mean(const double *lags, std::size_t R, std::size_t W, std::size_t pitch, std::size_t c,
                       double *out) {
    // Needs R and c of at least 1, since R - 1 would wrap and f / c would divide by zero.
    const std::size_t total = (R - 1) * c + W;
    const unsigned threads = par::thread_count(R * W, std::size_t{1} << 20);
    par::parallel_for(total, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f) {
            // rows j with j * c <= f and f - j * c < W
            const std::size_t j_hi = std::min(R - 1, f / c);
            // This is (f + 1 - W) / c rounded up. With W = 6, c = 2 and f = 7 it gives 1: row 0
            // ends at value 5, while row 1 holds f at column 5. If c exceeds W, some f fall
            // between rows, the loop does not run and the value is NaN.
            const std::size_t j_lo = f + 1 > W ? (f + 1 - W + c - 1) / c : 0;
            double sum = 0.0;
            std::size_t count = 0;
            for (std::size_t j = j_lo; j <= j_hi && j_lo <= j_hi; ++j) {
                const double v = lags[j * pitch + (f - j * c)];
                if (!std::isnan(v)) {
                    sum += v;
                    ++count;
                }
            }
            out[f] = count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
        }
    });
}

}  // namespace zentra::imputation
