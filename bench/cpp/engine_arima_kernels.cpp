// ARIMA kernels: the conditional-sum-of-squares fit, the order search, psi weights
// and a streamed update with its interval.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/kpss.hpp"

using namespace zentra::engine;

namespace {

// A random walk plus noise: ARIMA(0, 1, 1) in disguise.
std::vector<double> walk_with_noise(std::size_t n) {
    // The generator is seeded on each call, so benchmarks that ask for the same length work on the
    // same series.
    std::mt19937_64 gen(42);
    std::normal_distribution<double> noise;
    std::vector<double> y(n);
    double level = 100.0;
    for (auto &v : y) {
        // The first draw moves the level for good, while the second disturbs this one value only.
        // Both come from one generator, so swapping the two lines would change the series.
        level += noise(gen);
        v = level + noise(gen);
    }
    return y;
}

void ArimaCssFit(benchmark::State &state) {
    // The series is built and differenced before the loop, so the timing covers the fit alone.
    const std::vector<double> w = difference(walk_with_noise(static_cast<std::size_t>(state.range(0))), 1);
    for (auto _ : state) benchmark::DoNotOptimize(css_fit(w, 2, 1, false));
}
BENCHMARK(ArimaCssFit)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void ArimaOrderSearch(benchmark::State &state) {
    const std::vector<double> y = walk_with_noise(static_cast<std::size_t>(state.range(0)));
    const ARIMAConfig c = ARIMAConfig::arima(1, true, false, -1, 0, -1, -1, 0, -1);
    for (auto _ : state) benchmark::DoNotOptimize(arima_select(y, c));
}
BENCHMARK(ArimaOrderSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void ArimaPsiWeights(benchmark::State &state) {
    const std::vector<double> ar = integrated_ar({0.5, -0.2, 0.1}, 1);
    const std::vector<double> ma{0.4, 0.2};
    for (auto _ : state) {
        // The weights start from an empty vector in each pass; one kept across passes would
        // already hold the previous pass's result.
        std::vector<double> psi;
        extend_psi_weights(ar, ma, psi, static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(psi.data());
    }
}
BENCHMARK(ArimaPsiWeights)->Arg(1'000);

void ArimaStreamingUpdate(benchmark::State &state) {
    const std::vector<double> y = walk_with_noise(4000);
    ForecastingModel model(std::make_unique<ARIMAModel>(ARIMAConfig::arima(1, true, true, 2000, 2, 2, 1, 1, 1)));
    // The model takes its first 2000 points untimed, as many as the 2000 given to its
    // configuration, so the loop measures updates of a model that already has a history.
    for (std::int64_t i = 0; i < 2000; ++i) model.update(i, y[static_cast<std::size_t>(i)]);
    std::int64_t t = 2000;
    for (auto _ : state) {
        // The timestamp keeps growing while the index wraps: t = 4000 reads y[0] again. The walk
        // jumps there from its end back to its start.
        model.update(t, y[static_cast<std::size_t>(t % 4000)]);
        benchmark::DoNotOptimize(model.bounds_at(static_cast<double>(t + 1), 0.95));
        ++t;
    }
}
BENCHMARK(ArimaStreamingUpdate);

}  // namespace
