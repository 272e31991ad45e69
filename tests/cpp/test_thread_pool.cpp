// The process-wide pool behind parallel_for: the cap, inline nested loops, exceptions,
// concurrent callers, and results that do not depend on the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/parallel/pool.hpp"

namespace par = zentra::parallel;

namespace {

// Restores the cap a test changes.
class Pool : public ::testing::Test {
protected:
    // The cap belongs to the whole process, so a value left behind by one test would change how
    // later ones run.
    void SetUp() override { saved_ = par::num_threads(); }
    void TearDown() override { par::set_num_threads(saved_); }

private:
    unsigned saved_ = 1;
};

// The highest number of bodies running at once.
class Concurrency {
public:
    // Raises the peak to the count just reached. A failed exchange reloads seen, so the loop ends
    // once this thread has stored its value or another has stored one at least as high.
    void enter() {
        const int now = ++running_;
        int seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --running_; }
    int peak() const { return peak_.load(); }

private:
    std::atomic<int> running_{0};
    std::atomic<int> peak_{0};
};

// Keeps a body open long enough for others to overlap with it; with instant bodies one thread
// could finish the loop before the rest join.
void short_wait() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

}  // namespace

TEST_F(Pool, CapIsSetAndChecked) {
    par::set_num_threads(3);
    EXPECT_EQ(par::num_threads(), 3u);
    EXPECT_EQ(par::thread_count(1 << 30, 1, 64), 3u);  // the cap bounds what a kernel asks for
    // Ten items at no fewer than four per thread fill two shares, so the leftover two do not earn
    // a third thread although the cap allows it.
    EXPECT_EQ(par::thread_count(10, 4, 64), 2u);
    EXPECT_THROW(par::set_num_threads(0), std::invalid_argument);
    EXPECT_THROW(par::set_num_threads(par::kMaxThreads + 1), std::invalid_argument);
    // A rejected value leaves the earlier cap in force.
    EXPECT_EQ(par::num_threads(), 3u);
    EXPECT_GE(par::processor_count(), 1u);
}

TEST_F(Pool, ResultsDoNotDependOnTheCap) {
    // Per-item results and per-item partial sums merged in item order: the same bits
    // whatever the cap and the thread request.
    const std::size_t n = 100'003;
    auto run = [&](unsigned cap, unsigned threads) {
        par::set_num_threads(cap);
        std::vector<double> out(n);
        // Each element depends on its index alone and is written by one chunk, so no lock is
        // needed and the results can be compared for exact equality.
        par::parallel_for(n, threads, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = std::sin(0.001 * static_cast<double>(i)) / (1.0 + i % 7);
        });
        return out;
    };
    // The cap of 1 overrides the request for 8 threads, which makes this the single-threaded
    // reference.
    const std::vector<double> serial = run(1, 8);
    for (unsigned cap : {2u, 3u, 8u})
        for (unsigned threads : {1u, 2u, 5u, 16u}) EXPECT_EQ(run(cap, threads), serial) << cap << " " << threads;
}

TEST_F(Pool, EveryItemRunsOnceAndTheCapBoundsTheThreads) {
    par::set_num_threads(3);
    const std::size_t n = 60;
    // Atomic counters, so that an item handed to two chunks would show up as a count of 2 and not
    // as a lost update.
    std::vector<std::atomic<int>> seen(n);
    Concurrency c;
    std::mutex lock;
    std::set<std::thread::id> ids;
    par::parallel_for(n, 16, [&](std::size_t b, std::size_t e) {
        c.enter();
        {
            // The set is not safe for concurrent inserts. The lock ends before the wait, so the
            // bodies can still overlap.
            std::lock_guard<std::mutex> g(lock);
            ids.insert(std::this_thread::get_id());
        }
        for (std::size_t i = b; i < e; ++i) ++seen[i];
        short_wait();
        c.leave();
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    // The request for 16 threads is cut to the cap of 3, and the calling thread counts as one of
    // them.
    EXPECT_LE(c.peak(), 3);
    EXPECT_LE(ids.size(), 3u);
    EXPECT_TRUE(ids.count(std::this_thread::get_id())) << "the caller works on its own loop";
    // The caller ran chunks itself, yet must not stay marked as inside a loop after it returns.
    EXPECT_FALSE(par::in_parallel_region());
}

TEST_F(Pool, NestedLoopsRunInlineOnTheirThread) {
    par::set_num_threads(4);
    std::atomic<int> nested_calls{0}, wrong{0};
    par::parallel_for(32, 4, [&](std::size_t b, std::size_t e) {
        // Failures inside the bodies are counted in an atomic and asserted once by the caller
        // after the loop.
        if (!par::in_parallel_region()) ++wrong;
        const auto me = std::this_thread::get_id();
        for (std::size_t i = b; i < e; ++i)
            par::parallel_for(1000, 8, [&](std::size_t nb, std::size_t ne) {
                ++nested_calls;
                // An inline loop makes one call with the full range 0 to 1000 on the thread that
                // started it, even though 8 threads were requested.
                if (nb != 0 || ne != 1000 || std::this_thread::get_id() != me) ++wrong;
            });
        short_wait();
    });
    EXPECT_EQ(nested_calls.load(), 32);  // one inline call per nested loop
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Pool, TheFirstExceptionReachesTheCallerAfterEveryThreadLeft) {
    par::set_num_threads(4);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> started{0}, finished{0};
        try {
            par::parallel_for(400, 4, [&](std::size_t b, std::size_t) {
                ++started;
                short_wait();
                if (b >= 100) {
                    // Counted before the throw, so started and finished agree for failing chunks
                    // as well as for good ones.
                    ++finished;
                    throw std::out_of_range("chunk " + std::to_string(b));
                }
                ++finished;
            });
            FAIL() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_EQ(std::string(e.what()).rfind("chunk ", 0), 0u);
        }
        // Both counters live on this stack frame and the bodies hold references to them, so
        // parallel_for may rethrow only after the last running body has ended.
        EXPECT_EQ(started.load(), finished.load()) << "a chunk was still running";
        // Chunks already taken may still run after a failure, but the rest of the 400 items must
        // be abandoned.
        EXPECT_LT(started.load(), 32) << "chunks kept starting after the failure";
    }
    // A nested loop's exception passes through its inline run to the outer caller.
    EXPECT_THROW(par::parallel_for(8, 4,
                                   [&](std::size_t, std::size_t) {
                                       par::parallel_for(8, 4, [](std::size_t, std::size_t) {
                                           throw std::logic_error("inner");
                                       });
                                   }),
                 std::logic_error);
    // The pool still works.
    std::atomic<std::size_t> sum{0};
    par::parallel_for(1000, 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

TEST_F(Pool, ConcurrentCallersShareTheWorkersAndAllFinish) {
    const unsigned cap = 4;
    par::set_num_threads(cap);
    // Sums 0 to n-1, with one atomic addition per chunk. A null tracker skips both the counting
    // and the wait, which makes the loop very short.
    auto loop = [](std::size_t n, Concurrency *c) {
        std::atomic<std::uint64_t> sum{0};
        par::parallel_for(n, 8, [&](std::size_t b, std::size_t e) {
            if (c) c->enter();
            std::uint64_t s = 0;
            for (std::size_t i = b; i < e; ++i) s += i;
            sum += s;
            if (c) {
                short_wait();
                c->leave();
            }
        });
        return sum.load();
    };
    loop(1000, nullptr);  // the workers this cap needs exist from here on
    const std::size_t workers = par::started_workers();

    const int callers = 24, rounds = 40;
    Concurrency c;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < callers; ++k)
        threads.emplace_back([&, k] {
            for (int r = 0; r < rounds; ++r) {
                // The length differs between neighbouring callers and rounds, from 500 up to 1390,
                // so a chunk credited to the wrong loop would spoil a sum.
                const std::size_t n = 500 + 37 * k + r;
                // One round in eight is tracked and slowed; the others put pressure on quick
                // starts and finishes. The expected sum is n(n-1)/2.
                if (loop(n, r % 8 == 0 ? &c : nullptr) != std::uint64_t(n) * (n - 1) / 2) ++bad;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Each of the 24 callers may work on its own loop, and a cap of 4 adds 3 shared workers, so at
    // most 27 bodies overlap.
    EXPECT_LE(c.peak(), callers + static_cast<int>(cap) - 1);  // the callers plus the shared workers
    EXPECT_EQ(par::started_workers(), workers) << "workers are reused, not started per call";
}
