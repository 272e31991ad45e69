// Stopping a parallel loop on a pending interrupt: check_interrupt() asks the hook on the
// calling thread (throttled), pool workers see their loop's stop flag, a caller that waits
// on its workers keeps asking, and without a hook nothing is ever pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/parallel/pool.hpp"

namespace par = zentra::parallel;
using Clock = std::chrono::steady_clock;

namespace {

// The hook of these tests: pending once `g_pending` is set; records the threads that ask.
std::atomic<bool> g_pending{false};
std::atomic<int> g_asked{0};
std::mutex g_askers_lock;
std::set<std::thread::id> g_askers;

bool test_hook() {
    ++g_asked;
    {
        std::lock_guard<std::mutex> guard(g_askers_lock);
        g_askers.insert(std::this_thread::get_id());
    }
    return g_pending.load();
}

// Installs the test hook with a cap of four threads; puts back no hook and the old cap.
class Interrupts : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = par::num_threads();
        par::set_num_threads(4);
        g_pending = false;
        g_asked = 0;
        g_askers.clear();
        par::set_interrupt_hook(&test_hook);
    }
    void TearDown() override {
        par::set_interrupt_hook(nullptr);
        par::set_num_threads(saved_);
    }

private:
    unsigned saved_ = 1;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(InterruptsWithoutHook, NothingIsEverPending) {
    par::set_interrupt_hook(nullptr);
    EXPECT_FALSE(par::interrupt_pending());
    EXPECT_NO_THROW(par::check_interrupt());
    std::atomic<std::size_t> done{0};
    EXPECT_NO_THROW(par::parallel_for(2000, 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            par::check_interrupt();
            ++done;
        }
    }));
    EXPECT_EQ(done.load(), 2000u);
}

TEST_F(Interrupts, APendingInterruptThrowsOnTheCallingThread) {
    EXPECT_NO_THROW(par::check_interrupt());
    g_pending = true;
    std::this_thread::sleep_for(par::kHookInterval + std::chrono::milliseconds(5));
    EXPECT_TRUE(par::interrupt_pending());
    std::this_thread::sleep_for(par::kHookInterval + std::chrono::milliseconds(5));
    EXPECT_THROW(par::check_interrupt(), par::Interrupted);
}

TEST_F(Interrupts, TheHookIsAskedAtMostOncePerInterval) {
    const auto start = Clock::now();
    while (seconds_since(start) < 0.2) par::check_interrupt();
    const double intervals = 0.2 / std::chrono::duration<double>(par::kHookInterval).count();
    EXPECT_GE(g_asked.load(), 1);
    EXPECT_LE(g_asked.load(), static_cast<int>(intervals) + 2);
}

TEST_F(Interrupts, AnInterruptStopsEveryWorkerAndReachesTheCaller) {
    // Every item checks; the interrupt comes once a tenth of the items ran.  The loop ends with
    // Interrupted in the caller, long before its last item, and no body runs after it.
    const std::size_t n = 20000;
    std::atomic<std::size_t> done{0};
    std::atomic<int> running{0};
    const auto start = Clock::now();
    EXPECT_THROW(par::parallel_for(n, 4,
                                   [&](std::size_t b, std::size_t e) {
                                       ++running;
                                       for (std::size_t i = b; i < e; ++i) {
                                           try {
                                               par::check_interrupt();
                                           } catch (...) {
                                               --running;
                                               throw;
                                           }
                                           std::this_thread::sleep_for(std::chrono::microseconds(100));
                                           if (++done == n / 10) g_pending = true;
                                       }
                                       --running;
                                   }),
                 par::Interrupted);
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(done.load(), n / 2);
    EXPECT_LT(seconds_since(start), 5.0);
    // the hook was asked on the calling thread alone (workers read their loop's flag)
    std::lock_guard<std::mutex> guard(g_askers_lock);
    EXPECT_EQ(g_askers, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(Interrupts, ACallerWaitingOnItsWorkersStopsThem) {
    // The caller's own chunks never check; the workers' chunks spin until their loop is
    // stopped.  Only the caller, waiting for the workers, can find the interrupt.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_ran{false};
    std::thread raise([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        g_pending = true;
    });
    const auto start = Clock::now();
    EXPECT_THROW(par::parallel_for(64, 4,
                                   [&](std::size_t, std::size_t) {
                                       if (std::this_thread::get_id() == caller) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                           return;
                                       }
                                       worker_ran = true;
                                       while (seconds_since(start) < 10.0) {
                                           par::check_interrupt();
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       }
                                   }),
                 par::Interrupted);
    raise.join();
    EXPECT_TRUE(worker_ran.load());
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(Interrupts, AWorkerErrorStopsTheCallersChunkAtItsNextCheck) {
    // The caller's chunk runs until its loop is stopped; a worker's chunk fails.  The caller's
    // check sees the loop stopped, so the error reaches it without waiting for its chunk's end.
    const std::thread::id caller = std::this_thread::get_id();
    const auto start = Clock::now();
    EXPECT_THROW(par::parallel_for(64, 4,
                                   [&](std::size_t, std::size_t) {
                                       if (std::this_thread::get_id() != caller) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                           throw std::runtime_error("bad chunk");
                                       }
                                       while (seconds_since(start) < 10.0) {
                                           par::check_interrupt();
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       }
                                   }),
                 std::runtime_error);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_FALSE(g_pending.load());
}
