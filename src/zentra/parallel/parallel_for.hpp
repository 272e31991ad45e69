// Splitting a loop over independent items across the threads of the process-wide
// pool (pool.hpp).
//
//   unsigned t = zentra::parallel::thread_count(bytes_to_write, 1 << 21);
//   zentra::parallel::parallel_for(n_items, t, [&](std::size_t begin, std::size_t end) {...});
//
// The range is cut into several chunks per thread, taken in order by whichever thread
// is free (so a thread slowed down by other work on the machine holds up no one); the
// calling thread works too, the others are pool workers, never threads started for
// the call.  `threads` is an upper bound: the pool's cap (num_threads()) lowers it,
// and a loop started inside pool work runs inline as body(0, n).  The first exception
// thrown by a chunk is rethrown in the caller after every thread has finished, and no
// chunk starts after it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>  // kept for the files that took it from here
#include <type_traits>
#include <vector>

#include "zentra/parallel/pool.hpp"

namespace zentra::parallel {

// Threads worth using for `work` units when each thread should get at least `grain`
// units: 1 for small work, never more than `cap` nor the pool's cap.
inline unsigned thread_count(std::size_t work, std::size_t grain, unsigned cap = 8) {
    if (grain == 0) grain = 1;
    const std::size_t by_work = work / grain;
    const std::size_t t = std::min<std::size_t>({by_work, static_cast<std::size_t>(num_threads()),
                                                 static_cast<std::size_t>(cap)});
    return t < 1 ? 1u : static_cast<unsigned>(t);
}

// Calls body(begin, end) on consecutive chunks covering [0, n).
template <class Body>
void parallel_for(std::size_t n, unsigned threads, Body &&body) {
    if (n == 0) return;
    if (threads <= 1 || n == 1 || in_parallel_region()) {
        body(std::size_t{0}, n);
        return;
    }
    using B = std::remove_reference_t<Body>;
    detail::run_chunks(
        n, threads, [](void *context, std::size_t begin, std::size_t end) { (*static_cast<B *>(context))(begin, end); },
        const_cast<void *>(static_cast<const void *>(std::addressof(body))));
}

}  // namespace zentra::parallel
