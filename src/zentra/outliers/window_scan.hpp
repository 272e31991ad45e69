// The window frame of the sliding-window outlier filters: a column of n values is cut
// into one window for every k = w, 2w, ... below n, holding rows k - w up to k + w - 1
// (cut at the end of the column); a position p that the window rule reports marks row
// k - w + p, and a row is an outlier when any window that holds it marks it.
//
// scan_columns runs a rule over several columns at once, the windows of all columns
// split over the shared pool, and writes 1.0 into the mask at every marked row.  Windows
// for which the rule answers Outcome::library are returned (column, window start) in
// column and row order, for the caller to judge with the array library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "zentra/outliers/window_rules.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::outliers {

// One column of float64 values, `stride` elements apart.
struct Column {
    const double *data = nullptr;
    std::ptrdiff_t stride = 1;
};

// The number of windows of a column of n values with stride w >= 1.
inline std::size_t window_count(std::size_t n, std::size_t w) { return n > w ? (n - 1 - w) / w + 1 : 0; }

// Window j starts at row j * w and holds min(2w, n - j w) values.
inline std::pair<std::size_t, std::size_t> window_rows(std::size_t j, std::size_t n, std::size_t w) {
    const std::size_t start = j * w;
    return {start, std::min(start + 2 * w, n)};
}

struct LibraryWindow {
    std::size_t column;  // index into the scanned columns
    std::size_t start;   // first row of the window
    std::size_t end;     // one past its last row
};

// Marks mask[row * mask_stride + mask_column[c]] = 1.0 for every row marked in column c.
// `judge(Values window, Positions &out, Scratch &s) -> Outcome` must be safe to call
// from several threads at once.
template <class Judge>
std::vector<LibraryWindow> scan_columns(std::span<const Column> columns, std::span<const std::size_t> mask_column,
                                        std::size_t n, std::size_t w, double *mask, std::ptrdiff_t mask_stride,
                                        const Judge &judge) {
    std::vector<LibraryWindow> library;
    if (w == 0) return library;
    const std::size_t per_column = window_count(n, w);
    const std::size_t total = per_column * columns.size();
    if (total == 0) return library;
    std::mutex library_lock;
    const unsigned threads = parallel::thread_count(total * 2 * w, std::size_t{1} << 14);
    parallel::parallel_for(total, threads, [&](std::size_t begin, std::size_t end) {
        Scratch scratch;
        Positions found;
        std::vector<double> window;
        std::vector<LibraryWindow> local;
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t c = item / per_column, j = item % per_column;
            const auto [start, stop] = window_rows(j, n, w);
            const Column col = columns[c];
            window.resize(stop - start);
            for (std::size_t r = start; r < stop; ++r)
                window[r - start] = col.data[static_cast<std::ptrdiff_t>(r) * col.stride];
            scratch.column = c;
            scratch.start = start;
            scratch.stride = w;
            const Outcome o = judge(std::span<const double>(window), found, scratch);
            if (o == Outcome::library) {
                local.push_back({c, start, stop});
                continue;
            }
            if (o != Outcome::flagged) continue;
            for (std::int64_t p : found) {
                double &cell = mask[static_cast<std::ptrdiff_t>(start + static_cast<std::size_t>(p)) * mask_stride +
                                    static_cast<std::ptrdiff_t>(mask_column[c])];
                // neighbouring windows may mark the same row from two threads
                std::atomic_ref<double>(cell).store(1.0, std::memory_order_relaxed);
            }
        }
        if (!local.empty()) {
            std::lock_guard<std::mutex> g(library_lock);
            library.insert(library.end(), local.begin(), local.end());
        }
    });
    std::sort(library.begin(), library.end(), [](const LibraryWindow &a, const LibraryWindow &b) {
        return a.column != b.column ? a.column < b.column : a.start < b.start;
    });
    return library;
}

}  // namespace zentra::outliers
