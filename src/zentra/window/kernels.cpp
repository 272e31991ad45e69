/*
 * Fills caller-owned destination rows with windows cut from row or column blocks, as raw bytes or
 * as values that are differenced, divided, standardised or aggregated. The window kernels hand
 * their window count to parallel_for and derive the destination row from the window index alone,
 * so threads share no counters and need no lock as long as destination rows do not overlap.
 * Kernels that write one row per column number it w * c + j. Block extents and destination sizes
 * are the caller's duty, since nothing here checks them; find_zero and all_finite are plain scans
 * over input values.
 */
#include "zentra/window/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"
#include "zentra/window/kinds.hpp"

#ifdef ZENTRA_SIMD_X86
#include <immintrin.h>
#endif

namespace zentra::window {

namespace {

// Stands for a missing statistic in aggregate, where too few values remain to form a mean, median
// or variance.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calls body(w) once for each window of a chunk. Chunks may run at the same time, so a body must
// write only to places that belong to its own w.
template <class Body>
void for_windows(Index count, unsigned threads, Body &&body) {
    // A negative count is turned into 0 before the cast; cast directly, -1 would become the
    // largest size_t and start an enormous loop.
    parallel::parallel_for(static_cast<std::size_t>(count < 0 ? 0 : count), threads,
                           [&](std::size_t b, std::size_t e) {
                               for (Index w = static_cast<Index>(b); w < static_cast<Index>(e); ++w) body(w);
                           });
}

// Mean and population standard deviation of n values (two passes), the deviation's
// exact zero replaced by 1.
void row_stats(const double *x, Index n, double &mean, double &sd) {
    // Needs n >= 1, because n = 0 divides 0 by 0 and both results become NaN. For 1, 2, 3 the mean
    // is 2, the squared deviations add up to 2 and sd is sqrt(2 / 3), about 0.816.
    double s = 0.0;
    for (Index k = 0; k < n; ++k) s += x[k];
    mean = s / static_cast<double>(n);
    double q = 0.0;
    for (Index k = 0; k < n; ++k) {
        double d = x[k] - mean;
        q += d * d;
    }
    sd = std::sqrt(q / static_cast<double>(n));
    // A constant row such as 5, 5, 5 gives sd 0; with 1 in its place the callers' (x - m) / s
    // yields 0 instead of 0 / 0. The test is exact, so a tiny rounding remainder stays as the
    // divisor.
    if (sd == 0.0) sd = 1.0;
}

}  // namespace

namespace {

#ifdef ZENTRA_SIMD_X86
// Dense windows of at least 32 bytes, window w from src + w * src_pitch to dst + w * dst_pitch:
// 32-byte moves inline (the last one overlapping the tail) rather than a library call per
// window, which costs as much as the bytes of a short window.
ZENTRA_AVX2 void copy_windows_avx2(const std::byte *src, std::size_t src_pitch, std::byte *dst, std::size_t dst_pitch,
                                   std::size_t bytes, std::size_t b, std::size_t e) {
    for (std::size_t w = b; w < e; ++w) {
        const std::byte *s = src + w * src_pitch;
        std::byte *d = dst + w * dst_pitch;
        std::size_t i = 0;
        for (; i + 32 <= bytes; i += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i)));
        // With bytes = 70 the loop copies 0..63 and stops at i = 64; the tail move then starts at
        // 70 - 32 = 38 and copies 38..69, writing 38..63 a second time with the same bytes. Under
        // 32 bytes the subtraction would wrap around, hence the caller's size test. A multiple of
        // 32 skips this step.
        if (i < bytes) {
            i = bytes - 32;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i)));
        }
    }
}
#endif

}  // namespace

void time_major(const RowBlock &src, Index start, Index count, Index len, Dest out, Index repeat, unsigned threads) {
    const std::size_t row_bytes = static_cast<std::size_t>(src.width) * src.itemsize;
    const std::size_t window_bytes = row_bytes * static_cast<std::size_t>(len);
    // An empty window leaves the destination untouched.
    if (window_bytes == 0) return;
    const bool dense = src.dense();
    // One memcpy per chunk works only if windows touch each other on both sides, so the
    // destination pitch must equal the row size too. With 24-byte rows, chunk [10, 20) becomes a
    // single copy of 240 bytes from block row start + 10.
    if (dense && len == 1 && repeat == 1 && out.pitch == static_cast<Index>(row_bytes)) {
        // one-row windows of consecutive rows into consecutive rows: one copy (in chunks)
        parallel::parallel_for(static_cast<std::size_t>(count < 0 ? 0 : count), threads,
                               [&](std::size_t b, std::size_t e) {
                                   std::memcpy(out.row(static_cast<Index>(b)), src.row(start + static_cast<Index>(b)),
                                               (e - b) * row_bytes);
                               });
        return;
    }
#ifdef ZENTRA_SIMD_X86
    // Consecutive windows start one source pitch apart and so overlap in the source by len - 1
    // rows, while their destinations are out.pitch apart. The 32-byte minimum is what the
    // overlapping tail move requires.
    if (dense && repeat == 1 && window_bytes >= 32 && simd::use_vector_body()) {
        parallel::parallel_for(static_cast<std::size_t>(count < 0 ? 0 : count), threads,
                               [&](std::size_t b, std::size_t e) {
                                   copy_windows_avx2(src.row(start), static_cast<std::size_t>(src.pitch), out.data,
                                                     static_cast<std::size_t>(out.pitch), window_bytes, b, e);
                               });
        return;
    }
#endif
    for_windows(count, threads, [&](Index w) {
        std::byte *dst = out.row(w * repeat);
        // A dense block allows a window to be copied in one piece; otherwise the rows are copied
        // one at a time so that the gap between source rows does not reach the output.
        if (dense) {
            std::memcpy(dst, src.row(start + w), window_bytes);
        } else {
            for (Index r = 0; r < len; ++r)
                std::memcpy(dst + static_cast<std::size_t>(r) * row_bytes, src.row(start + w + r), row_bytes);
        }
        // Further repeats are copied from the finished first row, not gathered from the block
        // again. With repeat = 3, window 2 fills rows 6, 7 and 8.
        for (Index k = 1; k < repeat; ++k) std::memcpy(out.row(w * repeat + k), dst, window_bytes);
    });
}

void column_rows(const Columns<std::byte> &src, Index start, Index count, Index len, Dest out, unsigned threads) {
    const Index c = src.count();
    const std::size_t bytes = static_cast<std::size_t>(len) * src.itemsize;
    if (bytes == 0 || c == 0) return;
    const Index isz = static_cast<Index>(src.itemsize);
    for_windows(count, threads, [&](Index w) {
        // Columns are byte pointers here, so the element position is scaled by the item size:
        // element 5 of a 4-byte column begins at byte 20. With c = 3, window 2 of column 1 goes to
        // row 7.
        for (Index j = 0; j < c; ++j) std::memcpy(out.row(w * c + j), src.columns[j] + (start + w) * isz, bytes);
    });
}

void picks(const Columns<double> &src, std::span<const Pick> ps, Index start, Index count, Dest out, Index repeat,
           unsigned threads) {
    const std::size_t m = ps.size();
    if (m == 0) return;
    for_windows(count, threads, [&](Index w) {
        auto *dst = reinterpret_cast<double *>(out.row(w * repeat));
        // The pick's row is relative to the window: with start = 10, w = 2 and row = 3 this reads
        // element 15 of the picked column. That sum must stay inside the block.
        for (std::size_t k = 0; k < m; ++k) dst[k] = src.columns[ps[k].col][start + w + ps[k].row];
        for (Index k = 1; k < repeat; ++k) std::memcpy(out.row(w * repeat + k), dst, m * sizeof(double));
    });
}

void normalized(const Columns<double> &feat, Index fstart, Index len, const Columns<double> &targ, Index tstart,
                Index tlen, Index count, Dest rows, Dest targets, double *mean, double *std, unsigned threads) {
    const Index c = feat.count();
    for_windows(count, threads, [&](Index w) {
        for (Index j = 0; j < c; ++j) {
            const Index r = w * c + j;
            const double *x = feat.columns[j] + fstart + w;
            double m, s;
            row_stats(x, len, m, s);
            // Both arrays need count * c entries, since they are indexed by the output row.
            mean[r] = m;
            std[r] = s;
            auto *dst = reinterpret_cast<double *>(rows.row(r));
            // The statistics come from the feature window alone and are reused for the targets, so
            // a scaled value z is turned back by z * s + m. For the window 1, 2, 3 the target 4
            // becomes (4 - 2) / 0.816, about 2.45.
            for (Index k = 0; k < len; ++k) dst[k] = (x[k] - m) / s;
            // With a null destination targ is not read at all.
            if (targets.data) {
                const double *t = targ.columns[j] + tstart + w;
                auto *td = reinterpret_cast<double *>(targets.row(r));
                for (Index k = 0; k < tlen; ++k) td[k] = (t[k] - m) / s;
            }
        }
    });
}

// The element type is chosen once, outside the window loop, so the inner loops carry no switch.
// Values are subtracted in V before the cast, which keeps int64 differences exact beyond the 2^53
// limit of double; the result must still fit T.
template <class V>
void difference(const Columns<V> &feat, Index fstart, Index len, const Columns<V> &targ, Index tstart, Index tlen,
                Index count, Kind out, Dest rows, Dest targets, unsigned threads) {
    const Index c = feat.count();
    visit_kind(out, [&](auto tag) {
        using T = typename decltype(tag)::type;
        constexpr std::size_t sz = sizeof(T);
        for_windows(count, threads, [&](Index w) {
            for (Index j = 0; j < c; ++j) {
                const Index r = w * c + j;
                const V *x = feat.columns[j] + fstart + w;
                std::byte *dst = rows.row(r);
                // For 3, 5, 9 this stores 2 and 4, one value fewer than the window holds; len = 1
                // stores nothing.
                for (Index k = 0; k + 1 < len; ++k) store<T>(dst + k * sz, static_cast<T>(x[k + 1] - x[k]));
                if (targets.data) {
                    // Needs len >= 1. After the window 3, 5, 9 the target 12 is stored as 12 - 9 =
                    // 3.
                    const V last = x[len - 1];
                    const V *t = targ.columns[j] + tstart + w;
                    std::byte *td = targets.row(r);
                    for (Index k = 0; k < tlen; ++k) store<T>(td + k * sz, static_cast<T>(t[k] - last));
                }
            }
        });
    });
}

// The template body lives in this source file, so other files can link only against the element
// types instantiated here.
template void difference<double>(const Columns<double> &, Index, Index, const Columns<double> &, Index, Index, Index,
                                 Kind, Dest, Dest, unsigned);
template void difference<std::int64_t>(const Columns<std::int64_t> &, Index, Index, const Columns<std::int64_t> &,
                                       Index, Index, Index, Kind, Dest, Dest, unsigned);

void difference_normalized(const Columns<double> &feat, Index fstart, Index len, const Columns<double> &targ,
                           Index tstart, Index tlen, Index count, Dest rows, Dest targets, double *mean, double *std,
                           unsigned threads) {
    const Index c = feat.count();
    // len must be at least 2, or row_stats would average zero differences and return NaN.
    const Index n = len - 1;
    for_windows(count, threads, [&](Index w) {
        for (Index j = 0; j < c; ++j) {
            const Index r = w * c + j;
            const double *x = feat.columns[j] + fstart + w;
            auto *dst = reinterpret_cast<double *>(rows.row(r));
            // The differences go straight into the output row, are measured there by row_stats and
            // are then rescaled in place, so no scratch buffer is needed. The mean must be taken
            // before the rescaling loop overwrites them.
            for (Index k = 0; k < n; ++k) dst[k] = x[k + 1] - x[k];
            double m, s;
            row_stats(dst, n, m, s);
            mean[r] = m;
            std[r] = s;
            for (Index k = 0; k < n; ++k) dst[k] = (dst[k] - m) / s;
            if (targets.data) {
                const double last = x[len - 1];
                const double *t = targ.columns[j] + tstart + w;
                auto *td = reinterpret_cast<double *>(targets.row(r));
                // For the window 1, 2, 4, 7 the differences 1, 2, 3 have mean 2, so the target 9
                // becomes (9 - 7) - 2 = 0 before the division.
                for (Index k = 0; k < tlen; ++k) td[k] = ((t[k] - last) - m) / s;
            }
        }
    });
}

void ratios(const Columns<double> &feat, Index fstart, Index len, Index count, Dest rows, unsigned threads) {
    const Index c = feat.count();
    for_windows(count, threads, [&](Index w) {
        for (Index j = 0; j < c; ++j) {
            const double *x = feat.columns[j] + fstart + w;
            auto *dst = reinterpret_cast<double *>(rows.row(w * c + j));
            // 2, 4, 6 gives 2 and 1.5. A zero divisor yields infinity or NaN without an error;
            // find_zero can locate such elements beforehand.
            for (Index k = 0; k + 1 < len; ++k) dst[k] = x[k + 1] / x[k];
        }
    });
}

void divide_by_last(const Columns<double> &feat, Index fstart, Index len, const Columns<double> &targ, Index tstart,
                    Index tlen, Index count, Dest targets, unsigned threads) {
    const Index c = feat.count();
    for_windows(count, threads, [&](Index w) {
        for (Index j = 0; j < c; ++j) {
            // With fstart = 0, w = 2 and len = 3 the last element of the window is element 4.
            const double last = feat.columns[j][fstart + w + len - 1];
            const double *t = targ.columns[j] + tstart + w;
            auto *td = reinterpret_cast<double *>(targets.row(w * c + j));
            for (Index k = 0; k < tlen; ++k) td[k] = t[k] / last;
        }
    });
}

Position find_zero(const Columns<double> &src, Index start, Index rows) {
    Position best;
    for (Index j = 0; j < src.count(); ++j) {
        const double *x = src.columns[j] + start;
        // Later columns are searched only above the best row so far, so the smallest row wins and
        // a tie stays with the lower column. After a zero at row 5 of column 0, column 1 is
        // checked for rows 0 to 4.
        Index limit = best.row < 0 ? rows : best.row;
        for (Index r = 0; r < limit; ++r)
            if (x[r] == 0.0) {
                best = {r, j};
                break;
            }
    }
    return best;
}

bool all_finite(const double *x, std::size_t n) {
    // A value is not finite when its exponent bits are all set: then (bits & exponent) + 2^52
    // carries into the sign bit, which it never reaches otherwise.  Four independent masks in
    // blocks (no branch inside a block) answer for the whole range and stop early.
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL, kCarry = 0x0010000000000000ULL;
    constexpr std::size_t kBlock = 4096;
    auto flag = [&](std::size_t i) {
        std::uint64_t b;
        std::memcpy(&b, x + i, sizeof b);
        // The mask also drops the sign, so a negative number does not look like a carry. For 1.0
        // the exponent field 0x3ff becomes 0x400 and bit 63 stays clear; for infinity 0x7ff
        // becomes 0x800 and sets it.
        return (b & kExponent) + kCarry;
    };
    std::size_t i = 0;
    while (i < n) {
        const std::size_t end = std::min(n, i + kBlock);
        std::uint64_t m0 = 0, m1 = 0, m2 = 0, m3 = 0;
        for (; i + 4 <= end; i += 4) {
            m0 |= flag(i);
            m1 |= flag(i + 1);
            m2 |= flag(i + 2);
            m3 |= flag(i + 3);
        }
        // The block size is a multiple of 4, so just the last block can leave up to three values
        // for this loop. With n = 0 no block runs and the answer is true.
        for (; i < end; ++i) m0 |= flag(i);
        if (((m0 | m1 | m2 | m3) >> 63) != 0) return false;
    }
    return true;
}

void aggregate(const Columns<double> &feat, Index start, Index len, Index count, bool spread, Dest out,
               unsigned threads) {
    const Index c = feat.count();
    parallel::parallel_for(static_cast<std::size_t>(count < 0 ? 0 : count), threads, [&](std::size_t b, std::size_t e) {
        // Each chunk has its own buffer, reused for its windows and columns, so threads do not
        // share it. It holds at most len values.
        std::vector<double> scratch(static_cast<std::size_t>(len > 0 ? len : 1));
        for (Index w = static_cast<Index>(b); w < static_cast<Index>(e); ++w) {
            auto *dst = reinterpret_cast<double *>(out.row(w));
            for (Index j = 0; j < c; ++j) {
                const double *x = feat.columns[j] + start + w;
                Index n = 0;
                double sum = 0.0, prod = 1.0;
                for (Index k = 0; k < len; ++k) {
                    const double v = x[k];
                    if (std::isnan(v)) continue;
                    scratch[static_cast<std::size_t>(n++)] = v;
                    sum += v;
                    prod *= v;
                }
                const double mean = n > 0 ? sum / static_cast<double>(n) : kNaN;
                double median = kNaN;
                if (n > 0) {
                    auto mid = scratch.begin() + n / 2;
                    std::nth_element(scratch.begin(), mid, scratch.begin() + n);
                    median = *mid;
                    // For 1, 2, 3, 4 mid points at 3 and nth_element has left the smaller values
                    // before it, so their maximum 2 is the other middle value and the median is
                    // 2.5.
                    if (n % 2 == 0) median = (median + *std::max_element(scratch.begin(), mid)) / 2.0;
                }
                // Statistics are laid out in groups of c columns: with c = 2 the means fill 0..1,
                // the medians 2..3, the products 4..5 and the sums 6..7. A row therefore needs 4 *
                // c doubles, or 6 * c with spread.
                dst[j] = mean;
                dst[c + j] = median;
                dst[2 * c + j] = prod;
                dst[3 * c + j] = sum;
                if (spread) {
                    double var = kNaN;
                    // A single value has no sample variance; var stays NaN and its square root is
                    // NaN as well.
                    if (n > 1) {
                        double q = 0.0;
                        // Reads the window again in its own order, because nth_element has
                        // rearranged scratch.
                        for (Index k = 0; k < len; ++k) {
                            if (std::isnan(x[k])) continue;
                            double d = x[k] - mean;
                            q += d * d;
                        }
                        var = q / static_cast<double>(n - 1);
                    }
                    dst[4 * c + j] = std::sqrt(var);
                    dst[5 * c + j] = var;
                }
            }
        }
    });
}

}  // namespace zentra::window
