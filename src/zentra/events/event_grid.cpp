/*
 * Lays out sliding windows as a flat table of row numbers, with -1 where a window reaches past the
 * rows into padding.
 */
#include "zentra/events/event_grid.hpp"

namespace zentra::events {

std::vector<std::int64_t> window_index(std::int64_t n, std::int64_t wlen, std::int64_t step, Padding pad,
                                       std::int64_t &windows) {
    // Head padding moves the first window back by wlen - 1. With n = 4, wlen = 3 and step 1 there
    // are 4 windows, the first being -1, -1, 0; tail padding ends with 3, -1, -1.
    const std::int64_t head = pad == Padding::head ? wlen - 1 : 0;
    const std::int64_t length = n + (pad == Padding::none ? 0 : wlen - 1);
    windows = window_count(length, wlen, step);
    std::vector<std::int64_t> out(static_cast<std::size_t>(windows * wlen));
    std::size_t k = 0;
    for (std::int64_t w = 0; w < windows; ++w) {
        const std::int64_t start = w * step - head;  // row of the window's first position
        for (std::int64_t j = 0; j < wlen; ++j) {
            const std::int64_t r = start + j;
            out[k++] = r >= 0 && r < n ? r : -1;
        }
    }
    return out;
}

}  // namespace zentra::events
