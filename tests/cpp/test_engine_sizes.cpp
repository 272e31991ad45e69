// Initial training sizes, interval scores and time-text parsing of the engine utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "zentra/forecast/engine_sizes.hpp"

using namespace zentra::forecast;

// Checks the size, score and time helpers against fixed numbers, so a changed cap, rounding or
// fallback shows as a wrong constant. The interval test reuses one output flag across its calls,
// and the time test sets the process-wide TZ, then clears it. A null season pointer differs from
// an empty list: for 5000 samples they give 1000 and 2200.
TEST(EngineSizes, BatsInitSamples) {
    struct Case {
        double n;
        std::vector<double> seasons;
        bool given;
        double expected;
    };
    const Case cases[] = {{500, {}, false, 500},       {5000, {}, false, 1000},        {2000, {24}, true, 2000},
                          {3000, {2000}, true, 2200},  {50000, {30000}, true, 6821},   {1e7, {400000}, true, 300000},
                          {5000, {}, true, 2200},      {5000, {7, 24}, true, 1000},    {100000, {24, 8760}, true, 2200}};
    for (const Case &c : cases)
        EXPECT_EQ(bats_init_samples(c.n, c.given ? &c.seasons : nullptr, 2200, 300000), c.expected) << c.n;
}

TEST(EngineSizes, ArimaAttempts) {
    // Attempts 0 to 3 take the whole, three quarters, half and a quarter, with 7.5 and 2.5
    // becoming 8 and 3; 2e6 is first cut to 300000. Attempt 4 returns -1.
    const double len10[] = {10, 8, 5, 3, -1}, len2m[] = {300000, 225000, 150000, 75000, -1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(arima_init_size(i, 10), len10[i]);
        EXPECT_EQ(arima_init_size(i, 2e6), len2m[i]);
    }
}

TEST(EngineSizes, IntervalScore) {
    bool at_max = false;
    // Midpoint 10 and half-width 2 give (14 - 10) / 2 * 1.959964 = 3.919928.
    EXPECT_NEAR(interval_score(8, 12, 14, 1.959963984540054, &at_max), 3.919928, 1e-6);
    EXPECT_FALSE(at_max);
    EXPECT_EQ(interval_score(10, 10, 11, 1.96, &at_max), 0);
    EXPECT_TRUE(at_max);
    EXPECT_EQ(interval_score(10, 10, 10, 1.96, &at_max), 0);
    // The previous call left the flag true, so this also shows that a call clears it.
    EXPECT_FALSE(at_max);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NEAR(interval_score(nan, 5, 2, 1.959963984540054, &at_max), 0.783986, 1e-6);
    EXPECT_EQ(interval_score(nan, nan, 2, 1.96, &at_max), 0);
    EXPECT_FALSE(at_max);
    EXPECT_EQ(interval_score(8, 12, 11, std::numeric_limits<double>::infinity(), &at_max), 0);
    EXPECT_TRUE(at_max);
}

TEST(EngineSizes, LocalTimeTexts) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(parse_local_time("1970-01-01 00:01:00"), 60);
    // -1 is a valid time here, so a failed parse has to be told apart from it.
    EXPECT_EQ(parse_local_time("1969-12-31 23:59:59"), -1);
    EXPECT_FALSE(parse_local_time("1970-01-01"));
    EXPECT_FALSE(parse_local_time("1970-01-01T00:01:00"));
    EXPECT_FALSE(parse_local_time("1970-01-01 00:01:00 extra"));
    unsetenv("TZ");
    tzset();
}
