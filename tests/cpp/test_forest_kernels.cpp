// The forests' building blocks: the Mersenne Twister stream that stands in for the process
// generators, the row samples of the isolation forest, and its routing (one-column steps at
// extension level 0, the whole dot product above; the portable and the AVX2 bodies alike)
// against a plain walk of the trees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "zentra/anomaly/extended_isolation.hpp"
#include "zentra/sampling/mt19937_stream.hpp"
#include "zentra/simd/dispatch.hpp"

namespace za = zentra::anomaly;
namespace zs = zentra::sampling;

namespace {

std::vector<double> gaussian_rows(std::int64_t n, std::int64_t d, unsigned seed, double sd = 1.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> g(0.0, sd);
    std::vector<double> x(static_cast<std::size_t>(n * d));
    for (double &v : x) v = g(gen);
    return x;
}

// The state the reference generator starts from for a 32-bit seed (init_genrand).
zs::MT19937Stream seeded_stream(std::uint32_t seed) {
    std::array<std::uint32_t, zs::MT19937Stream::kWords> key{};
    key[0] = seed;
    for (std::uint32_t i = 1; i < key.size(); ++i) key[i] = 1812433253u * (key[i - 1] ^ (key[i - 1] >> 30)) + i;
    return zs::MT19937Stream(key, zs::MT19937Stream::kWords);
}

// The dot product of a split as the forest defines it: four running sums over the columns in
// blocks of four, added pairwise, then the last columns one by one.
double split_dot(const double *nv, const double *x, std::int64_t d) {
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t j = 0;
    for (; j + 4 <= d; j += 4)
        for (int i = 0; i < 4; ++i) a[i] += nv[j + i] * x[j + i];
    double s = (a[0] + a[1]) + (a[2] + a[3]);
    for (; j < d; ++j) s += nv[j] * x[j];
    return s;
}

// The path length of row x through tree t, walked node by node with the whole dot product.
double walked_path(const za::IsolationForest &f, std::int64_t t, const double *x) {
    const std::int64_t d = f.n_features;
    std::int64_t node = f.tree_start[static_cast<std::size_t>(t)], depth = 0;
    while (f.left[static_cast<std::size_t>(node)] >= 0) {
        const double s = split_dot(f.normal.data() + node * d, x, d);
        node = s <= f.offset[static_cast<std::size_t>(node)] ? f.left[static_cast<std::size_t>(node)]
                                                              : f.right[static_cast<std::size_t>(node)];
        ++depth;
    }
    return static_cast<double>(depth) + za::average_path_length(f.size[static_cast<std::size_t>(node)]);
}

std::vector<double> walked_scores(const za::IsolationForest &f, const std::vector<double> &x, std::int64_t n) {
    const auto trees = static_cast<std::int64_t>(f.tree_start.size());
    const double norm = za::average_path_length(f.sample_size);
    std::vector<double> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        double total = 0.0;
        for (std::int64_t t = 0; t < trees; ++t) total += walked_path(f, t, x.data() + i * f.n_features);
        out[static_cast<std::size_t>(i)] = std::exp2(-(total / static_cast<double>(trees)) / norm);
    }
    return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Bodies : ::testing::Test {
    void TearDown() override { zentra::simd::set_portable_override(std::nullopt); }
};

}  // namespace

TEST(MT19937Stream, GivesTheReferenceEngineWordsAcrossRefills) {
    for (std::uint32_t seed : {5489u, 1u, 42u, 4294967295u}) {
        zs::MT19937Stream s = seeded_stream(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(s.next32(), reference()) << "seed " << seed << " word " << i;
    }
}

TEST(MT19937Stream, DoublesAndBoundedIntegersFollowTheWords) {
    zs::MT19937Stream s = seeded_stream(7), words = seeded_stream(7);
    for (int i = 0; i < 500; ++i) {
        const std::uint32_t a = words.next32() >> 5, b = words.next32() >> 6;
        const double expected = (a * 67108864.0 + b) / 9007199254740992.0;
        const double got = s.double01();
        ASSERT_EQ(got, expected);
        ASSERT_TRUE(got >= 0.0 && got < 1.0);
    }
    // below(n): the top bit-length(n) bits of a word, redrawn while not below n
    for (std::uint64_t n : {1ull, 2ull, 3ull, 5ull, 50000ull, 4294967295ull}) {
        zs::MT19937Stream t = seeded_stream(11), ref = seeded_stream(11);
        unsigned k = 0;
        while ((n >> k) != 0) ++k;
        for (int i = 0; i < 200; ++i) {
            std::uint32_t r;
            do r = ref.next32() >> (32 - k);
            while (r >= n);
            ASSERT_EQ(t.below(n), r) << n;
        }
    }
}

TEST(MT19937Stream, SamplesAreDistinctWithBothRoutes) {
    // (n, k): a pool for n up to the size a set of k would take, else repeated draws
    for (auto [n, k] : {std::pair<std::uint64_t, std::uint64_t>{20, 5}, {30, 5}, {400, 256}, {1500, 100}, {7, 7},
                        {100000, 256}, {10, 0}}) {
        zs::MT19937Stream s = seeded_stream(3);
        const auto picks = zs::sample_range_like_python(s, n, k);
        ASSERT_EQ(picks.size(), k);
        std::set<std::uint64_t> seen(picks.begin(), picks.end());
        EXPECT_EQ(seen.size(), k) << n << " " << k;
        for (std::uint64_t v : picks) EXPECT_LT(v, n);
    }
}

TEST(IsolationSamples, TheMapRouteGivesTheWholeShuffle) {
    for (auto [n, psi] : {std::pair<std::int64_t, std::int64_t>{10, 10}, {1000, 256}, {1025, 256}, {100000, 256},
                          {5000, 1}}) {
        std::mt19937_64 a(99), b(99);
        const std::vector<std::int64_t> got = za::sample_rows(a, n, psi);
        std::vector<std::int64_t> all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        for (std::int64_t k = 0; k < psi; ++k) {
            std::uniform_int_distribution<std::int64_t> pick(k, n - 1);
            std::swap(all[static_cast<std::size_t>(k)], all[static_cast<std::size_t>(pick(b))]);
        }
        all.resize(static_cast<std::size_t>(psi));
        EXPECT_EQ(got, all) << n << " " << psi;
        EXPECT_EQ(a(), b());  // as many draws
    }
}

TEST_F(Bodies, IsolationRoutingEqualsThePlainWalk) {
    // extension level 0 takes one-column steps; 1 and d - 1 take the whole dot product
    for (std::int64_t d : {1, 3, 20})
        for (std::int64_t level : {std::int64_t{0}, std::int64_t{1}, d - 1}) {
            const std::int64_t n_train = 700, n = 333;
            const auto train = gaussian_rows(n_train, d, 5 + static_cast<unsigned>(d));
            const auto f = za::grow_forest(train.data(), n_train, d, 25, 128, level, 31, 1);
            const auto x = gaussian_rows(n, d, 77, 2.0);
            const std::vector<double> expected = walked_scores(f, x, n);
            for (bool portable : {true, false}) {
                if (!portable && !zentra::simd::cpu_has_avx2_fma()) continue;
                zentra::simd::set_portable_override(portable);
                for (unsigned threads : {1u, 3u}) {
                    std::vector<double> got(static_cast<std::size_t>(n));
                    za::score_rows(f, x.data(), n, got.data(), threads);
                    for (std::int64_t i = 0; i < n; ++i)
                        ASSERT_TRUE(same_bits(got[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)]))
                            << "d " << d << " level " << level << " portable " << portable << " row " << i;
                }
            }
        }
}

TEST(IsolationRouting, TrainingRowsAreCountedWhereTheyAreRouted) {
    // every tree's leaves count the sampled rows that reach them: routing the training table
    // through a tree sends each sampled row to a leaf whose size counts it
    const std::int64_t n = 256, d = 7;
    const auto x = gaussian_rows(n, d, 12);
    const auto f = za::grow_forest(x.data(), n, d, 10, n, d - 1, 3, 1);  // every row in every tree
    for (std::size_t t = 0; t < f.tree_start.size(); ++t) {
        std::vector<std::int64_t> reached(f.offset.size(), 0);
        for (std::int64_t i = 0; i < n; ++i) {
            std::int64_t node = f.tree_start[t];
            while (f.left[static_cast<std::size_t>(node)] >= 0)
                node = split_dot(f.normal.data() + node * d, x.data() + i * d, d) <= f.offset[static_cast<std::size_t>(node)]
                           ? f.left[static_cast<std::size_t>(node)]
                           : f.right[static_cast<std::size_t>(node)];
            ++reached[static_cast<std::size_t>(node)];
        }
        const auto first = static_cast<std::size_t>(f.tree_start[t]);
        const std::size_t last = t + 1 < f.tree_start.size() ? static_cast<std::size_t>(f.tree_start[t + 1]) : reached.size();
        for (std::size_t k = first; k < last; ++k)
            if (f.left[k] < 0) {
                EXPECT_EQ(reached[k], f.size[k]) << "tree " << t << " leaf " << k;
            }
    }
}

TEST(IsolationRouting, ShallowTreesAndConstantTables) {
    // a tree of one leaf (all rows equal) and trees of a single split
    const std::vector<double> same(40, 3.0);
    const auto flat = za::grow_forest(same.data(), 20, 2, 4, 16, 1, 1, 1);
    std::vector<double> out(20);
    za::score_rows(flat, same.data(), 20, out.data(), 1);
    const std::vector<double> expected = walked_scores(flat, same, 20);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]);
    const auto two = gaussian_rows(2, 3, 4);
    const auto tiny = za::grow_forest(two.data(), 2, 3, 6, 2, 0, 8, 1);
    std::vector<double> s(2);
    za::score_rows(tiny, two.data(), 2, s.data(), 1);
    const std::vector<double> e = walked_scores(tiny, two, 2);
    EXPECT_EQ(s, e);
}
