/*
 * Picks between vector and portable kernel bodies at each call. CPU features and the environment
 * variable are read on first use and cached, and the atomic override, when set, takes precedence
 * over the variable.
 */
#include "zentra/simd/dispatch.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zentra::simd {

namespace {

// -1: no override; 0: vector bodies; 1: portable bodies.
std::atomic<int> override_state{-1};

// Just an empty value or the exact text "0" counts as not asking, so "false" or "00" also selects
// the portable bodies.
bool variable_asks_portable() {
    static const bool yes = [] {
        const char *v = std::getenv("ZENTRA_PORTABLE_KERNELS");
        return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
    }();
    return yes;
}

}  // namespace

bool cpu_has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
#else
    return false;
#endif
}

bool cpu_has_avx512f() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool yes = cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
    return yes;
#else
    return false;
#endif
}

bool portable_requested() {
    // Relaxed order is enough because the flag stands alone and publishes no other data.
    const int o = override_state.load(std::memory_order_relaxed);
    return o < 0 ? variable_asks_portable() : o == 1;
}

bool use_vector_body() { return cpu_has_avx2_fma() && !portable_requested(); }

bool use_avx512_body() { return cpu_has_avx512f() && !portable_requested(); }

void set_portable_override(std::optional<bool> portable) {
    override_state.store(portable ? (*portable ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace zentra::simd
