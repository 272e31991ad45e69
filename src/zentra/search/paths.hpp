// The bookkeeping of a search over the paths of a stage list: a path takes one
// candidate from every stage, so the paths are the mixed-radix numbers whose digits
// are candidate positions (the last stage varies fastest); ranking of path scores;
// and the time budgets of a search.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zentra::search {

// Number of paths through stages of the given sizes (1 for no stages, 0 when a stage
// is empty).  Throws std::overflow_error when the count does not fit in size_t.
std::size_t path_count(std::span<const std::size_t> stage_sizes);

// The candidate positions of path `index` (0 <= index < path_count), first stage
// first, in lexicographic order of the positions.
std::vector<std::size_t> path_at(std::span<const std::size_t> stage_sizes, std::size_t index);

// Positions of the scores that are numbers, best (largest) first; equal scores keep
// their order, NaN scores are left out.
std::vector<std::size_t> rank_best_first(std::span<const double> scores);

// Whether a pipeline's held-out errors are not clearly worse than the best pipeline's on the
// same test rows: `best` and `other` hold one squared error per test row (summed over the
// outputs), row by row.  The row differences other - best have a mean and a standard error
// (their standard deviation over the square root of the row count); the pipeline is not
// clearly worse when that mean exceeds zero by at most one standard error, or by at most a
// thousandth of the best's mean error (alike up to rounding).  The rule reads
// only ratios of the errors to their own spread, so it holds whatever the series' scale.
// False when the rows differ in number, number fewer than two, or hold a non-finite error.
bool not_clearly_worse(std::span<const double> best, std::span<const double> other);

// A time budget in minutes, on the budget clock (zentra/parallel/budget_clock.hpp); a negative
// budget never runs out.
class Budget {
public:
    explicit Budget(double minutes);
    // Minutes since construction (or the last restart).
    double elapsed_minutes() const;
    bool exhausted() const;
    // Whether work expected to take `seconds` from now ends within the budget (always true
    // for an unlimited one).
    bool fits(double seconds) const;
    // Seconds left (negative once exhausted); +infinity for an unlimited budget.
    double remaining_seconds() const;
    void restart();
    bool limited() const { return limit_ >= 0.0; }

private:
    double limit_;
    double start_;  // the budget clock's reading at the start, seconds
};

}  // namespace zentra::search
