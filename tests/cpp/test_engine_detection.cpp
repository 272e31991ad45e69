// Anomaly detectors: the neighbour index and order statistics against brute force,
// the windowed KNN rule against a direct transcription, the grid and its fills, the
// bounded and residual compositions against the model run by hand, batch paths,
// refusals and states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/detection/batch.hpp"
#include "zentra/engine/detection/bounded_detector.hpp"
#include "zentra/engine/detection/knn_index.hpp"
#include "zentra/engine/detection/windowed_knn_detector.hpp"
#include "zentra/engine/detection/windowed_residual_detector.hpp"
#include "zentra/engine/forecasting/dynamic_selection.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"

using namespace zentra::engine;

namespace {

// A sine of about 31.4 samples per cycle with noise of deviation 0.1. The spike adds 3.0, thirty
// deviations, at one index. Index 0 means no spike, so the first point cannot carry one.
std::vector<double> noisy_wave(std::size_t n, unsigned seed, std::size_t spike = 0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t) y[t] = std::sin(static_cast<double>(t) / 5.0) + noise(rng);
    if (spike > 0) y[spike] += 3.0;
    return y;
}

// Linear interpolation between order statistics, for a non-empty vector: size minus one is
// unsigned and would wrap on an empty one. For {1, 2, 3, 4} and q = 0.5 the virtual index is 1.5,
// giving 3 - 1 * 0.5 = 2.5.
double numpy_quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double virt = static_cast<double>(v.size() - 1) * q;
    // At q = 1 the index is the last element and v[i + 1] would lie past the end.
    if (virt >= static_cast<double>(v.size() - 1)) return v.back();
    const double prev = std::floor(virt);
    const auto i = static_cast<std::size_t>(prev);
    const double g = virt - prev, diff = v[i + 1] - v[i];
    // Interpolates from the nearer neighbour, as NumPy does. The two forms can differ in the last
    // bit, and the tests compare quantiles exactly.
    return g >= 0.5 ? v[i + 1] - diff * (1.0 - g) : v[i] + diff * g;
}

// The windowed KNN rule written out directly on a gap-free series.
std::vector<bool> knn_reference(const std::vector<double> &g, const KNNConfig &c) {
    const auto w = static_cast<std::int64_t>(c.window_size);
    // Keyed by the index of a window's last point, so the window with key i covers i - w + 1 to i.
    std::map<std::int64_t, double> scores;
    std::vector<bool> flags;
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(g.size()); ++j) {
        // No full window ends here yet: with w = 4, points 0 to 2 are never flagged and store no
        // score.
        if (j < w - 1) {
            flags.push_back(false);
            continue;
        }
        const std::int64_t lo = c.history_length > 0 ? j - c.history_length : std::numeric_limits<std::int64_t>::min();
        std::vector<double> d, sc;
        for (const auto &[i, s] : scores) {
            // Leaves out windows older than the history and those sharing a point with the current
            // one. With w = 4 and j = 10 the current window covers 7 to 10, so the newest one
            // admitted has key 6 and covers 3 to 6.
            if (i < lo || i > j - w) continue;
            d.push_back(std::sqrt(squared_distance(&g[static_cast<std::size_t>(j - w + 1)],
                                                   &g[static_cast<std::size_t>(i - w + 1)], static_cast<std::size_t>(w))));
            // The earliest windows had no neighbours and carry NaN scores. They still count as
            // neighbours by distance, but must stay out of the quantile.
            if (std::isfinite(s)) sc.push_back(s);
        }
        double s = kNaN;
        if (!d.empty()) {
            std::sort(d.begin(), d.end());
            // Early on there may be fewer neighbours than k, and the mean is then taken over those
            // there are.
            const std::size_t k = std::min<std::size_t>(d.size(), static_cast<std::size_t>(c.k));
            double sum = 0.0;
            for (std::size_t i = 0; i < k; ++i) sum += d[i];
            s = sum / static_cast<double>(k);
        }
        // The test for an empty sc comes before the quantile, which needs at least one score. The
        // comparison is strict, so a score equal to the threshold is normal. With w = 4 the first
        // finite score is at j = 7 and can be used from j = 11, the earliest point that can be
        // flagged.
        flags.push_back(static_cast<std::int64_t>(d.size()) >= c.min_windows && !sc.empty() && std::isfinite(s) &&
                        s > numpy_quantile(sc, c.confidence));
        // Stored after the decision, so a score never enters its own threshold. Flagged windows
        // are stored too and become history for later ones.
        scores[j] = s;
    }
    return flags;
}

// The last two arguments are the window size and the history length, where -1 means no limit.
// Fields not named here keep their defaults.
KNNConfig knn_config(double confidence, std::int64_t k, std::int64_t min_windows, std::int64_t w, std::int64_t h) {
    KNNConfig c;
    c.confidence = confidence;
    c.k = k;
    c.min_windows = min_windows;
    c.window_size = w;
    c.history_length = h;
    return c;
}

// Each call builds a separate model with the same settings. The tests rely on this: one copy goes
// to the detector, the other is run by hand as its twin, and their states are compared.
std::shared_ptr<ForecastingModel> hw_model() {
    HWConfig c;
    c.samples_per_season = 12;
    c.training_season_count = 3;
    return std::make_shared<ForecastingModel>(HWSAlgorithm(c).create_model());
}

// A trend of 0.05 per step and a season of 12, the length hw_model() expects, with noise of
// deviation 0.3. The shifts the tests add, 4 to 25, stand well clear of that noise.
std::vector<double> seasonal(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t)
        y[t] = 10.0 + 0.05 * static_cast<double>(t) + 3.0 * std::sin(2.0 * M_PI * static_cast<double>(t) / 12.0) +
               noise(rng);
    return y;
}

}  // namespace

TEST(DetectionIndex, OrderStatisticQuantilesEqualSortedVectors) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    OrderStatistic os;
    std::vector<std::pair<double, std::int64_t>> kept;
    for (std::int64_t i = 0; i < 3000; ++i) {
        // Only the values 0 to 49 occur, so ties are frequent, and the running number i keeps each
        // key distinct.
        const double v = std::floor(u(rng) * 50.0);  // many equal scores
        os.insert(v, i);
        kept.emplace_back(v, i);
        // One key goes for every three inserted, so the set keeps growing and is never empty when
        // quantiles are taken.
        if (i % 3 == 2) {  // erase an older key
            const std::size_t at = static_cast<std::size_t>(u(rng) * static_cast<double>(kept.size()));
            // Score and number together name the entry, so the right one of several equal scores
            // is removed from both containers.
            ASSERT_TRUE(os.erase(kept[at].first, kept[at].second));
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::vector<double> vals;
        for (const auto &kv : kept) vals.push_back(kv.first);
        ASSERT_EQ(os.size(), vals.size());
        for (double q : {0.0, 0.5, 0.9, 0.95, 1.0}) ASSERT_EQ(os.quantile(q), numpy_quantile(vals, q)) << i;
    }
    // No score below 0 was ever inserted, so the key is absent and erase reports false.
    EXPECT_FALSE(os.erase(-1.0, 0));
    os.clear();
    EXPECT_TRUE(std::isnan(os.quantile(0.5)));
}

TEST(DetectionIndex, KdTreeSearchEqualsBruteForceWithinThePositionRange) {
    std::vector<double> g = noisy_wave(4000, 11);
    // Hundreds of windows here are identical, so the tree must cope with points that no split can
    // separate and with many tied distances.
    for (std::size_t i = 500; i < 900; ++i) g[i] = 0.25;  // long runs of equal coordinates
    const std::size_t w = 4;
    std::vector<std::int64_t> pos;
    // Positions start at 3, the end of the first full window of four values, which agrees with the
    // offset w - 1 given to the series.
    for (std::int64_t p = 3; p < 4000; ++p) pos.push_back(p);
    KdTree tree;
    const KdTree::Series s{g.data(), static_cast<std::int64_t>(w) - 1};
    tree.build(s, pos.data(), pos.size(), w);
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::int64_t> at(3, 3999);
    for (int trial = 0; trial < 300; ++trial) {
        // The range need not contain q, and it can be empty: lo = 1 with hi = 2 lies before the
        // first position, 3.
        const std::int64_t q = at(rng), lo = at(rng) / 2, hi = lo + at(rng) / 3;
        for (std::size_t k : {1u, 3u, 10u}) {
            KBest fast, slow;
            fast.start(k);
            slow.start(k);
            tree.search(s, s.at(q), lo, hi, fast);
            for (std::int64_t p : pos)
                if (p >= lo && p <= hi) slow.offer(squared_distance(s.at(q), s.at(p), w));
            ASSERT_EQ(fast.size(), slow.size());
            // With nothing in range both means are NaN, which never compares equal, so that case
            // is allowed for separately. Otherwise the results must agree exactly.
            const double a = fast.mean_distance(), b = slow.mean_distance();
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << trial << " " << k;
        }
    }
}

TEST(WindowedKNN, FlagsEqualTheRuleWrittenOut) {
    const std::vector<double> y = noisy_wave(600, 7, 420);
    // The fourth configuration has a history of 3, shorter than its window of 4. A neighbour would
    // need i >= j - 3 and i <= j - 4, so none ever qualifies and nothing may be flagged. The last
    // one has windows of a single point.
    for (const KNNConfig &c : {knn_config(0.95, 1, 2, 4, -1), knn_config(0.9, 3, 5, 4, 60),
                               knn_config(0.99, 2, 2, 6, 30), knn_config(0.95, 1, 0, 4, 3),
                               knn_config(0.8, 5, 2, 1, 500)}) {
        WindowedKNNDetector d(c);
        std::vector<bool> got;
        for (std::size_t t = 0; t < y.size(); ++t) got.push_back(d.is_anomaly(static_cast<std::int64_t>(t), y[t]));
        EXPECT_EQ(got, knn_reference(y, c)) << c.k << " " << c.window_size << " " << c.history_length;
        if (c.history_length > 0) {
            EXPECT_LE(d.history_size(), static_cast<std::size_t>(c.history_length) + 1);  // and the newest
        }
    }
    // Agreement with the reference would also hold if neither flagged anything, so this run checks
    // that the spike at 420 is really found.
    WindowedKNNDetector d(knn_config(0.95, 1, 2, 4, -1));
    bool spike = false;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const bool f = d.is_anomaly(static_cast<std::int64_t>(t), y[t]);
        if (t == 420) spike = f;
    }
    EXPECT_TRUE(spike);
}

TEST(WindowedKNN, GridStepsAndMissingValuesAreFilledLinearly) {
    const std::vector<double> y = noisy_wave(300, 9, 200);
    // Every third point arrives two grid steps late (interval 5) or as NaN: the filled
    // grid equals the series with those points replaced by the line through their
    // neighbours.
    KNNConfig c = knn_config(0.95, 2, 2, 4, -1);
    c.regular_interval = 5.0;
    WindowedKNNDetector d(c);
    std::vector<double> filled = y;
    std::vector<bool> got(y.size(), false);
    for (std::size_t t = 0; t < y.size(); ++t) {
        // Drops t = 1, 4, 7 and so on. Even ones are sent as NaN and odd ones are not sent at all,
        // and both must lead to the same filled grid.
        if (t % 3 == 1 && t + 1 < y.size()) {
            filled[t] = 0.5 * (y[t - 1] + y[t + 1]);
            if (t % 2 == 0) got[t] = d.is_anomaly(static_cast<std::int64_t>(5 * t), kNaN);
            continue;  // skipped: the next point lies two grid steps on
        }
        // Odd points come one time unit late: t = 3 arrives at 16 instead of 15 and must still
        // count as grid step 3.
        got[t] = d.is_anomaly(static_cast<std::int64_t>(5 * t + (t % 2)), y[t]);  // off the grid by 1 of 5
    }
    const std::vector<bool> ref = knn_reference(filled, c);
    // Dropped points are left out because their fill is known only once the next value has come,
    // too late for a flag from their own call.
    for (std::size_t t = 0; t < y.size(); ++t)
        if (t % 3 != 1) {
            EXPECT_EQ(got[t], ref[t]) << t;
        }
    // The last point, 299, is a real value, so no gap stays open at the end.
    EXPECT_EQ(d.waiting(), 0u);
}

TEST(WindowedKNN, SplineGapsWaitForTheValuesAfterThem) {
    KNNConfig c = knn_config(0.95, 1, 0, 2, -1);
    auto sp = std::make_shared<OnlineSplineInterpolator>(3, 3);
    WindowedKNNDetector d(c, sp);
    // The values lie on a straight line, so the spline's fill for point 10 is known in advance to
    // be 10.
    for (std::int64_t t = 0; t < 10; ++t) d.is_anomaly(t, static_cast<double>(t));
    EXPECT_FALSE(d.is_anomaly(10, kNaN));
    EXPECT_FALSE(d.is_anomaly(11, 11.0));
    EXPECT_FALSE(d.is_anomaly(12, 12.0));
    // Points 11 and 12 have values but wait as well: windows are scored in grid order, and theirs
    // would contain the unfilled point 10.
    EXPECT_EQ(d.waiting(), 3u);  // the gap waits for a third value after it
    const std::size_t before = d.history_size();
    d.is_anomaly(13, 13.0);
    EXPECT_EQ(d.waiting(), 0u);
    // With w = 2 the last score belongs to the window (12, 13). Against (10, 11) both differences
    // are 2, giving the square root of 8. Against (8, 9) both would be 4, giving the square root
    // of 32.
    EXPECT_EQ(d.history_size(), before + 4);  // the gap and the three values after it
    // The spline through 7, 8, 9 and 11, 12, 13 fills 10 on the line: the nearest history
    // window of (12, 13) is the filled (10, 11), not (8, 9) as it would be unfilled.
    EXPECT_DOUBLE_EQ(d.last_score(), std::sqrt(8.0));
}

TEST(WindowedKNN, AForecastingInterpolatorFillsWithItsModelsForecast) {
    auto fm = hw_model();
    const std::vector<double> y = seasonal(60, 2);
    // Training runs over the times -100 to -41, so the detector's times from 0 on lie in the
    // model's future and can be forecast.
    for (std::size_t t = 0; t < y.size(); ++t) fm->update(static_cast<std::int64_t>(t) - 100, y[t]);
    ASSERT_TRUE(fm->is_initialized());
    const double f = fm->forecast_at(10.0);
    WindowedKNNDetector d(knn_config(0.95, 1, 0, 1, -1), std::make_shared<OnlineForecastingInterpolator>(fm));
    // These values are about 1000 while the forecast is of the order of the training data, so with
    // windows of one point the fill is by far the nearest neighbour of f + 0.5.
    for (std::int64_t t = 0; t < 10; ++t) d.is_anomaly(t, 1000.0 + static_cast<double>(t));
    // Grid point 10 is skipped: it takes the model's forecast at 10, and 11's nearest
    // history value is that fill.
    d.is_anomaly(11, f + 0.5);
    EXPECT_EQ(d.last_score(), 0.5);
    // Without a forecast to give (a model not initialised) the point stays missing: no window.
    auto untrained = hw_model();
    WindowedKNNDetector e(knn_config(0.95, 1, 0, 1, -1), std::make_shared<OnlineForecastingInterpolator>(untrained));
    for (std::int64_t t = 0; t < 10; ++t) e.is_anomaly(t, static_cast<double>(t));
    e.is_anomaly(11, 11.0);
    // Ten points from 0 to 9 and point 11 make eleven windows. The unfilled point 10 adds none.
    EXPECT_EQ(e.history_size(), 11u);
}

TEST(WindowedKNN, RefusalsCapsAndNaNRules) {
    WindowedKNNDetector d(knn_config(0.95, 1, 2, 4, -1));
    EXPECT_FALSE(d.is_anomaly(0, kNaN));  // before the first value: dropped
    EXPECT_EQ(d.history_size(), 0u);
    for (std::int64_t t = 1; t < 40; ++t) d.is_anomaly(t, std::sin(static_cast<double>(t)));
    // Snapshot taken before the refusals and compared after them, to show that a refused call
    // leaves the whole state as it was.
    const std::string state = d.to_bytes();
    // A time stamp equal to the last one is refused just like an earlier one.
    EXPECT_THROW(d.is_anomaly(39, 1.0), EngineError);
    EXPECT_THROW(d.is_anomaly(10, 1.0), EngineError);
    try {
        // 39 + 1000000 + 1 = 1000040 is the first stamp beyond the limit, which bounds how many
        // grid points one call can have to fill.
        d.is_anomaly(39 + WindowedKNNDetector::kMaxGridStep + 1, 1.0);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_EQ(std::string(e.what()), "time stamp 1000040 skips more than 1000000 grid steps after the last update 39");
    }
    EXPECT_EQ(d.to_bytes(), state);  // refusals change nothing
    EXPECT_FALSE(d.is_anomaly(40, 1e9 * kInf));  // an infinite value is missing, never an anomaly
    EXPECT_FALSE(d.is_anomaly(41, kNaN));
    // Both missing points stay open, as no value has followed them yet.
    EXPECT_EQ(d.waiting(), 2u);
    EXPECT_THROW(WindowedKNNDetector(knn_config(1.5, 1, 2, 4, -1)), EngineError);
    EXPECT_THROW(WindowedKNNDetector(knn_config(0.9, 1, 2, WindowedKNNDetector::kMaxWindowSize + 1, -1)),
                 EngineError);
    // Out-of-range counts are replaced, not refused: k is raised to 1, min_windows to 0, a window
    // of 0 becomes 4 and any negative history becomes -1. A confidence or window size that is too
    // large raises instead, as above.
    const KNNConfig defaults = knn_config(0.9, 0, -3, 0, -7).normalized();
    EXPECT_EQ(defaults.k, 1);
    EXPECT_EQ(defaults.min_windows, 0);
    EXPECT_EQ(defaults.window_size, 4);
    EXPECT_EQ(defaults.history_length, -1);
}

TEST(WindowedKNN, CopiesAndStatesContinueIdentically) {
    const std::vector<double> y = noisy_wave(2000, 13, 1500);
    auto ip = std::make_shared<OnlineAveragingInterpolator>(2, 2);
    WindowedKNNDetector d(knn_config(0.95, 2, 2, 4, 300), ip);
    // The first half includes gaps and outgrows the history limit of 300, so the saved state is
    // that of a detector already dropping old windows. The spike at 1500 falls in the second half,
    // which all four detectors score.
    for (std::size_t t = 0; t < 1000; ++t)
        d.is_anomaly(static_cast<std::int64_t>(t), t % 97 == 5 ? kNaN : y[t]);
    d.is_anomaly(1000, kNaN);  // an open gap travels with the state
    WindowedKNNDetector copy(d);
    auto restored = WindowedKNNDetector::from_bytes(d.to_bytes());
    EXPECT_EQ(restored->to_bytes(), d.to_bytes());
    // Passing false leaves the interpolator out of the bytes. It is set again before the next
    // point, because the gap at 1000 is still open and has to be filled by the same rule as in the
    // others.
    auto bare = WindowedKNNDetector::from_bytes(d.to_bytes(false));
    EXPECT_EQ(bare->interpolator(), nullptr);
    bare->set_interpolator(ip);
    for (std::size_t t = 1001; t < y.size(); ++t) {
        const auto ts = static_cast<std::int64_t>(t);
        const bool a = d.is_anomaly(ts, y[t]);
        // The copy is fed after the original at each step, so state shared between the two would
        // show up as a refused time stamp or a different flag.
        ASSERT_EQ(copy.is_anomaly(ts, y[t]), a) << t;
        ASSERT_EQ(restored->is_anomaly(ts, y[t]), a) << t;
        ASSERT_EQ(bare->is_anomaly(ts, y[t]), a) << t;
    }
    EXPECT_EQ(restored->to_bytes(), d.to_bytes());
    std::string cut = d.to_bytes();
    // Loading must fail on a shortened state, not return a partly filled detector.
    cut.resize(cut.size() - 3);
    EXPECT_THROW(WindowedKNNDetector::from_bytes(cut), EngineError);
    d.reset();
    EXPECT_EQ(d.history_size(), 0u);
    EXPECT_EQ(d.last_time_updated(), -1);
}

TEST(BoundedDetector, EqualsOutsideTheBoundsWithTheConsecutiveRule) {
    std::vector<double> y = seasonal(120, 4);
    // The shift lasts ten points, longer than the limit of 3, so the rule that accepts a point
    // after a full run comes into play.
    for (std::size_t t = 70; t < 80; ++t) y[t] += 25.0;  // a level change of 10 points
    y[100] = kNaN;
    for (std::int64_t max_consecutive : {0, 3}) {
        for (bool update_anomalies : {false, true}) {
            auto fm = hw_model();
            auto twin = hw_model();
            BoundedDetector d(DetectorModel(fm), 0.95, max_consecutive, update_anomalies);
            std::int64_t run = 0;
            int reported = 0;
            for (std::size_t t = 0; t < y.size(); ++t) {
                const auto ts = static_cast<std::int64_t>(t);
                // The bounds must be read before the model sees the value, otherwise the point
                // would help to set the range it is judged by.
                const auto [lo, hi] = twin->bounds_at(static_cast<double>(ts), 0.95);
                bool expected = twin->is_initialized() && std::isfinite(y[t]) && (y[t] < lo || y[t] > hi);
                // After max_consecutive reports in a row the next outlier is accepted as normal
                // and the count starts again. With a limit of 3 a lasting shift gives three
                // reports, then one acceptance. A limit of 0 switches the rule off.
                if (expected && max_consecutive > 0 && run == max_consecutive) {
                    expected = false;
                    run = 0;
                } else {
                    run = expected ? run + 1 : 0;
                }
                // A reported point reaches the model as NaN unless update_anomalies is set, so it
                // moves time on without pulling the level. An accepted outlier goes in with its
                // value, which lets the model adapt to a lasting change.
                twin->update(ts, expected && !update_anomalies ? kNaN : y[t]);
                const bool got = d.is_anomaly(ts, y[t]);
                ASSERT_EQ(got, expected) << t;
                ASSERT_EQ(d.consecutive(), run);
                reported += got ? 1 : 0;
            }
            // Equal states show that the detector fed its model exactly what the twin was given,
            // which equal flags alone would not prove.
            EXPECT_EQ(fm->to_bytes(), twin->to_bytes());
            if (max_consecutive == 3 && !update_anomalies) {
                // Anomalies 1 to 3 of the run are reported, the fourth is accepted as normal.
                EXPECT_TRUE(d.is_anomaly(120, 1e6));
                EXPECT_TRUE(d.is_anomaly(121, 1e6));
                EXPECT_TRUE(d.is_anomaly(122, 1e6));
                EXPECT_FALSE(d.is_anomaly(123, 1e6));
                EXPECT_EQ(d.consecutive(), 0);
            }
            // Makes sure the comparison covered real anomalies and not just a series of false
            // flags.
            EXPECT_GT(reported, 0);
        }
    }
}

TEST(BoundedDetector, RefusalResetStateAndDynamicSelection) {
    const std::vector<double> y = seasonal(80, 6);
    auto fm = hw_model();
    BoundedDetector d(DetectorModel(fm), 0.9, 0, false);
    for (std::size_t t = 0; t < y.size(); ++t) d.is_anomaly(static_cast<std::int64_t>(t), y[t]);
    const std::string before = d.to_bytes();
    try {
        // The last update was at 79, so the same stamp again is refused, and the state must stay
        // as it was.
        d.is_anomaly(79, 1.0);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_EQ(std::string(e.what()), "time stamp 79 is not after the last update 79");
    }
    EXPECT_EQ(d.to_bytes(), before);
    auto restored = BoundedDetector::from_bytes(before);
    EXPECT_EQ(restored->to_bytes(), before);
    EXPECT_NE(restored->model().single(), fm);  // a state carries its own model
    // Without its model the detector can be loaded but not used: scoring raises.
    const auto bare = BoundedDetector::from_bytes(d.to_bytes(false));
    EXPECT_TRUE(bare->model().empty());
    EXPECT_THROW(bare->is_anomaly(100, 1.0), EngineError);
    // The model is shared with the caller, so resetting the detector resets fm as well, as the
    // next two checks show.
    d.reset();
    EXPECT_FALSE(fm->is_initialized());
    EXPECT_EQ(fm->last_time_updated(), -1);
    EXPECT_THROW(BoundedDetector(DetectorModel(fm), 1.2, 0, true), EngineError);

    // A dynamic selection serves as the shared model.
    auto sel = std::make_shared<DynamicSelection>(5, 40);
    auto twin = std::make_shared<DynamicSelection>(5, 40);
    BoundedDetector ds(DetectorModel(sel), 0.9, 0, true);
    for (std::size_t t = 0; t < y.size(); ++t) {
        // The twin's bounds are judged first and only then updated. The detector was built with no
        // limit on runs and with update_anomalies set, so the twin simply receives each value as
        // it is.
        const bool expected = outside_bounds(DetectorModel(twin), static_cast<double>(t), y[t] + 5.0, 0.9);
        twin->update(static_cast<std::int64_t>(t), y[t] + 5.0);
        ASSERT_EQ(ds.is_anomaly(static_cast<std::int64_t>(t), y[t] + 5.0), expected);
    }
    EXPECT_EQ(sel->to_bytes(), twin->to_bytes());
}

TEST(ResidualDetector, EqualsModelThenKNNByHand) {
    const std::vector<double> y = seasonal(400, 8);
    auto fm = hw_model();
    auto knn = std::make_shared<WindowedKNNDetector>(knn_config(0.95, 1, 2, 4, -1));
    // The detector works on the very model and KNN detector passed in, so both can be inspected
    // from outside and compared with their twins below.
    WindowedResidualDetector d(1.0, 4, nullptr, DetectorModel(fm), knn);
    auto twin = hw_model();
    WindowedKNNDetector twin_knn(knn_config(0.95, 1, 2, 4, -1));
    int flags = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const auto ts = static_cast<std::int64_t>(t);
        const double v = t == 300 ? y[t] + 4.0 : y[t];
        bool expected = false;
        // The KNN detector sees the value minus the forecast made before the update. Until the
        // model is initialised there is no residual, so the point only trains the model and is not
        // flagged.
        if (twin->is_initialized()) expected = twin_knn.is_anomaly(ts, v - twin->forecast_at(static_cast<double>(ts)));
        // The model takes the raw value even when the point is flagged, unlike the bounded
        // detector without update_anomalies.
        twin->update(ts, v);
        const bool got = d.is_anomaly(ts, v);
        ASSERT_EQ(got, expected) << t;
        flags += got ? 1 : 0;
        if (t == 300) {
            EXPECT_TRUE(got);
        }
    }
    EXPECT_EQ(fm->to_bytes(), twin->to_bytes());
    EXPECT_EQ(knn->to_bytes(), twin_knn.to_bytes());
    // Some false alarms are expected at confidence 0.95, so the bound only asks for fewer than 40
    // flags in 400 points.
    EXPECT_LT(flags, 40);
    // A refusal by either part changes neither.
    const std::string m = fm->to_bytes(), k = knn->to_bytes();
    EXPECT_THROW(d.is_anomaly(399, 1.0), EngineError);
    EXPECT_EQ(knn->to_bytes(), k);
    knn->is_anomaly(450, 0.0);  // the KNN detector alone moved on
    const std::string k2 = knn->to_bytes();
    // Time 420 is acceptable to the model, last updated at 399, but not to the KNN detector, now
    // at 450. Both must be checked before either is updated, or the model would move on alone.
    EXPECT_THROW(d.is_anomaly(420, 1.0), EngineError);
    EXPECT_EQ(fm->to_bytes(), m);
    EXPECT_EQ(knn->to_bytes(), k2);
    auto restored = WindowedResidualDetector::from_bytes(d.to_bytes());
    EXPECT_EQ(restored->to_bytes(), d.to_bytes());
    // Reset reaches both shared parts, the model and the KNN history.
    d.reset();
    EXPECT_FALSE(fm->is_initialized());
    EXPECT_EQ(knn->history_size(), 0u);
}

TEST(ResidualDetector, RebuiltOverAFreshModelAndFedTheSeries) {
    // The mend for a model replaced after training: a new residual detector over a
    // fresh model and KNN detector, fed the series, equals one that took it from the start.
    const std::vector<double> y = seasonal(200, 10);
    auto first = hw_model();
    auto knn1 = std::make_shared<WindowedKNNDetector>(knn_config(0.95, 1, 2, 4, 200));
    WindowedResidualDetector a(1.0, 4, nullptr, DetectorModel(first), knn1);
    for (std::size_t t = 0; t < y.size(); ++t) a.is_anomaly(static_cast<std::int64_t>(t), y[t]);
    // Resets only the model, behind the detector's back. knn1 keeps the history from the full run
    // and serves as the expected result.
    first->reset();
    auto fresh = hw_model();
    WindowedResidualDetector b(1.0, 4, nullptr, DetectorModel(fresh),
                               std::make_shared<WindowedKNNDetector>(knn_config(0.95, 1, 2, 4, 200)));
    for (std::size_t t = 0; t < y.size(); ++t) b.is_anomaly(static_cast<std::int64_t>(t), y[t]);
    EXPECT_TRUE(fresh->is_initialized());
    // Equal KNN states mean that every residual and score was reproduced, not just the final
    // flags.
    EXPECT_EQ(b.knn()->to_bytes(), knn1->to_bytes());
}

TEST(DetectionBatch, BatchPathsEqualThePerPointLoops) {
    std::vector<double> y = seasonal(160, 12);
    y[120] += 20.0;
    std::vector<std::int64_t> t(y.size());
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::int64_t>(i);
    // The stamp repeats that of the previous point. The batch must record the error and carry on,
    // so the hand-run loops leave out index 90 and continue from 91.
    t[90] = 89;  // refused: not after the last update
    y[100] = kNaN;

    auto fm = hw_model(), twin = hw_model();
    BoundedDetector batch(DetectorModel(fm), 0.95, 2, false), loop(DetectorModel(twin), 0.95, 2, false);
    const BoundedBatch b = score_batch(batch, t.data(), y.data(), t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == 90) {
            // A refused element gets code 1, its message and NaN bounds, while its neighbours are
            // unaffected.
            EXPECT_EQ(b.errors.code[i], 1);
            EXPECT_EQ(b.errors.text[i], "time stamp 89 is not after the last update 89");
            EXPECT_TRUE(std::isnan(b.lower[i]));
            continue;
        }
        // The twin's bounds are taken on both sides of the update: the first pair is what the
        // point was judged by, the second is the model's view of the same time once it has seen
        // the value.
        const auto [lo, hi] = twin->bounds_at(static_cast<double>(t[i]), 0.95);
        const bool f = loop.is_anomaly(t[i], y[i]);
        const auto [alo, ahi] = twin->bounds_at(static_cast<double>(t[i]), 0.95);
        ASSERT_EQ(b.errors.code[i], 0);
        ASSERT_EQ(b.flags[i] != 0, f) << i;
        ASSERT_EQ(b.lower[i], lo);
        ASSERT_EQ(b.upper[i], hi);
        ASSERT_EQ(b.lower_after[i], alo);
        ASSERT_EQ(b.upper_after[i], ahi);
    }
    EXPECT_EQ(fm->to_bytes(), twin->to_bytes());
    EXPECT_EQ(b.flags[120], 1);

    auto rm = hw_model(), rtwin = hw_model();
    WindowedResidualDetector rb(1.0, 4, nullptr, DetectorModel(rm),
                                std::make_shared<WindowedKNNDetector>(knn_config(0.95, 1, 2, 4, -1)));
    WindowedResidualDetector rl(1.0, 4, nullptr, DetectorModel(rtwin),
                                std::make_shared<WindowedKNNDetector>(knn_config(0.95, 1, 2, 4, -1)));
    const FlagBatch f = score_batch(rb, t.data(), y.data(), t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == 90) {
            EXPECT_EQ(f.errors.code[i], 1);
            continue;
        }
        ASSERT_EQ(f.flags[i] != 0, rl.is_anomaly(t[i], y[i])) << i;
    }
    // Compares the complete states, model and KNN detector together, so a difference that has not
    // yet changed a flag would also show.
    EXPECT_EQ(rb.to_bytes(), rl.to_bytes());

    // The last update was at 159. That time itself is still allowed, as is the fractional 165.4,
    // but 100 lies before it and is refused. It stands in the middle so that the entry after it
    // shows the batch going on.
    std::vector<double> at = {159, 160, 170, 100, 165.4};
    const BoundsBatch bb = bounds_batch(DetectorModel(fm), at.data(), at.size(), 0.8);
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (i == 3) {
            EXPECT_EQ(bb.errors.code[i], 1);
            EXPECT_EQ(bb.errors.text[i], "forecast time 100 precedes the last update 159");
            continue;
        }
        const auto [lo, hi] = fm->bounds_at(at[i], 0.8);
        EXPECT_EQ(bb.lower[i], lo);
        EXPECT_EQ(bb.upper[i], hi);
    }
    // An invalid confidence applies to the whole request, so the call raises instead of filling in
    // an error for each element.
    EXPECT_THROW(bounds_batch(DetectorModel(fm), at.data(), at.size(), 2.0), EngineError);
}
