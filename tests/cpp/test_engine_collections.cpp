// Engine multi-series, general series, observations and labelled windows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/multi_series.hpp"
#include "zentra/engine/core/observations.hpp"
#include "zentra/engine/core/series.hpp"
#include "zentra/engine/transform/feature_vectors.hpp"

using namespace zentra::engine;

namespace {

Value text(const char *s) { return Value{std::string(s)}; }
Value integer(std::int64_t i) { return Value{i}; }

// Half-open pair of positions, begin included and end excluded. It lets one expectation compare
// both ends of a window.
struct Range {
    std::size_t begin, end;
    bool operator==(const Range &) const = default;
};

}  // namespace

TEST(FeatureWindows, TheRuleOfTheAttentionModels) {
    // T = 5 samples one tick apart: left 4, right 1, labels (5, 5), features (0, 4).
    std::vector<std::int64_t> t{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Offsets count from the start of the window and include both ends. Window 0 takes ticks 0 to
    // 4 as features and tick 5 as label; the last of the five starts at tick 4 and has its label
    // at tick 9.
    auto w = feature_windows(t.data(), t.size(), {4, 1, {5, 5}, {0, 4}});
    ASSERT_EQ(w.size(), 5u);
    for (std::size_t k = 0; k < w.size(); ++k) {
        EXPECT_EQ((Range{w[k].feature_begin, w[k].feature_end}), (Range{k, k + 5}));
        EXPECT_EQ((Range{w[k].label_begin, w[k].label_end}), (Range{k + 5, k + 6}));
    }
}

TEST(FeatureWindows, RepeatedTicksEmptyRangesAndExtremeOffsets) {
    std::vector<std::int64_t> t{0, 1, 1, 2, 4};
    // each observation is one window; a range with lo > hi is empty
    auto w = feature_windows(t.data(), t.size(), {0, 0, {1, 1}, {1, 0}});
    ASSERT_EQ(w.size(), 5u);
    // The label offset selects ticks, not positions: from tick 0 it asks for tick 1, which sits at
    // positions 1 and 2, hence the range 1 to 3.
    EXPECT_EQ((Range{w[0].label_begin, w[0].label_end}), (Range{1, 3}));  // both observations at tick 1
    EXPECT_EQ((Range{w[1].label_begin, w[1].label_end}), (Range{3, 4}));
    EXPECT_EQ((Range{w[2].label_begin, w[2].label_end}), (Range{3, 4}));
    // From tick 4 the label would lie at tick 5, past the data. The window is kept with an empty
    // range at the end of the series.
    EXPECT_EQ((Range{w[4].label_begin, w[4].label_end}), (Range{5, 5}));
    for (const auto &x : w) EXPECT_EQ(x.feature_begin, x.feature_end);
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // Tick 4 plus this offset exceeds int64, so a wrapped sum could make a window seem to fit.
    // None does, and the result is empty.
    EXPECT_TRUE(feature_windows(t.data(), t.size(), {big, big, {0, 0}, {0, 0}}).empty());
    std::vector<std::int64_t> edge{big - 1, big};
    // Only the first tick has a successor one tick later, hence one window. Its upper label bound,
    // big - 1 plus big, overflows and has to act as no limit, which leaves position 1 as the
    // label.
    auto e = feature_windows(edge.data(), edge.size(), {0, 1, {1, big}, {0, 0}});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ((Range{e[0].label_begin, e[0].label_end}), (Range{1, 2}));
    EXPECT_TRUE(feature_windows(t.data(), 0, {0, 0, {0, 0}, {0, 0}}).empty());
}

TEST(GeneralSeries, StableSortStateAndNumericRefusal) {
    auto list = std::make_shared<ValueList>();
    list->items = {integer(1), text("x")};
    // The values must move with their ticks: the empty value at tick 0 comes first, then 7, then
    // the two items at tick 3 in input order, the text before the list.
    Series s = make_general_series({3, 1, 3, 0}, {text("c"), integer(7), Value{list}, Value{}});
    EXPECT_EQ(s.ticks, (std::vector<std::int64_t>{0, 1, 3, 3}));
    // Index 0 of the variant is the empty value.
    EXPECT_EQ(s.items[0].v.index(), 0u);
    EXPECT_EQ(std::get<std::int64_t>(s.items[1].v), 7);
    EXPECT_EQ(std::get<std::string>(s.items[2].v), "c");  // equal ticks keep their order
    Series back = Series::from_bytes(s.to_bytes());
    ASSERT_TRUE(back.general);
    EXPECT_EQ(back.ticks, s.ticks);
    // The list is reached through a shared pointer, so the state has to hold its elements; reading
    // the inner text back shows that they were written.
    const auto &inner = std::get<std::shared_ptr<ValueList>>(back.items[3].v);
    EXPECT_EQ(std::get<std::string>(inner->items[1].v), "x");
    // Caught by hand because the wording of the message is checked too. FAIL ends the test if
    // nothing is thrown.
    try {
        s.require_numbers("fillna");
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_STREQ(e.what(), "fillna needs numeric values (the series holds values of several kinds)");
    }
    EXPECT_THROW(component(s, 0), EngineError);
    try {
        make_general_series({1, 2}, {integer(1)});
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_STREQ(e.what(), "time stamps and values differ in length (2 != 1)");
    }
    std::string bytes = s.to_bytes();
    EXPECT_THROW(Series::from_bytes(bytes.substr(0, bytes.size() - 3)), EngineError);
}

TEST(MultiSeries, CommonTicksAndState) {
    MultiSeries m;
    m.members.push_back(make_series({0, 1, 2, 4}, {1, 2, 3, 4}));
    m.members.push_back(make_series({1, 2, 3, 4}, {10, 20, 30, 40}));
    m.members.push_back(make_series({0, 2, 4}, {5, 6, 7}));
    CommonTicks c = common_ticks(m);
    EXPECT_EQ(c.repeated, -1);
    // Ticks 2 and 4 are the only ones found in all three members. Each positions entry gives where
    // they sit in that member: 2 and 3 in the first, 1 and 3 in the second, 1 and 2 in the third.
    EXPECT_EQ(c.ticks, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(c.positions[0], (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(c.positions[1], (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(c.positions[2], (std::vector<std::size_t>{1, 2}));
    MultiSeries back = MultiSeries::from_bytes(m.to_bytes());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.members[1].values, m.members[1].values);
    m.members.push_back(make_series({1, 1}, {0, 0}));
    // The result is the index of the member with a repeated tick, here the fourth one; -1 above
    // stands for none.
    EXPECT_EQ(common_ticks(m).repeated, 3);
}

TEST(BoundTimeSeries, KeepsTheSentinelPairAsGiven) {
    BoundTimeSeries b;
    b.series = make_series({2, 1}, {20, 10});
    b.has_iat = true;
    // The first value is far greater than the second, so reading the state must not order the pair
    // or refuse it.
    b.iat_first = std::numeric_limits<std::int64_t>::max();
    b.iat_second = -9223372036854775806;
    BoundTimeSeries back = BoundTimeSeries::from_bytes(b.to_bytes());
    EXPECT_EQ(back.iat_first, b.iat_first);
    EXPECT_EQ(back.iat_second, b.iat_second);
    EXPECT_EQ(back.series.ticks, (std::vector<std::int64_t>{1, 2}));
    // The argument is a position in the sorted series, not a tick: position 1 holds tick 2 with
    // value 20, while tick 1 holds 10.
    Observation o = observation_at(back.series, 1);
    EXPECT_EQ(o.tick, 2);
    EXPECT_DOUBLE_EQ(std::get<double>(o.value.v), 20.0);
}

#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/engine/transform/expressions.hpp"
#include "zentra/engine/transform/reducers.hpp"
#include "zentra/engine/transform/resample.hpp"

TEST(Resample, LinearMidpointsVectorsAndRepeatedTicks) {
    BatchInterpolator linear{InterpolatorKind::Linear, 0.0};
    // Tick 1 lies halfway between 0 and 2 and gives 1; tick 3 lies halfway between 2 and 8 and
    // gives 5.
    Series s = resample(make_series({0, 2, 4}, {0, 2, 8}), 1, linear);
    EXPECT_EQ(s.ticks, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.values, (std::vector<double>{0, 1, 2, 5, 8}));
    // two components, grid 0, 2 over ticks 0 and 3: the gap at 2 is bounded by tick 3
    Series v = resample(make_series({0, 3}, {0, 6, 3, 0}, 2), 2, linear);
    EXPECT_EQ(v.ticks, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(v.values, (std::vector<double>{0, 6, 2, 2}));
    BatchInterpolator prev{InterpolatorKind::Prev, 0.0};
    // Grid points 0, 2 and 4. Tick 3 falls between two of them and is not the latest observation
    // at either, so its value 5 does not appear.
    Series r = resample(make_series({0, 0, 3, 4}, {1, 2, 5, 6}), 2, prev);
    EXPECT_EQ(r.values, (std::vector<double>{2, 2, 6}));  // the last observation of a repeated tick
    EXPECT_TRUE(resample(Series{}, 3, linear).ticks.empty());
}

TEST(Resample, RefusesSmallPeriodsHugeGridsAndGeneralValues) {
    BatchInterpolator linear{InterpolatorKind::Linear, 0.0};
    EXPECT_THROW(resample(make_series({0, 1}, {1, 2}), 0, linear), EngineError);
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    try {
        // The span is 2^64 - 2. Computed in int64 it would wrap and could slip under the limit on
        // points, so the count has to be checked without overflow.
        resample(make_series({-big, big}, {1, 2}), 1, linear);  // the span overflows int64
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_NE(std::string(e.what()).find("more than 10000000 points"), std::string::npos);
    }
    EXPECT_THROW(resample(make_general_series({0}, {integer(1)}), 1, linear), EngineError);
}

TEST(Reducers, MatchTheSampleMomentsWithNaNIgnored) {
    Series s = make_series({0, 1, 2, 3, 4}, {1, kNaN, 4, 2.5, -3});
    // The NaN leaves the count as well as the sum: 4.5 over 4 values, not over 5.
    EXPECT_DOUBLE_EQ(SeriesReducer{ReducerKind::Average}.reduce(s), 1.125);
    // deviations from 1.125: -0.125, 2.875, 1.375, -4.125; squares sum 27.1875 over 3
    EXPECT_NEAR(SeriesReducer{ReducerKind::StandardDeviation}.reduce(s), std::sqrt(27.1875 / 3.0), 1e-15);
    EXPECT_DOUBLE_EQ(SeriesReducer{ReducerKind::StandardDeviation}.reduce(make_series({0, 1}, {2, 2})), 0.0);
    // One value leaves a divisor of n - 1 = 0, so the deviation is undefined, unlike the 0 of two
    // equal values.
    EXPECT_TRUE(std::isnan(SeriesReducer{ReducerKind::StandardDeviation}.reduce(make_series({0}, {2}))));
    EXPECT_THROW(SeriesReducer{}.reduce(make_series({0}, {1, 2}, 2)), EngineError);
}

TEST(Expressions, IdPicksComponentsAndListElements) {
    SeriesExpression id1{ExpressionKind::Id, 1};
    // Components are numbered from zero: the rows (1, 10) and (2, 20) give 10 and 20.
    Series v = id1.apply(make_series({0, 1}, {1, 10, 2, 20}, 2));
    EXPECT_FALSE(v.vector_values());
    EXPECT_EQ(v.values, (std::vector<double>{10, 20}));
    auto list = [](std::vector<Value> items) {
        auto l = std::make_shared<ValueList>();
        l->items = std::move(items);
        return Value{l};
    };
    // The lists may differ in length, here 2 and 3, as long as each has an element 1.
    Series g = id1.apply(make_general_series({0, 1}, {list({text("a"), text("b")}), list({integer(1), text("c"), text("d")})}));
    ASSERT_TRUE(g.general);
    EXPECT_EQ(std::get<std::string>(g.items[0].v), "b");
    EXPECT_EQ(std::get<std::string>(g.items[1].v), "c");
    Series n = id1.apply(make_general_series({0}, {list({text("a"), Value{2.5}})}));
    // The type of the result follows the elements picked, not the input: the text at element 0
    // does not matter.
    ASSERT_FALSE(n.general);  // numbers come out as a numeric series
    EXPECT_EQ(n.values, (std::vector<double>{2.5}));
    // Index 2 is one past the end of a two-component row.
    EXPECT_THROW((SeriesExpression{ExpressionKind::Id, 2}.apply(make_series({0}, {1, 2}, 2))), EngineError);
    EXPECT_THROW(id1.apply(make_series({0}, {1})), EngineError);
    // A negative index is refused by the check alone, before a series is involved.
    EXPECT_THROW((SeriesExpression{ExpressionKind::Id, -1}.check()), EngineError);
}
