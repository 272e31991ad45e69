// Splitting a loop over independent items across threads.
//
//   unsigned t = zentra::parallel::thread_count(bytes_to_write, 1 << 21);
//   zentra::parallel::parallel_for(n_items, t, [&](std::size_t begin, std::size_t end) {...});
//
// The calling thread runs the first chunk; the others run on short-lived threads that
// are joined before parallel_for returns.  The first exception thrown by a chunk is
// rethrown in the caller after every thread has finished.
#pragma once

#include <algorithm>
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
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto run = [&](std::size_t begin, std::size_t end) {
        try {
            body(begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    std::size_t chunk = n / threads, extra = n % threads;
    std::size_t first_end = chunk + (extra > 0 ? 1 : 0);
    std::size_t begin = first_end;
    for (unsigned t = 1; t < threads; ++t) {
        std::size_t len = chunk + (t < extra ? 1 : 0);
        workers.emplace_back(run, begin, begin + len);
        begin += len;
    }
    run(0, first_end);
    for (auto &w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zentra::parallel
