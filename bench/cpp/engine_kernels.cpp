// Engine kernels: the Holt-Winters grid fit and the FFT season selector.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"

using namespace zentra::engine;

namespace {

std::vector<double> seasonal(std::size_t n) {
    std::mt19937 gen(42);
    std::normal_distribution<double> noise;
    std::vector<double> y(n);
    double e = 0;
    for (std::size_t t = 0; t < n; ++t) {
        // First-order autoregressive noise: half of the previous disturbance carries over, so
        // neighbouring errors are correlated, with a long-run variance of 1 / (1 - 0.25), about
        // 1.33.
        e = 0.5 * e + noise(gen);
        // A slow trend (100 over 10,000 samples) carries a cycle of 24 samples and a weaker one of
        // 168, which is seven of the short ones.
        y[t] = 50 + 0.01 * t + 10 * std::sin(2 * M_PI * t / 24) + 5 * std::sin(2 * M_PI * t / 168) + e;
    }
    return y;
}

void HoltWintersGridFit(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> y = seasonal(n);
    std::vector<std::int64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::int64_t>(i);
    HWConfig c;
    c.samples_per_season = 24;
    // The division drops a partial season: n = 10,000 gives 416 seasons, or 9984 samples, and
    // leaves 16 over.
    c.training_season_count = static_cast<std::int64_t>(n / 24);
    for (auto _ : state) {
        // Each pass needs a new model, since the batch changes the model's state.
        ForecastingModel model(HWSAlgorithm(c).create_model());
        model.update_batch(t.data(), y.data(), n);
        // The last timestamp is n - 1, so n + 23 lies 24 steps ahead, one full season.
        benchmark::DoNotOptimize(model.forecast_at(static_cast<double>(n + 23)));
    }
}
BENCHMARK(HoltWintersGridFit)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void HoltWintersStreamingUpdate(benchmark::State &state) {
    const std::vector<double> y = seasonal(3000);
    HWConfig c;
    c.samples_per_season = 24;
    c.training_season_count = 80;
    ForecastingModel model(HWSAlgorithm(c).create_model());
    // 1920 is 80 seasons of 24 samples, the training length set above, so these updates stay out
    // of the timing.
    for (std::int64_t i = 0; i < 1920; ++i) model.update(i, y[static_cast<std::size_t>(i)]);
    std::int64_t t = 1920;
    for (auto _ : state) {
        // The 3000 values hold exactly 125 cycles of 24, so the short cycle runs on unbroken when
        // the index wraps; the trend drops by about 30 and the 168-sample cycle changes phase.
        model.update(t, y[static_cast<std::size_t>(t % 3000)]);
        benchmark::DoNotOptimize(model.bounds_at(static_cast<double>(t + 1), 0.95));
        ++t;
    }
}
BENCHMARK(HoltWintersStreamingUpdate);

void SeasonSelector(benchmark::State &state) {
    const std::vector<double> y = seasonal(static_cast<std::size_t>(state.range(0)));
    FFTSeasonSelector selector;
    for (auto _ : state) benchmark::DoNotOptimize(selector.seasons(y, 2));
}
BENCHMARK(SeasonSelector)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
