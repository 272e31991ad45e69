// The linear partial-correlation test of two columns given conditioning columns, and the
// row-shuffle draws of numpy's legacy generator, on raw buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace zentra::causal {

// One column of values: element r is data[r * stride].
struct ColumnRef {
    const double *data = nullptr;
    std::ptrdiff_t stride = 1;
    double at(std::size_t r) const { return data[static_cast<std::ptrdiff_t>(r) * stride]; }
};

// A test that cannot be made on its data (too few rows, a residual without variance,
// values that are not finite); the text names the case.
class TestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PartialCorrelation {
    double r = 0.0;       // correlation of the two residuals
    double t = 0.0;       // Student statistic
    double df = 0.0;      // degrees of freedom, n - 2 - k
    double pvalue = 1.0;  // two-sided tail probability
};

// Columns 0 and 1 are tested given columns 2.. (k of them) over n rows: least squares
// with intercept of each on the conditioning columns (collinear conditioning columns are
// projected out once, by pivoting), r the correlation of the residuals,
// t = r sqrt(df / (1 - r^2)) with df = n - 2 - k, p = 2 P(T_df > |t|); |r| = 1 gives 0.
// Throws TestError when df < 1, when a value is not finite, or when a residual has no
// variance left.
PartialCorrelation partial_correlation_test(std::span<const ColumnRef> columns, std::size_t n);

// Two-sided Student-t tail 2 P(T_df > |t|).
double student_two_sided(double t, double df);

// numpy's bit generator interface (the layout of its "BitGenerator" capsule).
struct BitGenerator {
    void *state;
    std::uint64_t (*next_uint64)(void *st);
    std::uint32_t (*next_uint32)(void *st);
    double (*next_double)(void *st);
    std::uint64_t (*next_raw)(void *st);
};

// A uniform integer in 0 .. max, drawn as numpy's legacy generator draws it (a masked
// rejection loop on 32-bit words when max fits in them, 64-bit words otherwise).
std::uint64_t random_interval(BitGenerator &bg, std::uint64_t max);

// Shuffles positions[0 .. n) exactly as numpy's legacy shuffle of an n-entry array does
// (Fisher-Yates from the end), consuming the same draws.  With positions null only the
// draws are made.
void legacy_shuffle(BitGenerator &bg, std::int64_t *positions, std::size_t n);

// The Mersenne Twister state as numpy's MT19937 bit generator lays it out: 624 words and the
// position of the next one (624: a new block is due).
struct MT19937State {
    std::uint32_t key[624];
    int pos;
};

// The same draws as legacy_shuffle(bg, nullptr, n) on an MT19937 bit generator whose state
// is `state`, made on the state directly (no call per draw).  Rows counts above 2^32 go
// through `bg`.
void legacy_shuffle_draws_mt19937(MT19937State &state, BitGenerator &bg, std::size_t n);

// The next 32-bit word of the state, as the bit generator would give it.
std::uint32_t mt19937_next32(MT19937State &state);

}  // namespace zentra::causal
