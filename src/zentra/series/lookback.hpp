// Window-setting arithmetic shared by the series utilities and the windowing
// transformers: the largest look-back of a window setting and the worker count of a
// parallel step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::series {

// One entry of a per-column window setting: either a single look-back length or a
// list of lags, which spans its largest lag plus one rows.
struct LookbackEntry {
    bool is_list = false;
    double value = 0.0;           // the length, when !is_list
    std::vector<double> lags;     // the lags, when is_list
};

// Which entry gives the largest look-back, and its count.
struct LookbackPick {
    std::ptrdiff_t entry = -1;    // -1: no entry raised the running maximum above -1
    std::ptrdiff_t element = -1;  // position of the largest lag inside a list entry
    double count = -1.0;          // the running maximum
};

// Walks the entries in order with a running maximum that starts at -1 and is replaced
// when it is strictly below an entry's count (a list entry counts as its first
// largest lag plus one).  NaN counts never replace the maximum.  Throws
// std::invalid_argument for an empty list entry.
LookbackPick pick_max_lookback(std::span<const LookbackEntry> entries);

// Worker count for a job of `n_outputs` independent outputs: -1 means
// `n_processors` - 1, anything below 1 then means 1, and the count never exceeds
// `n_outputs`.
std::int64_t optimized_n_jobs(std::int64_t n_jobs, std::int64_t n_outputs, std::int64_t n_processors);

}  // namespace zentra::series
