// The echo-state reservoir loop against a bare chain of the same number of H x H
// row-vector products (the floor of a sequential loop of such products).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zentra/baseline/baseline.hpp"

namespace zb = zentra::baseline;

namespace {

constexpr std::size_t kHidden = 500, kColumns = 3, kLookback = 10, kWindows = 2000;

std::vector<double> uniform(std::size_t n, double scale, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-scale, scale);
    std::vector<double> v(n);
    for (auto &e : v) e = u(gen);
    return v;
}

// 2,000 windows of 10 steps: 20,000 reservoir steps.
void ReservoirLookbackSteps(benchmark::State &state) {
    const auto w_in = uniform(kColumns * kHidden, 0.1, 1), w_s = uniform(kHidden * kHidden, 0.05, 2);
    const auto w_fb = uniform(kColumns * kHidden, 0.1, 3), x = uniform((kWindows + kLookback) * kColumns, 1.0, 4);
    zb::Reservoir r{w_in.data(), w_s.data(), w_fb.data(), kColumns, kHidden};
    std::vector<double> states(kWindows * kHidden);
    for (auto _ : state) {
        std::vector<double> s(kHidden, 0.0), o(kColumns, 0.0);
        zb::esn_lookback_states(r, x.data(), kWindows + kLookback, kLookback, s.data(), o.data(), states.data());
        benchmark::DoNotOptimize(states.data());
    }
}
BENCHMARK(ReservoirLookbackSteps)->Unit(benchmark::kMillisecond);

// 20,000 products s . W and nothing else.
void BareProductChain(benchmark::State &state) {
    const auto w_s = uniform(kHidden * kHidden, 0.05, 2);
    std::vector<double> a(kHidden, 1e-3), b(kHidden);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kWindows * kLookback; ++i) {
            zb::row_times_matrix(a.data(), w_s.data(), kHidden, kHidden, b.data());
            a.swap(b);
        }
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(BareProductChain)->Unit(benchmark::kMillisecond);

}  // namespace
