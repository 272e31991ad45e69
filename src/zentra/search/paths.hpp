// The bookkeeping of a search over the paths of a stage list: a path takes one
// candidate from every stage, so the paths are the mixed-radix numbers whose digits
// are candidate positions (the last stage varies fastest); ranking of path scores;
// and the time budgets of a search.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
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

// The words of a search whose total budget, the setting named `setting`, ran out before it
// had evaluated or scored every path: "the time budget (<setting>) ran out: the search
// evaluated <evaluated> of its <paths> paths (<scored> scored)".  Every search that tells of
// a total budget running out uses them.
std::string budget_ran_out(std::string_view setting, std::size_t evaluated, std::size_t paths, std::size_t scored);

// What the total budgets of the searches run on one thread left out.  A search back-end whose
// results have a fixed form adds its outcome to the tally open on its thread; the search that
// called it (the search pipeline) reads the tally once the back-end has returned.
struct BudgetTally {
    std::size_t paths = 0;      // paths handed to the searches
    std::size_t evaluated = 0;  // paths whose evaluation began, or that were found unfit to search
    std::size_t scored = 0;     // paths that got a score
    bool ran_out = false;       // the total budget left an evaluation or a refit unrun
};

// Adds one search's outcome to the innermost tally open on this thread (none open: dropped).
void add_to_budget_tally(const BudgetTally &outcome);

// A tally open on this thread, for the searches of `owner` (the object whose search it
// counts), from construction to destruction.  Tallies nest: one opened by a search run inside
// a fit of an outer search counts that search alone, and the outer one resumes after it.
class BudgetTallyScope {
public:
    explicit BudgetTallyScope(const void *owner);
    ~BudgetTallyScope();
    BudgetTallyScope(const BudgetTallyScope &) = delete;
    BudgetTallyScope &operator=(const BudgetTallyScope &) = delete;
    const BudgetTally &tally() const { return tally_; }

private:
    friend void add_to_budget_tally(const BudgetTally &outcome);
    friend const BudgetTally *open_budget_tally(const void *owner);
    const void *owner_;
    BudgetTally tally_;
    BudgetTallyScope *outer_;
};

// The innermost tally open on this thread when it is `owner`'s, else nullptr.
const BudgetTally *open_budget_tally(const void *owner);

}  // namespace zentra::search
