/*
 * Compares the kernel-based distances between sets of vectors with a plain double loop over all
 * row pairs. Random sets from fixed seeds go through the pairwise function and the window scorer,
 * and `direct` recomputes each checked value together with the size of its largest term, which
 * scales the tolerance. The scorer is also run on one thread and must reproduce its first output
 * exactly. A last case fixes the tie and NaN behaviour of the nearest-index lookup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zentra/distances/mmd.hpp"
#include "zentra/parallel/pool.hpp"

namespace zd = zentra::distances;

namespace {

std::vector<double> random_rows(std::size_t rows, std::size_t dim, unsigned seed, double scale = 1.0) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd(0.0, scale);
    std::vector<double> v(rows * dim);
    for (double &x : v) x = nd(gen);
    return v;
}

// The three means, written out.
double direct(const zd::VectorSet &a, const zd::VectorSet &b, double g, double *largest) {
    // Every ordered pair counts, including a row with itself when both sets are the same, so `xx`
    // and `yy` contain the diagonal ones.
    auto mean = [&](const zd::VectorSet &x, const zd::VectorSet &y) {
        double s = 0;
        for (std::size_t i = 0; i < x.rows; ++i)
            for (std::size_t j = 0; j < y.rows; ++j) {
                double d = 0;
                for (std::size_t k = 0; k < x.dim; ++k) {
                    const double e = x.data[i * x.dim + k] - y.data[j * y.dim + k];
                    d += e * e;
                }
                s += std::exp(-g * d);
            }
        return s / (double(x.rows) * double(y.rows));
    };
    const double xx = mean(a, a), yy = mean(b, b), xy = mean(a, b);
    *largest = std::max({*largest, xx, yy, 2 * xy});
    // For equal sets the terms cancel and rounding could leave a tiny negative number, so the
    // result is clamped at zero.
    return std::max(0.0, xx + yy - 2 * xy);
}

}  // namespace

TEST(Mmd, RbfMmdMatchesTheThreeMeansAndIsNeverNegative) {
    auto a = random_rows(7, 5, 1), b = random_rows(4, 5, 2), c = random_rows(1, 5, 3);
    // The one-row set covers the smallest size, and `a` appears on both sides to produce a
    // distance of zero.
    std::vector<zd::VectorSet> X{{a.data(), 7, 5}, {c.data(), 1, 5}}, Y{{b.data(), 4, 5}, {a.data(), 7, 5}};
    std::vector<double> gammas{0.1, 0.5};
    std::vector<double> out(2 * 2 * 2);
    zd::rbf_mmd(X, Y, gammas, out.data(), 4);
    for (std::size_t g = 0; g < 2; ++g)
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 2; ++j) {
                double largest = 0;
                const double want = direct(X[i], Y[j], gammas[g], &largest);
                // The result is a difference of larger terms, so its rounding error follows their
                // size and not its own, which may be near zero.
                EXPECT_NEAR(out[(g * 2 + i) * 2 + j], want, 1e-12 * largest);
                EXPECT_GE(out[(g * 2 + i) * 2 + j], 0.0);
            }
    EXPECT_NEAR(out[(0 * 2 + 0) * 2 + 1], 0.0, 1e-14);  // a set against itself
    // Two rows of 10 still fit the 20 values of `b`; only the dimension disagrees with the 5 of X.
    std::vector<zd::VectorSet> bad{{b.data(), 2, 10}};
    EXPECT_THROW(zd::rbf_mmd(X, bad, gammas, out.data(), 1), std::invalid_argument);
}

TEST(Mmd, WindowScorerMatchesDirectFormulaAlongALongPartition) {
    const std::size_t dim = 8, n = 3000;
    auto P = random_rows(n, dim, 7);
    std::vector<std::vector<double>> qd;
    std::vector<zd::VectorSet> queries;
    // The query views point into these vectors, so `qd` has to stay alive as long as `queries` and
    // the scorers are used.
    for (unsigned q = 0; q < 5; ++q) qd.push_back(random_rows(6 + q, dim, 20 + q));
    for (auto &q : qd) queries.push_back({q.data(), q.size() / dim, dim});
    // windows that slide, jump, shrink and grow, crossing the prefix blocks
    std::vector<zd::RowWindow> windows;
    // Both ends of a window are inclusive. Lengths run from 11 to 27 rows, and s + 30 < n keeps
    // the largest end, s + 26, inside the table.
    for (std::size_t s = 0; s + 30 < n; s += 3) windows.push_back({s, s + 10 + (s / 3) % 17});
    windows.push_back({5, 2900});
    windows.push_back({1000, 1002});
    const std::vector<double> gammas{0.1, 0.5};
    zd::WindowScorer scorer(queries, gammas, 4);
    std::vector<double> out(windows.size() * queries.size());
    scorer.score({P.data(), n, dim}, windows, out.data());
    // The direct formula is slow, so the first 40 windows are all checked and later ones only in
    // steps of 37.
    for (std::size_t w = 0; w < windows.size(); w += (w < 40 ? 1 : 37)) {
        const zd::VectorSet win{P.data() + windows[w].first * dim, windows[w].last - windows[w].first + 1, dim};
        for (std::size_t q = 0; q < queries.size(); ++q) {
            double largest = 0, want = 0;
            // The scorer gives one value per window and query, summed over the gammas, whereas
            // `rbf_mmd` keeps a separate block for each gamma.
            for (double g : gammas) want += direct(queries[q], win, g, &largest);
            EXPECT_NEAR(out[w * queries.size() + q], want, 1e-9 * largest) << "window " << w;
        }
    }
    // the same values on one thread
    zentra::parallel::set_num_threads(1);
    zd::WindowScorer one(queries, gammas, 1);
    std::vector<double> out1(out.size());
    one.score({P.data(), n, dim}, windows, out1.data());
    // The thread count is a shared setting, so it is raised again before other tests run.
    zentra::parallel::set_num_threads(zentra::parallel::processor_count());
    EXPECT_EQ(out, out1);
}

TEST(Mmd, NearestIndexFollowsArgmin) {
    std::vector<double> t{10, 20, 20, 30};
    EXPECT_EQ(zd::nearest_index(t.data(), 4, 20), 1u);
    EXPECT_EQ(zd::nearest_index(t.data(), 4, 25), 1u);  // half-way: the lower index
    EXPECT_EQ(zd::nearest_index(t.data(), 4, 100), 3u);
    EXPECT_EQ(zd::nearest_index(t.data(), 4, -5), 0u);
    std::vector<double> nan{1, std::nan(""), 3, std::nan("")};
    // As with argmin, the first NaN wins, even over the exact match at index 2.
    EXPECT_EQ(zd::nearest_index(nan.data(), 4, 3), 1u);
}
