/*
 * Finds the entry that sets the largest look-back of a window setting, and bounds a worker count
 * by processors and outputs.
 */
#include "zentra/series/lookback.hpp"

#include <algorithm>
#include <stdexcept>

namespace zentra::series {

LookbackPick pick_max_lookback(std::span<const LookbackEntry> entries) {
    LookbackPick pick;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LookbackEntry &e = entries[i];
        double count = e.value;
        std::ptrdiff_t element = -1;
        if (e.is_list) {
            if (e.lags.empty()) throw std::invalid_argument("max() arg is an empty sequence");
            element = 0;
            for (std::size_t j = 1; j < e.lags.size(); ++j)
                if (e.lags[j] > e.lags[element]) element = static_cast<std::ptrdiff_t>(j);
            count = e.lags[element] + 1.0;
        }
        // Strict, so the earlier entry wins a tie: a length of 5 followed by lags {1, 4}, which
        // also count 5, keeps entry 0.
        if (pick.count < count) {
            pick.entry = static_cast<std::ptrdiff_t>(i);
            pick.element = element;
            pick.count = count;
        }
    }
    return pick;
}

std::int64_t optimized_n_jobs(std::int64_t n_jobs, std::int64_t n_outputs, std::int64_t n_processors) {
    // With one processor -1 becomes 0, which the next line raises to 1.
    if (n_jobs == -1) n_jobs = n_processors - 1;
    if (n_jobs < 1) n_jobs = 1;
    return std::min(n_jobs, n_outputs);
}

}  // namespace zentra::series
