// The shuffle draws made on the Mersenne Twister state directly: the words are the
// standard generator's, and the draws the same as those made through the bit-generator
// interface, word for word, for row counts around powers of two and across refills.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "zentra/causal/partial_correlation.hpp"

namespace zc = zentra::causal;

namespace {

// The reference initialisation of the generator from one seed (the state of a fresh
// std::mt19937 with that seed, before its first word).
zc::MT19937State seeded(std::uint32_t seed) {
    zc::MT19937State st;
    st.key[0] = seed;
    for (std::uint32_t i = 1; i < 624; ++i) st.key[i] = 1812433253U * (st.key[i - 1] ^ (st.key[i - 1] >> 30)) + i;
    st.pos = 624;
    return st;
}

std::uint32_t next32(void *st) { return zc::mt19937_next32(*static_cast<zc::MT19937State *>(st)); }
std::uint64_t next64(void *st) {
    const std::uint64_t hi = next32(st);
    return hi << 32 | next32(st);
}

zc::BitGenerator interface_on(zc::MT19937State &st) { return {&st, next64, next32, nullptr, nullptr}; }

}  // namespace

TEST(MT19937Draws, WordsAreTheStandardGenerators) {
    zc::MT19937State st = seeded(5489U);
    std::mt19937 ref(5489U);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(zc::mt19937_next32(st), ref()) << i;
}

TEST(MT19937Draws, DirectDrawsEqualTheInterfaceDraws) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u, 1000u, 4096u, 4097u, 70001u}) {
        zc::MT19937State a = seeded(7U), b = seeded(7U);
        zc::BitGenerator bg_a = interface_on(a), bg_b = interface_on(b);
        zc::legacy_shuffle(bg_a, nullptr, n);
        zc::legacy_shuffle_draws_mt19937(b, bg_b, n);
        EXPECT_EQ(a.pos, b.pos) << n;
        EXPECT_EQ(std::memcmp(a.key, b.key, sizeof a.key), 0) << n;
    }
}
