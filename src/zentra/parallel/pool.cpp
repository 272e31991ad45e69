#include "zentra/parallel/pool.hpp"

#include "zentra/parallel/blas_threads.hpp"
#include "zentra/parallel/interrupt.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zentra::parallel {

namespace {

thread_local bool t_in_region = false;
std::atomic<AloneHook> g_alone_hook{nullptr};

bool runs_alone() {
    const AloneHook hook = g_alone_hook.load(std::memory_order_acquire);
    return hook && hook();
}

// Marks the calling thread as running pool work for a scope.
class RegionScope {
public:
    RegionScope() : previous_(t_in_region) { t_in_region = true; }
    ~RegionScope() { t_in_region = previous_; }
    RegionScope(const RegionScope &) = delete;
    RegionScope &operator=(const RegionScope &) = delete;

private:
    bool previous_;
};

std::atomic<unsigned> g_cap{0};  // 0 until first read
std::atomic<std::size_t> g_started{0};

// ZENTRA_NUM_THREADS as a count in [1, kMaxThreads] (blanks around it allowed), or 0.
unsigned environment_cap() {
    const char *text = std::getenv("ZENTRA_NUM_THREADS");
    if (!text) return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    unsigned long value = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > kMaxThreads) return 0;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (!digits || *p != '\0' || value < 1) return 0;
    return static_cast<unsigned>(value);
}

// One parallel loop: its chunks, taken in order by the caller and its helpers.
struct Job {
    detail::ChunkFn fn = nullptr;
    void *context = nullptr;
    std::size_t n = 0;
    std::size_t chunks = 0;
    std::size_t size = 0;
    // Guarded by the pool's lock:
    unsigned wanted = 0;   // helpers still welcome while the job is queued
    unsigned running = 0;  // helpers inside the loop
    std::condition_variable left;  // signalled when the last helper leaves

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::exception_ptr failure;

    bool exhausted() const {
        return failed.load(std::memory_order_relaxed) || next.load(std::memory_order_relaxed) >= chunks;
    }

    void work() {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            const std::size_t begin = c * size;
            const std::size_t end = std::min(n, begin + size);
            try {
                fn(context, begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_lock);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

class Pool {
public:
    // Runs `job` on the calling thread and on up to `helpers` free workers; returns
    // when every thread has left it.
    void run(Job &job, unsigned helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.wanted = helpers;
            unsigned queued = helpers;
            for (const Job *j : queue_) queued += j->wanted;
            const unsigned cap = num_threads();
            grow(std::min<std::size_t>(cap - 1, static_cast<std::size_t>(busy_) + queued));
            queue_.push_back(&job);
        }
        if (helpers == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
        {
            RegionScope scope;
            detail::set_caller_stop_flag(&job.failed);  // a failed worker chunk stops the caller's too
            job.work();
            detail::set_caller_stop_flag(nullptr);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const auto it = std::find(queue_.begin(), queue_.end(), &job);
        if (it != queue_.end()) queue_.erase(it);
        // While the workers finish, the caller keeps watching for an interrupt: one stops the
        // loop (the workers' check_interrupt() sees the failed flag).
        while (!job.left.wait_for(lock, kHookInterval, [&] { return job.running == 0; })) {
            if (job.failed.load(std::memory_order_relaxed)) continue;
            lock.unlock();
            const bool interrupted = detail::ask_hook_now();
            lock.lock();
            if (interrupted) {
                std::lock_guard<std::mutex> guard(job.failure_lock);
                if (!job.failure) job.failure = std::make_exception_ptr(Interrupted{});
                job.failed.store(true, std::memory_order_relaxed);
            }
        }
    }

    // A new cap: waiting workers check whether they may take work now.
    void cap_changed() {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }

    // Fork protection: no other thread holds the lock while the process forks.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    // Starts workers until there are `target` (fewer when the system refuses threads).
    void grow(std::size_t target) {
        while (workers_.size() < target) {
            try {
                workers_.emplace_back([this] { worker(); });
            } catch (const std::system_error &) {
                return;
            }
            g_started.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // The first queued job that still has chunks; exhausted ones leave the queue.
    Job *front() {
        while (!queue_.empty() && queue_.front()->exhausted()) queue_.pop_front();
        return queue_.empty() ? nullptr : queue_.front();
    }

    void worker() {
        t_in_region = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Job *job = nullptr;
            wake_.wait(lock, [&] { return busy_ + 1 < num_threads() && (job = front()) != nullptr; });
            ++job->running;
            if (--job->wanted == 0) queue_.pop_front();
            ++busy_;
            lock.unlock();
            detail::set_worker_stop_flag(&job->failed);
            job->work();
            detail::set_worker_stop_flag(nullptr);
            lock.lock();
            --busy_;
            if (--job->running == 0) job->left.notify_all();
            if (!queue_.empty()) wake_.notify_one();  // room under the cap for another waiting worker
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job *> queue_;
    std::vector<std::thread> workers_;  // live for the whole process
    unsigned busy_ = 0;
};

// The pool is never destroyed: its workers may still wait on it while the process
// exits.  A forked child has none of the parent's workers and gets a pool of its own.
std::atomic<Pool *> g_pool{nullptr};
std::once_flag g_pool_once;

void before_fork() {
    if (Pool *p = g_pool.load()) p->lock();
}
void after_fork_parent() {
    if (Pool *p = g_pool.load()) p->unlock();
}
void after_fork_child() {
    if (g_pool.load()) g_pool.store(new Pool);
}

Pool &pool() {
    std::call_once(g_pool_once, [] {
        g_pool.store(new Pool);
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    });
    return *g_pool.load();
}

}  // namespace

unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return std::min<unsigned>(static_cast<unsigned>(count), kMaxThreads);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1u : std::min(hw, kMaxThreads);
}

unsigned num_threads() {
    unsigned cap = g_cap.load(std::memory_order_acquire);
    if (cap != 0) return cap;
    unsigned initial = environment_cap();
    if (initial == 0) initial = processor_count();
    // the BLAS follows the cap read now (ZENTRA_NUM_THREADS may have changed since it looked)
    if (g_cap.compare_exchange_strong(cap, initial, std::memory_order_acq_rel)) follow_cap_in_blas();
    return g_cap.load(std::memory_order_acquire);
}

namespace detail {

unsigned cap_without_reading() {
    const unsigned cap = g_cap.load(std::memory_order_acquire);
    if (cap != 0) return cap;
    const unsigned initial = environment_cap();
    return initial != 0 ? initial : processor_count();
}

}  // namespace detail

void set_num_threads(unsigned n) {
    if (n < 1 || n > kMaxThreads)
        throw std::invalid_argument("the thread count must be between 1 and " + std::to_string(kMaxThreads) +
                                    ", got " + std::to_string(n));
    g_cap.store(n, std::memory_order_release);
    if (Pool *p = g_pool.load()) p->cap_changed();
    follow_cap_in_blas();
}

bool in_parallel_region() { return t_in_region; }

void set_alone_hook(AloneHook hook) { g_alone_hook.store(hook, std::memory_order_release); }

unsigned library_call_threads() {
    if (in_parallel_region()) return 1;
    static const unsigned omp = [] {
        const char *v = std::getenv("OMP_NUM_THREADS");
        if (!v) return 0u;
        char *end = nullptr;
        const long n = std::strtol(v, &end, 10);
        return (end != v && *end == '\0' && n > 0) ? static_cast<unsigned>(n) : 0u;
    }();
    unsigned n = num_threads();
    if (omp > 0) n = std::min(n, omp);
    return std::max(1u, n);
}

std::size_t started_workers() { return g_started.load(std::memory_order_relaxed); }

namespace detail {

void run_chunks(std::size_t n, unsigned threads, ChunkFn fn, void *context) {
    if (n == 0) return;
    threads = std::min(threads, num_threads());
    if (threads > n) threads = static_cast<unsigned>(n);
    if (threads <= 1 || t_in_region || runs_alone()) {
        fn(context, 0, n);
        return;
    }
    Job job;
    job.fn = fn;
    job.context = context;
    job.n = n;
    const std::size_t chunks = std::min<std::size_t>(n, std::size_t(threads) * 8);
    job.size = (n + chunks - 1) / chunks;
    job.chunks = (n + job.size - 1) / job.size;
    pool().run(job, threads - 1);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace detail

}  // namespace zentra::parallel
