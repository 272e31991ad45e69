// The partial-correlation test's cross products: the portable body (two-lane vectors) and
// the AVX2 / FMA body (four columns by four rows) give the same statistic within rounding,
// for column counts that leave every padding case and row counts that end blocks early.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "zentra/causal/partial_correlation.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zc = zentra::causal;
namespace simd = zentra::simd;

namespace {

struct PortablePartialCorrelation : ::testing::Test {
    void SetUp() override {
        if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 / FMA here: only the portable bodies exist";
    }
    void TearDown() override { simd::set_portable_override(std::nullopt); }
};

}  // namespace

TEST_F(PortablePartialCorrelation, BothBodiesGiveTheSameTest) {
    // a row-major table of 12 series with an offset, and lagged views of it (stride 12)
    const std::size_t T = 5003, N = 12;
    std::mt19937_64 g(5);
    std::normal_distribution<double> nd;
    std::vector<double> data(T * N);
    for (std::size_t r = 0; r < T; ++r)
        for (std::size_t c = 0; c < N; ++c) data[r * N + c] = 100.0 + nd(g) + (c > 0 ? 0.3 * data[r * N + c - 1] : 0.0);
    for (std::size_t m = 2; m <= 19; ++m) {
        for (std::size_t n : {17u, 257u, 4999u}) {
            std::vector<zc::ColumnRef> cols;
            for (std::size_t c = 0; c < m; ++c)
                cols.push_back({data.data() + (c % 3) * N + c % N, static_cast<std::ptrdiff_t>(N)});
            if (static_cast<double>(n) - static_cast<double>(m) < 1.0) continue;
            simd::set_portable_override(true);
            zc::PartialCorrelation p;
            bool p_threw = false;
            try {
                p = zc::partial_correlation_test(cols, n);
            } catch (const zc::TestError &) {
                p_threw = true;
            }
            simd::set_portable_override(false);
            zc::PartialCorrelation v;
            bool v_threw = false;
            try {
                v = zc::partial_correlation_test(cols, n);
            } catch (const zc::TestError &) {
                v_threw = true;
            }
            ASSERT_EQ(p_threw, v_threw) << "m " << m << " n " << n;
            if (p_threw) continue;
            EXPECT_NEAR(v.r, p.r, 1e-11) << "m " << m << " n " << n;
            EXPECT_NEAR(v.t, p.t, 1e-9 * std::max(1.0, std::fabs(p.t))) << "m " << m << " n " << n;
            EXPECT_NEAR(v.pvalue, p.pvalue, 1e-10) << "m " << m << " n " << n;
            EXPECT_EQ(v.df, p.df);
        }
    }
}
