// Engine series and their batch operations: interpolators, shift, noise,
// difference and z-score.
#include <gtest/gtest.h>

#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/series.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/engine/transform/difference_zscore.hpp"
#include "zentra/engine/transform/noise.hpp"
#include "zentra/engine/transform/shift.hpp"
#include "zentra/engine/transform/transformer.hpp"

using namespace zentra::engine;

namespace {

// Runs small hand-worked series through gap filling, shifting, differencing, z-scoring and noise,
// and compares the results entry by entry. Series are built by make_series, which orders rows by
// tick, and the transforms return new series that expect_values checks with NaN counted as a match
// for NaN. Noise draws from a generator passed in by the caller, so its state carries over from
// one transform to the next. The last test covers the byte form of a series, including truncated
// input.
const double N = kNaN;

Series series(std::vector<std::int64_t> t, std::vector<double> v) { return make_series(std::move(t), std::move(v)); }

// The size check returns from this helper on a mismatch, so the loop cannot index past the shorter
// vector; the calling test still goes on. The label is printed with each failure because many
// cases share these lines.
void expect_values(const Series &s, const std::vector<double> &expected, const char *what) {
    ASSERT_EQ(s.values.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // NaN compares unequal to itself, so an expected gap needs its own test.
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(s.values[i])) << what << " entry " << i;
        else
            EXPECT_DOUBLE_EQ(s.values[i], expected[i]) << what << " entry " << i;
    }
}

}  // namespace

TEST(BatchInterpolators, HandComputedFillsIncludingTheEnds) {
    struct Case {
        const char *name;
        BatchInterpolator interpolator;
        std::vector<std::int64_t> ticks;
        std::vector<double> values;
        // Entries equal to this marker count as gaps, and so do NaN entries: with -999 the series
        // 3, -999, NaN, 5 fills to 3, 3, 3, 5.
        double missing;
        std::vector<double> expected;
    };
    const std::vector<std::int64_t> regular{0, 1, 2, 3, 4, 5};
    const std::vector<double> gaps{N, 1, N, N, 4, N};
    // The number beside the kind fills entries with no usable neighbour, as in prev before the
    // first value; linear and nearest repeat the end value instead. For the three-point cubic, the
    // natural spline through (0,0), (2,1), (4,0) has curvature -0.75 at the middle knot, so at 1
    // it gives 0.5 + 0.75 * 4 / 16 = 0.6875. With no known value at all the gaps stay NaN.
    const Case cases[] = {
        {"linear", {InterpolatorKind::Linear, 0}, regular, gaps, N, {1, 1, 2, 3, 4, 4}},
        {"nearest", {InterpolatorKind::Nearest, 0}, regular, gaps, N, {1, 1, 1, 4, 4, 4}},
        {"prev", {InterpolatorKind::Prev, 9}, regular, gaps, N, {9, 1, 1, 1, 4, 4}},
        {"next", {InterpolatorKind::Next, 9}, regular, gaps, N, {1, 1, 4, 4, 4, 9}},
        {"fill", {InterpolatorKind::Fill, 7}, regular, gaps, N, {7, 1, 7, 7, 4, 7}},
        {"cubic, two points: a line", {InterpolatorKind::Cubic, -1}, regular, gaps, N, {-1, 1, 2, 3, 4, -1}},
        {"cubic, three points", {InterpolatorKind::Cubic, 0}, {0, 1, 2, 3, 4}, {0, N, 1, N, 0}, N,
         {0, 0.6875, 1, 0.6875, 0}},
        {"cubic, one point", {InterpolatorKind::Cubic, 5}, {0, 1, 2}, {N, 3, N}, N, {5, 3, 5}},
        {"linear on uneven ticks", {InterpolatorKind::Linear, 0}, {0, 10, 11, 20}, {0, N, N, 20}, N, {0, 10, 11, 20}},
        {"nearest on uneven ticks, tie to the earlier", {InterpolatorKind::Nearest, 0}, {0, 10, 11, 20}, {0, N, N, 20},
         N, {0, 0, 20, 20}},
        {"a missing-value marker", {InterpolatorKind::Prev, 0}, regular, {3, -999, N, 5, -999, 6}, -999,
         {3, 3, 3, 5, 5, 6}},
        {"nothing to interpolate from", {InterpolatorKind::Linear, 0}, {0, 1}, {N, N}, N, {N, N}},
        {"no gap", {InterpolatorKind::Fill, 1}, {0, 1}, {2, 3}, N, {2, 3}},
    };
    for (const auto &c : cases) {
        const Series filled = fillna(series(c.ticks, c.values), c.interpolator, c.missing);
        expect_values(filled, c.expected, c.name);
        EXPECT_EQ(filled.ticks, c.ticks) << c.name;
    }
}

TEST(BatchInterpolators, VectorValuesAreFilledPerComponentAndLargeTicksStayExact) {
    // Values are stored row by row, so a holds 1, NaN, 3 and b holds NaN, 20, 40. Each is filled
    // from its own neighbours: a gets 2 in the middle, b gets 20 at the start.
    Series s = make_series({0, 1, 2}, {1, N, N, 20, 3, 40}, 2, {"a", "b"});
    const Series filled = fillna(s, {InterpolatorKind::Linear, 0}, N);
    expect_values(filled, {1, 20, 2, 20, 3, 40}, "vector");
    EXPECT_EQ(filled.names, (std::vector<std::string>{"a", "b"}));
    const std::int64_t base = 1'700'000'000'000;  // epoch milliseconds
    // Two known values reduce the cubic to a line, so one step of three gives 3 * 1 / 3 = 1.
    // Powers of the raw ticks would exceed what a double holds exactly and lose the unit steps.
    const Series big = fillna(series({base, base + 1, base + 3}, {0, N, 3}), {InterpolatorKind::Cubic, 0}, N);
    EXPECT_DOUBLE_EQ(big.values[1], 1.0);
}

TEST(BatchInterpolators, SplineIsNaturalAndSmooth) {
    const std::vector<double> x{0, 0.5, 2, 3.5, 4}, y{1, -1, 2, 0.5, 3};
    std::vector<double> xs;
    for (double v = 0; v <= 4.0; v += 0.001) xs.push_back(v);
    const std::vector<double> s = natural_cubic_spline(x, y, xs);
    const std::vector<double> at_nodes = natural_cubic_spline(x, y, x);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(at_nodes[i], y[i], 1e-13);
    auto curve = [&](double v) { return natural_cubic_spline(x, y, {v})[0]; };
    const double h = 1e-4;
    for (double knot : {0.5, 2.0, 3.5}) {  // continuous first derivative
        // The one-sided slopes differ by about h times the curvature even on a smooth curve, hence
        // the loose tolerance; a kink would leave a gap that does not shrink with h.
        const double left = (curve(knot) - curve(knot - h)) / h, right = (curve(knot + h) - curve(knot)) / h;
        EXPECT_NEAR(left, right, 1e-2);
    }
    // Probing one step inside each end keeps the three-point stencil within the knots. Curvature
    // there is not quite zero, as it grows linearly from the end, so the bound is 0.05.
    for (double end : {0.0 + h, 4.0 - h}) {  // zero curvature at the ends
        const double c = (curve(end + h) - 2 * curve(end) + curve(end - h)) / (h * h);
        EXPECT_NEAR(c, 0.0, 0.05);
    }
}

TEST(SeriesTransforms, ShiftDifferenceAndZScore) {
    // A positive amount moves values to later entries and a negative one to earlier entries; the
    // third argument fills the places left open.
    expect_values(shift(series({0, 1, 2}, {1, 2, 3}), 1, 0), {0, 1, 2}, "shift 1");
    expect_values(shift(series({0, 1, 2}, {1, 2, 3}), -1, 9), {2, 3, 9}, "shift -1");
    expect_values(shift(series({0, 1, 2}, {1, 2, 3}), 5, N), {N, N, N}, "shift past the end");
    expect_values(shift(series({0, 1, 2}, {1, 2, 3}), 0, 0), {1, 2, 3}, "shift 0");
    EXPECT_EQ(whole_shift_amount(2.0), 2);
    EXPECT_EQ(whole_shift_amount(-3.0), -3);
    // The amount arrives as a double, so fractions and NaN are refused rather than rounded.
    EXPECT_THROW(whole_shift_amount(2.5), EngineError);
    EXPECT_THROW(whole_shift_amount(N), EngineError);

    const Series d = difference(series({100, 101, 102}, {5, 7, 10}));
    // Each difference carries the tick of the later value, so the first tick drops out and a
    // single value leaves an empty series.
    EXPECT_EQ(d.ticks, (std::vector<std::int64_t>{101, 102}));
    expect_values(d, {2, 3}, "difference");
    EXPECT_EQ(difference(series({3}, {1})).size(), 0u);

    // The NaN is left out of the moments: mean 2 and sd sqrt((1 + 0 + 1) / 2) = 1, with divisor n
    // - 1. A constant or single value has no spread to divide by and gives 0.
    expect_values(z_score(series({0, 1, 2, 3}, {1, 2, N, 3})), {-1, 0, N, 1}, "z-score");
    expect_values(z_score(series({0, 1, 2}, {4, 4, N})), {0, 0, N}, "z-score of a constant");
    expect_values(z_score(series({0}, {4})), {0}, "z-score of one value");
}

TEST(SeriesTransforms, NoiseIsReproducibleWithTheRightMoments) {
    NormalGenerator a, b;
    // Default-constructed generators start from the same state, so the statistical checks below
    // repeat exactly from run to run.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next(), b.next());
    const std::size_t n = 100000;
    const Series zeros = series(std::vector<std::int64_t>(n, 0), std::vector<double>(n, 0.0));
    NormalGenerator gen;
    const SeriesTransformer awgn{TransformerKind::AdditiveNoise, 2.0, 3.0};
    const Series noisy = awgn.apply(zeros, gen);
    const SampleMoments m = sample_moments(noisy.values.data(), n);
    // The margin is three standard errors, 9 / sqrt(100000) or about 0.028; the sd check uses sd /
    // sqrt(2n) in the same way.
    EXPECT_NEAR(m.mean, 2.0, 3 * 3.0 / std::sqrt(double(n)));
    EXPECT_NEAR(m.sd, 3.0, 3 * 3.0 / std::sqrt(2.0 * double(n)));
    const Series ones = series(std::vector<std::int64_t>(n, 0), std::vector<double>(n, 1.0));
    const Series scaled = SeriesTransformer{TransformerKind::MultiplicativeNoise, 1.0, 0.1}.apply(ones, gen);
    const SampleMoments s = sample_moments(scaled.values.data(), n);
    EXPECT_NEAR(s.mean, 1.0, 3 * 0.1 / std::sqrt(double(n)));
    EXPECT_NEAR(s.sd, 0.1, 3 * 0.1 / std::sqrt(2.0 * double(n)));
    // The extra parentheses keep the commas inside the braces from splitting the macro arguments.
    EXPECT_THROW((SeriesTransformer{TransformerKind::AdditiveNoise, 0.0, -1.0}.check()), EngineError);
}

TEST(EngineSeries, StableSortAndStateRoundTrip) {
    // Sorting moves whole rows of two values with their tick. The rows (30, 10) and (32, 33) share
    // tick 3 and must keep their input order.
    const Series s = make_series({3, 1, 3, 2}, {30, 10, 31, 20, 32, 33, 34, 35}, 2, {"x", "y"}, true);
    EXPECT_EQ(s.ticks, (std::vector<std::int64_t>{1, 2, 3, 3}));
    expect_values(s, {31, 20, 34, 35, 30, 10, 32, 33}, "sorted");
    const std::string bytes = s.to_bytes();
    const Series back = Series::from_bytes(bytes);
    EXPECT_EQ(back.ticks, s.ticks);
    EXPECT_EQ(back.values, s.values);
    EXPECT_EQ(back.names, s.names);
    EXPECT_TRUE(back.dates);
    for (std::size_t cut = 0; cut < bytes.size(); cut += 5)
        EXPECT_THROW(Series::from_bytes(std::string_view(bytes.data(), cut)), EngineError);
    EXPECT_THROW(make_series({0, 1}, {1.0}), EngineError);
}
