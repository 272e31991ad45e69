/*
 * Numbers the paths through a list of stages, ranks and compares their scores, and tracks a
 * search's time budget and outcome tally. Path numbers are mixed-radix with the last stage varying
 * fastest. Budget works out its figures from one stored clock reading, which restart() moves.
 * Tally scopes form a stack through a thread-local pointer, and outcomes go to the innermost one.
 */
#include "zentra/search/paths.hpp"

#include "zentra/parallel/budget_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace zentra::search {

std::size_t path_count(std::span<const std::size_t> stage_sizes) {
    std::size_t count = 1;
    for (std::size_t s : stage_sizes) {
        if (s == 0) return 0;
        // Checked by division before multiplying, since unsigned overflow would wrap silently. An
        // empty list gives 1, the empty product.
        if (count > std::numeric_limits<std::size_t>::max() / s)
            throw std::overflow_error("the stage list has too many paths to enumerate");
        count *= s;
    }
    return count;
}

std::vector<std::size_t> path_at(std::span<const std::size_t> stage_sizes, std::size_t index) {
    if (index >= path_count(stage_sizes)) throw std::out_of_range("path index out of range");
    std::vector<std::size_t> choice(stage_sizes.size());
    // Sizes {2, 3} and index 4: 4 % 3 = 1, 4 / 3 = 1, then 1 % 2 = 1, giving {1, 1}. A stage of
    // size 0 never gets here, because the count is then 0 and every index is out of range.
    for (std::size_t k = stage_sizes.size(); k-- > 0;) {
        choice[k] = index % stage_sizes[k];
        index /= stage_sizes[k];
    }
    return choice;
}

// NaN is dropped before sorting because it would break the ordering the sort requires, so the
// result can be shorter than the input. Ties keep index order: {0.7, NaN, 0.9, 0.7} gives {2, 0,
// 3}.
std::vector<std::size_t> rank_best_first(std::span<const double> scores) {
    std::vector<std::size_t> order;
    order.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (!std::isnan(scores[i])) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    return order;
}

bool not_clearly_worse(std::span<const double> best, std::span<const double> other) {
    const std::size_t n = best.size();
    if (n < 2 || other.size() != n) return false;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(best[i]) || !std::isfinite(other[i])) return false;
        mean += other[i] - best[i];
    }
    mean /= static_cast<double>(n);
    if (mean <= 0.0) return true;
    // an excess below a thousandth of the best's mean error is no difference (pipelines that
    // predict alike up to rounding differ by less than their spread can show)
    double best_mean = 0.0;
    for (double e : best) best_mean += e;
    best_mean /= static_cast<double>(n);
    if (mean <= 1e-3 * best_mean) return true;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = other[i] - best[i] - mean;
        ss += d * d;
    }
    // Standard error of the paired differences. Differences 0.1, 0.3 and -0.1 have mean 0.1 and ss
    // = 0.08, so se = sqrt(0.08 / 2 / 3), about 0.115, and the excess of 0.1 is within it.
    const double se = std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n));
    return mean <= se;
}

Budget::Budget(double minutes) : limit_(minutes), start_(parallel::budget_clock()) {}

double Budget::elapsed_minutes() const { return (parallel::budget_clock() - start_) / 60.0; }

bool Budget::exhausted() const { return limited() && elapsed_minutes() >= limit_; }

// The test for time left refuses even work expected to take 0 seconds once the budget is spent.
bool Budget::fits(double seconds) const {
    const double left = remaining_seconds();
    return left > 0.0 && left >= seconds;
}

double Budget::remaining_seconds() const {
    if (!limited()) return std::numeric_limits<double>::infinity();
    return limit_ * 60.0 - (parallel::budget_clock() - start_);
}

void Budget::restart() { start_ = parallel::budget_clock(); }

std::string budget_ran_out(std::string_view setting, std::size_t evaluated, std::size_t paths, std::size_t scored) {
    return "the time budget (" + std::string(setting) + ") ran out: the search evaluated " + std::to_string(evaluated) +
           " of its " + std::to_string(paths) + " paths (" + std::to_string(scored) + " scored)";
}

namespace {
thread_local BudgetTallyScope *g_open_tally = nullptr;
}

// Scopes must close in reverse order of opening, on the thread that opened them, because the
// destructor restores the pointer saved here.
BudgetTallyScope::BudgetTallyScope(const void *owner) : owner_(owner), outer_(g_open_tally) { g_open_tally = this; }

BudgetTallyScope::~BudgetTallyScope() { g_open_tally = outer_; }

// Only the innermost scope receives the outcome; closing it does not pass its totals to the outer
// one.
void add_to_budget_tally(const BudgetTally &outcome) {
    if (!g_open_tally) return;
    BudgetTally &t = g_open_tally->tally_;
    t.paths += outcome.paths;
    t.evaluated += outcome.evaluated;
    t.scored += outcome.scored;
    t.ran_out = t.ran_out || outcome.ran_out;
}

// Gives null when the innermost scope has another owner, even if an outer one matches. The pointer
// is valid only while that scope lives.
const BudgetTally *open_budget_tally(const void *owner) {
    return g_open_tally && g_open_tally->owner_ == owner ? &g_open_tally->tally_ : nullptr;
}

}  // namespace zentra::search
