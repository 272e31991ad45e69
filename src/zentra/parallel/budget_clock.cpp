/*
 * Reads the time through one atomic function pointer that is never null, since a null source is
 * stored as the default one's address.
 */
#include "zentra/parallel/budget_clock.hpp"

#include <atomic>
#include <chrono>

namespace zentra::parallel {

namespace {

double seconds(auto since_epoch) noexcept { return std::chrono::duration<double>(since_epoch).count(); }

std::atomic<BudgetClockSource> g_source{&default_budget_clock};

}  // namespace

double default_budget_clock() noexcept {
    using std::chrono::steady_clock, std::chrono::system_clock;
    // the system clock's time of the first reading, less the steady clock's then
    static const double offset =
        seconds(system_clock::now().time_since_epoch()) - seconds(steady_clock::now().time_since_epoch());
    // With the system clock at 1000 s and the steady clock at 40 s on the first call, offset stays
    // 960, so steady 45 reads 1005.
    return offset + seconds(steady_clock::now().time_since_epoch());
}

double budget_clock() noexcept { return g_source.load(std::memory_order_acquire)(); }

BudgetClockSource set_budget_clock(BudgetClockSource source) noexcept {
    return g_source.exchange(source ? source : &default_budget_clock, std::memory_order_acq_rel);
}

}  // namespace zentra::parallel
