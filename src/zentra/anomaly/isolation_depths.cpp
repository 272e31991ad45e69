/*
 * Sums, for each row, one term per isolation tree into `depth`, working on blocks of rows in
 * parallel. Within a block the trees form the outer loop, so a row's terms are added in tree order
 * whatever the thread count. Blocks write disjoint ranges of `depth`; the threads share only the
 * `ok` flag, which becomes the return value.
 */
#include "zentra/anomaly/isolation_depths.hpp"

#include <algorithm>
#include <atomic>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::anomaly {

namespace {

constexpr std::size_t kBlock = 256;  // rows taken through every tree together (the trees stay in cache)

}  // namespace

bool isolation_depths(const std::vector<IsolationTree> &trees, const double *rows, std::size_t n, std::size_t d,
                      std::size_t stride, double *depth, unsigned threads) {
    if (n == 0) return true;
    std::atomic<bool> ok{true};
    // Rounds up so a short last block is kept: 600 rows give 3 blocks, the last of 88 rows.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // a thread for at least about 2^20 node visits (about 10 a row and tree)
    const unsigned used = parallel::thread_count(n * std::max<std::size_t>(trees.size(), 1) * 10, std::size_t(1) << 20,
                                                 threads);
    parallel::parallel_for(blocks, used, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            parallel::check_interrupt();
            const std::size_t first = b * kBlock, last = std::min(n, first + kBlock);
            for (std::size_t i = first; i < last; ++i) depth[i] = 0.0;
            for (const IsolationTree &t : trees)
                for (std::size_t i = first; i < last; ++i) {
                    const double *x = rows + i * stride;
                    std::int64_t node = 0;
                    std::int64_t visited = 1;
                    while (t.left[node] >= 0) {
                        const std::int64_t f = t.feature[node];
                        // Must come before `x[f]` is read. The return leaves only this chunk's
                        // lambda; other chunks may run on, and the flag makes the whole call
                        // return false.
                        if (f < 0 || static_cast<std::size_t>(f) >= d) {
                            ok.store(false, std::memory_order_relaxed);
                            return;
                        }
                        // the value as the tree reads it: rounded to single precision
                        const double v = static_cast<float>(x[f]);
                        node = v <= t.threshold[node] ? t.left[node] : t.right[node];
                        // Checks the child before the loop condition indexes `t.left` with it.
                        if (node < 0 || static_cast<std::size_t>(node) >= t.nodes) {
                            ok.store(false, std::memory_order_relaxed);
                            return;
                        }
                        ++visited;
                    }
                    // A leaf reached as the 4th node with path length 2.5 adds (4 + 2.5) - 1 =
                    // 5.5. Another grouping could round differently.
                    depth[i] += (static_cast<double>(visited) + t.path_length[node]) - 1.0;
                }
        }
    });
    return ok.load(std::memory_order_relaxed);
}

}  // namespace zentra::anomaly
