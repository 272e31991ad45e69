// Splitting a loop over independent items across threads.
//
//   unsigned t = zentra::parallel::thread_count(bytes_to_write, 1 << 21);
//   zentra::parallel::parallel_for(n_items, t, [&](std::size_t begin, std::size_t end) {...});
//
// The range is cut into several chunks per thread, taken in order by whichever thread
// is free (so a thread slowed down by other work on the machine holds up no one); the
// calling thread works too, the others are short-lived threads joined before
// parallel_for returns.  The first exception thrown by a chunk is rethrown in the
// caller after every thread has finished, and no chunk starts after it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zentra::parallel {

// Threads worth starting for `work` units when each thread should get at least
// `grain` units: 1 for small work, never more than `cap` nor the processor count.
inline unsigned thread_count(std::size_t work, std::size_t grain, unsigned cap = 8) {
    if (grain == 0) grain = 1;
    std::size_t by_work = work / grain;
    unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 1;
    std::size_t t = std::min<std::size_t>({by_work, static_cast<std::size_t>(hw), static_cast<std::size_t>(cap)});
    return t < 1 ? 1u : static_cast<unsigned>(t);
}

// Calls body(begin, end) on consecutive chunks covering [0, n).
template <class Body>
void parallel_for(std::size_t n, unsigned threads, Body &&body) {
    if (n == 0) return;
    if (threads > n) threads = static_cast<unsigned>(n);
    if (threads <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    const std::size_t chunks = std::min<std::size_t>(n, std::size_t(threads) * 8);
    const std::size_t size = (n + chunks - 1) / chunks;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto run = [&]() {
        for (;;) {
            std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks || failed.load(std::memory_order_relaxed)) return;
            std::size_t begin = c * size, end = std::min(n, begin + size);
            if (begin >= end) return;
            try {
                body(begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_lock);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run);
    run();
    for (auto &w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zentra::parallel
