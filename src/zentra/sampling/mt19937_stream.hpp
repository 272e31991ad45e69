// A 32-bit Mersenne Twister whose whole state (the 624 words and the position in them) can be
// taken from a generator elsewhere and handed back: Python's `random` module and numpy's legacy
// global generator both run this engine, so a kernel holding their state can take the draws
// they would give, in the same order, without a call per draw.
//
// double01() is the 53-bit draw both of them make for a float in [0, 1): two words, the first
// shifted right by 5 and the second by 6, combined as (a * 2^26 + b) / 2^53.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace zentra::sampling {

class MT19937Stream {
public:
    static constexpr std::size_t kWords = 624;

    MT19937Stream() = default;
    // `pos` is the index of the next word to hand out (624: the block is used up).
    MT19937Stream(const std::array<std::uint32_t, kWords> &key, std::size_t pos) : key_(key), pos_(pos) {}

    const std::array<std::uint32_t, kWords> &key() const { return key_; }
    std::size_t pos() const { return pos_; }

    std::uint32_t next32() {
        if (pos_ >= kWords) refill();
        std::uint32_t y = key_[pos_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    double double01() {
        const std::uint32_t a = next32() >> 5, b = next32() >> 6;
        return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
    }

    // The first `bits` (1 to 32) bits of the next word, as Python's getrandbits for up to 32 bits.
    std::uint32_t bits(unsigned bits) { return next32() >> (32u - bits); }

    // Python's randbelow for n >= 1 below 2^32: `bits` = bit length of n, draws until one is below n.
    std::uint32_t below(std::uint64_t n) {
        unsigned k = 0;
        while (k < 64 && (n >> k) != 0) ++k;
        std::uint32_t r = bits(k);
        while (r >= n) r = bits(k);
        return r;
    }

private:
    void refill() {
        constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
        constexpr std::size_t kShift = 397;
        std::size_t i = 0;
        for (; i < kWords - kShift; ++i) {
            const std::uint32_t y = (key_[i] & kUpper) | (key_[i + 1] & kLower);
            key_[i] = key_[i + kShift] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
        }
        for (; i < kWords - 1; ++i) {
            const std::uint32_t y = (key_[i] & kUpper) | (key_[i + 1] & kLower);
            key_[i] = key_[i + kShift - kWords] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
        }
        const std::uint32_t y = (key_[kWords - 1] & kUpper) | (key_[0] & kLower);
        key_[kWords - 1] = key_[kShift - 1] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
        pos_ = 0;
    }

    std::array<std::uint32_t, kWords> key_{};
    std::size_t pos_ = kWords;
};

// k distinct numbers of 0 .. n - 1 in the order drawn, as Python's Random.sample(range(n), k)
// draws them from the same stream (n below 2^32, 0 <= k <= n): a shrinking pool when n is at
// most the size its set would take, else draws of randbelow(n) that skip repeats.
inline std::vector<std::uint64_t> sample_range_like_python(MT19937Stream &s, std::uint64_t n, std::uint64_t k) {
    std::vector<std::uint64_t> out(k);
    std::uint64_t setsize = 21;
    if (k > 5) {
        const auto power = static_cast<std::uint64_t>(std::ceil(std::log(static_cast<double>(k * 3)) / std::log(4.0)));
        setsize += std::uint64_t{1} << (2 * power);
    }
    if (n <= setsize) {
        std::vector<std::uint64_t> pool(n);
        for (std::uint64_t i = 0; i < n; ++i) pool[i] = i;
        for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint64_t j = s.below(n - i);
            out[i] = pool[j];
            pool[j] = pool[n - i - 1];
        }
        return out;
    }
    std::unordered_set<std::uint64_t> selected;
    selected.reserve(2 * k);
    for (std::uint64_t i = 0; i < k; ++i) {
        std::uint64_t j = s.below(n);
        while (selected.count(j)) j = s.below(n);
        selected.insert(j);
        out[i] = j;
    }
    return out;
}

}  // namespace zentra::sampling
