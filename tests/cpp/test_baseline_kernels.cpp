/*
 * Pins down simple forecasting baselines and the label rule applied to their scores. Rolling
 * means, Holt-Winters smoothing and echo state reservoirs are checked on hand-worked series or by
 * computing the same result along a second path. Several comparisons are exact, so changing the
 * order of updates or sums can break them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zentra/baseline/baseline.hpp"

namespace zb = zentra::baseline;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(RollingMean, WorkedForecastsAndNaN) {
    std::vector<double> w{1, 2, 3}, out(3);
    zb::rolling_mean_forecast(w.data(), 3, 1, 3, out.data());
    EXPECT_DOUBLE_EQ(out[0], 2.0);
    // Each forecast enters the window for the next: 1, 2, 3 gives 2, then 2, 3, 2 gives 7 / 3,
    // then 3, 2, 7 / 3 gives 22 / 9.
    EXPECT_DOUBLE_EQ(out[1], 7.0 / 3);
    EXPECT_DOUBLE_EQ(out[2], 22.0 / 9);
    std::vector<double> gap{1, kNaN, 3};
    zb::rolling_mean_forecast(gap.data(), 3, 1, 3, out.data());
    // Means are taken over the values present: (1 + 3) / 2 = 2, then (3 + 2) / 2 = 2.5, then (3 +
    // 2 + 2.5) / 3 = 2.5.
    EXPECT_EQ(out, (std::vector<double>{2.0, 2.5, 2.5}));
    zb::rolling_mean_forecast(nullptr, 0, 1, 2, out.data());  // no window: NaN
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

TEST(RollingMean, SlidingMeansOverManyRows) {
    const std::size_t rows = 5000, cols = 2, lb = 30;
    std::vector<double> x(rows * cols);
    std::mt19937 gen(1);
    std::normal_distribution<double> nd;
    for (auto &v : x) v = nd(gen);
    std::vector<double> out((rows - lb) * cols), one(cols);
    zb::sliding_means(x.data(), rows, cols, lb, out.data());
    // Looks at the first, an inner and the last window. Equality is exact, so rounding error
    // carried from window to window would show up here.
    for (std::size_t i : {std::size_t(0), std::size_t(1234), rows - lb - 1}) {
        zb::nanmean_rows(x.data() + i * cols, lb, cols, one.data());
        EXPECT_EQ(out[i * cols], one[0]);
        EXPECT_EQ(out[i * cols + 1], one[1]);
    }
}

TEST(HoltWinters, WorkedSeries) {
    std::vector<double> y{0, 1, 2, 3};
    auto c = zb::hw_initial_seasonal(y, 2);
    // The season means are 0.5 and 2.5; each value lies 0.5 below or above its own.
    EXPECT_EQ(c, (std::vector<double>{-0.5, 0.5}));
    EXPECT_EQ(zb::hw_initial_trend(y, 2), 1.0);
    auto f = zb::hw_smooth(y, c, 1.0, 0.5, 0.5, 0.5);
    // A fitted value is formed after the updates of its step. At y = 1 the level becomes 0.5 * (1
    // - 0.5) + 0.5 * (0 + 1) = 0.75, the trend 0.875 and the seasonal term 0.375, which sum to
    // 2.0. The numbers are exact in binary, hence no tolerance.
    EXPECT_EQ(f.fitted, (std::vector<double>{0.0, 2.0, 2.875, 4.09375}));
    EXPECT_EQ(f.smooth, 2.890625);
    EXPECT_EQ(f.trend, 0.9609375);
    EXPECT_EQ(zb::hw_forecast(f, 4, 2), (std::vector<double>{3.5703125, 5.0546875}));
}

TEST(EchoState, LookbackStatesCarryOnAndMatchSingleSteps) {
    const std::size_t k = 2, H = 9;  // H not a multiple of four: the vector tails run too
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    std::vector<double> w_in(k * H), w_s(H * H), w_fb(k * H), x(6 * k);
    for (auto *v : {&w_in, &w_s, &w_fb, &x})
        for (auto &e : *v) e = u(gen);
    zb::Reservoir r{w_in.data(), w_s.data(), w_fb.data(), k, H};
    // training states of rows 0..2 equal the look-back path with L = 1 from zero
    std::vector<double> states(5 * H), last(H);
    zb::esn_training_states(r, x.data(), 6, states.data(), last.data());
    std::vector<double> state(H, 0.0), output(k, 0.0), win(5 * H);
    zb::esn_lookback_states(r, x.data(), 6, 1, state.data(), output.data(), win.data());
    for (std::size_t i = 0; i < 5 * H; ++i) EXPECT_NEAR(states[i], win[i], 1e-15);
    for (std::size_t j = 0; j < H; ++j) EXPECT_EQ(last[j], states[4 * H + j]);
    // one step by hand
    std::vector<double> a(H, 0.0);
    // State and fed-back output start at zero, so the first state depends on the input weights
    // alone.
    for (std::size_t j = 0; j < H; ++j) {
        for (std::size_t i = 0; i < k; ++i) a[j] += x[i] * w_in[i * H + j];
        EXPECT_NEAR(states[j], std::tanh(a[j]), 1e-15);
    }
}

TEST(ThresholdLabels, StrictlyGreaterIsAnomaly) {
    std::vector<double> v{1.5, 99, 2.0, 2.5, -10, kNaN};
    std::vector<std::int8_t> labels(3);
    zb::threshold_labels(v.data(), 3, 2, 2.0, labels.data());  // every other value
    // Stride 2 reads 1.5, 2.0 and -10, none strictly above 2.
    EXPECT_EQ(labels, (std::vector<std::int8_t>{1, 1, 1}));
    std::vector<std::int8_t> all(6);
    zb::threshold_labels(v.data(), 6, 1, 2.0, all.data());
    // NaN fails the comparison and is therefore labelled normal, 1.
    EXPECT_EQ(all, (std::vector<std::int8_t>{1, -1, 1, -1, 1, 1}));
}
