/*
 * Checks the column transforms used around a forecast and the functions that rearrange its tables.
 * forward changes named columns of a row-major table in place, and inverse undoes this on a flat
 * run of forecasts, with means taken beforehand by column_means where the scheme needs them. The
 * layout tests trace small tables through the indicator block, the regrouping by period and the
 * window that shifts by one row for each forecast step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "zentra/forecast/layout.hpp"
#include "zentra/forecast/schemes.hpp"

namespace zf = zentra::forecast;

namespace {

// Forward then inverse of one target column: the values come back.
struct RoundTrip {
    const char *name;
    std::vector<double> column;
};

class SchemeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

}  // namespace

TEST(Schemes, ParseIsExact) {
    EXPECT_EQ(zf::parse_scheme("log"), zf::Scheme::Log);
    EXPECT_EQ(zf::parse_scheme("mean_substraction_log"), zf::Scheme::MeanSubstractionLog);
    // Names are case-sensitive, and "auto" is refused like any unknown name.
    EXPECT_FALSE(zf::parse_scheme("Log").has_value());
    EXPECT_FALSE(zf::parse_scheme("auto").has_value());
    EXPECT_FALSE(zf::parse_scheme("").has_value());
}

TEST(Schemes, ForwardTouchesOnlyTheNamedColumns) {
    // Two rows, three columns; column 1 is left alone.
    std::vector<double> t{0.0, 5.0, -1.0, 3.0, 7.0, 1.0};
    std::vector<std::size_t> cols{0, 2};
    zf::forward(t, 3, cols, zf::Scheme::Log, {});
    EXPECT_DOUBLE_EQ(t[0], 0.0);
    EXPECT_DOUBLE_EQ(t[1], 5.0);
    // The log keeps the sign: x becomes sign(x) * ln(1 + |x|), so -1 gives -ln 2 and 0 stays 0.
    EXPECT_DOUBLE_EQ(t[2], -std::log(2.0));
    EXPECT_DOUBLE_EQ(t[3], std::log(4.0));
    EXPECT_DOUBLE_EQ(t[4], 7.0);
    std::vector<double> back{-std::log(2.0), std::log(2.0)};
    zf::inverse(back, zf::Scheme::Log, {});
    EXPECT_NEAR(back[0], -1.0, 1e-15);
    EXPECT_NEAR(back[1], 1.0, 1e-15);
}

TEST(Schemes, MeansAndZeroMeans) {
    std::vector<double> t{1.0, -2.0, 3.0, 2.0};
    std::vector<std::size_t> cols{1, 0};
    std::vector<double> m(2);
    // The means follow the order of cols, not of the table: m[0] belongs to column 1 (-2 and 2),
    // m[1] to column 0 (1 and 3).
    zf::column_means(t, 2, cols, true, m);
    EXPECT_DOUBLE_EQ(m[0], 1.0);  // mean 0 -> 1.0 under the division schemes
    EXPECT_DOUBLE_EQ(m[1], 2.0);
    zf::column_means(t, 2, cols, false, m);
    EXPECT_DOUBLE_EQ(m[0], 0.0);
    std::vector<double> with_nan{1.0, NAN, 3.0, 5.0};
    std::vector<std::size_t> both{0, 1};
    zf::column_means(with_nan, 2, both, false, m);
    // A plain mean lets NaN through, while column_nanmeans below averages only the real values and
    // gives NaN when there are none.
    EXPECT_TRUE(std::isnan(m[1]));
    zf::column_nanmeans(with_nan, 2, both, m);
    EXPECT_DOUBLE_EQ(m[0], 2.0);
    EXPECT_DOUBLE_EQ(m[1], 5.0);
    std::vector<double> all_nan{NAN, NAN};
    std::vector<std::size_t> first{0};
    zf::column_nanmeans(all_nan, 1, first, m);
    EXPECT_TRUE(std::isnan(m[0]));
}

TEST(Schemes, MeanInverseCyclesThroughTargets) {
    // Two targets, three horizon steps: means (10, 100) alternate.
    std::vector<double> y{1, 2, 3, 4, 5, 6};
    std::vector<double> means{10, 100};
    // Value i uses mean i % 2, so the values must be ordered step by step with the targets side by
    // side.
    zf::inverse(y, zf::Scheme::MeanSubstraction, means);
    EXPECT_EQ(y, (std::vector<double>{11, 102, 13, 104, 15, 106}));
    std::vector<double> odd{1, 2, 3};
    // Three values cannot be shared evenly between two means, so the call throws.
    EXPECT_THROW(zf::inverse(odd, zf::Scheme::MeanDivision, means), std::invalid_argument);
}

TEST(Schemes, FisherLimitsAndAnscombeOfZero) {
    std::vector<double> t{1.0, 0.0};
    std::vector<std::size_t> c0{0};
    zf::forward(t, 2, c0, zf::Scheme::Fisher, {});
    // The inverse hyperbolic tangent of 1 is infinite, so the input is first pulled in to
    // 0.99999999, whose transform is about 9.5569. The round trip therefore returns that limit and
    // not 1.
    EXPECT_NEAR(t[0], 9.5569, 1e-4);
    std::vector<double> u{t[0]};
    zf::inverse(u, zf::Scheme::Fisher, {});
    EXPECT_NEAR(u[0], 0.99999999, 1e-12);
    std::vector<double> a{0.0};
    zf::forward(a, 1, c0, zf::Scheme::Anscombe, {});
    // The transform is 2 * sqrt(x + 3/8), so zero does not map to zero; the inverse takes the 3/8
    // off again.
    EXPECT_NEAR(a[0], 2.0 * std::sqrt(0.375), 1e-15);
    zf::inverse(a, zf::Scheme::Anscombe, {});
    EXPECT_NEAR(a[0], 0.0, 1e-15);
}

TEST(Schemes, NonPositiveCells) {
    std::vector<double> pos{1.0, NAN, 2.0};
    // NaN does not count as non-positive, but zero does.
    EXPECT_FALSE(zf::any_non_positive(pos));
    std::vector<double> zero{1.0, 0.0};
    EXPECT_TRUE(zf::any_non_positive(zero));
    std::vector<double> neg{-0.5};
    EXPECT_TRUE(zf::any_non_positive(neg));
}

TEST_P(SchemeRoundTrip, InverseUndoesForward) {
    const auto &p = GetParam();
    // The optional is dereferenced unchecked, so each name in the list below must be one that
    // parse_scheme accepts.
    auto scheme = *zf::parse_scheme(p.name);
    std::vector<double> t = p.column;
    std::vector<std::size_t> c0{0};
    std::vector<double> m(1, 0.0);
    if (zf::uses_means(scheme)) {
        // Only the division schemes replace a zero mean by 1. The column -1, 0, 1 has mean 0 and
        // would otherwise be divided by zero.
        bool division = scheme == zf::Scheme::MeanDivision || scheme == zf::Scheme::MeanDivisionLog;
        zf::column_means(t, 1, c0, division, m);
    }
    // Schemes without means get an empty span; the inverse must be given the same means as the
    // forward step.
    zf::forward(t, 1, c0, scheme, zf::uses_means(scheme) ? std::span<const double>(m) : std::span<const double>());
    zf::inverse(t, scheme, zf::uses_means(scheme) ? std::span<const double>(m) : std::span<const double>());
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], p.column[i], 1e-9) << p.name << " at " << i;
}

// The index is part of each test name because mean_division occurs twice and GoogleTest needs
// unique names.
INSTANTIATE_TEST_SUITE_P(
    AllSchemes, SchemeRoundTrip,
    ::testing::Values(RoundTrip{"log", {-3.0, 0.0, 2.5, 100.0}}, RoundTrip{"mean_division", {1.0, 2.0, 6.0}},
                      RoundTrip{"mean_division", {-1.0, 0.0, 1.0}},
                      RoundTrip{"mean_substraction", {-4.0, 1.0, 9.0}},
                      RoundTrip{"mean_division_log", {1.0, 2.0, 9.0}},
                      RoundTrip{"mean_substraction_log", {-4.0, 1.0, 9.0}}, RoundTrip{"sqrt", {0.0, 4.0, 7.5}},
                      RoundTrip{"reciprocal", {0.0, 3.0, 99.0}}, RoundTrip{"anscombe", {0.0, 1.0, 30.0}}),
    [](const auto &info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

TEST(Layout, IndicatorBlock) {
    // Five windowed rows, two targets: (1,0), (0,1), (1,0), (0,1), (0,0).
    std::vector<double> t{1, 2, 3, 4, 5};
    std::vector<double> out(5 * 3);
    // Each output row is the value followed by one indicator per target. The fifth row belongs to
    // no whole pair, so both its indicators are 0.
    zf::append_indicator_block(t, 5, 1, 2, out);
    EXPECT_EQ(out, (std::vector<double>{1, 1, 0, 2, 0, 1, 3, 1, 0, 4, 0, 1, 5, 0, 0}));
}

TEST(Layout, RegroupBlocks) {
    // 7 rows x 2 horizon steps, T = 2: 3 whole blocks, the seventh row is ignored.
    std::vector<double> in{0, 1, 10, 11, 2, 3, 12, 13, 4, 5, 14, 15, 99, 99};
    std::vector<double> out(3 * 4);
    // Within a block the horizon step comes first and the target second: rows (0, 1) and (10, 11)
    // become 0, 10, 1, 11.
    zf::regroup_blocks(in, 7, 2, 2, out);
    EXPECT_EQ(out, (std::vector<double>{0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}));
    std::vector<double> none;
    EXPECT_THROW(zf::regroup_blocks(in, 7, 2, 0, none), std::domain_error);
}

TEST(Layout, ShiftInForecastKeepsOtherColumns) {
    // Window of 3 rows x 3 columns (target 0, exogenous 1, look-ahead 2).
    std::vector<double> w{1, 10, 100, 2, 20, 200, 3, 30, 300};
    std::vector<std::size_t> targets{0};
    std::vector<double> f{4};
    std::vector<std::size_t> carry{2};
    std::vector<double> known{400};
    // The rows move up by one. In the new last row the target takes the forecast 4, the carried
    // column takes 400, and column 1 repeats its last value 30.
    zf::shift_in_forecast(w, 3, targets, f, carry, known);
    EXPECT_EQ(w, (std::vector<double>{2, 20, 200, 3, 30, 300, 4, 30, 400}));
    // Without carried columns, column 2 also repeats its last value, 400.
    zf::shift_in_forecast(w, 3, targets, f, {}, {});
    EXPECT_EQ(w, (std::vector<double>{3, 30, 300, 4, 30, 400, 4, 30, 400}));
    std::vector<double> two{1, 2};
    // There must be one forecast value per target column; two values for one target throw.
    EXPECT_THROW(zf::shift_in_forecast(w, 3, targets, two, {}, {}), std::invalid_argument);
}
