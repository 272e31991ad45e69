/*
 * Takes the searchable paths through evaluation, choice and refit, in one of two loops picked by
 * the job count. Fold scores and seconds go into two grids, choose() reduces them to one setting
 * per path, and keep() copies that choice into the shared result once the refit hook has reported
 * success. The sequential loop finishes one path before the next, so times measured earlier steer
 * later budget checks. The pooled loop does each step for all live paths together and matches
 * answers to tasks by position. A refit hook, or a pooled evaluation hook, that returns the wrong
 * number of answers ends the search with std::logic_error.
 */
#include "zentra/search/fold_search.hpp"

#include "zentra/parallel/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace zentra::search {

namespace {

using Grid = std::vector<std::vector<double>>;  // per setting, the values of its folds

// The setting stays -1 until one qualifies; callers test it before casting to an unsigned index,
// where -1 would become a huge number.
struct Choice {
    double mean = std::numeric_limits<double>::quiet_NaN();
    double sd = std::numeric_limits<double>::quiet_NaN();
    std::ptrdiff_t setting = -1;
};

// The best setting of path `path`: the first with the largest mean among the settings
// scored on every fold within the evaluation budget.
Choice choose(const Grid &scores, const Grid &secs, std::size_t path, double eval_minutes, const FoldSearchHooks &hooks) {
    Choice c;
    for (std::size_t s = 0; s < scores.size(); ++s) {
        double sum = 0.0, took = 0.0;
        // A row is empty when its setting was never reached or was cut short; rejecting it also
        // keeps the divisions by n below away from zero.
        bool ok = !scores[s].empty();
        // secs[s] needs at least as many entries as scores[s]. It may hold more, because the
        // sequential loop clears only the scores of a setting it abandons.
        for (std::size_t f = 0; f < scores[s].size(); ++f) {
            if (std::isnan(scores[s][f])) ok = false;
            sum += scores[s][f];
            took += secs[s][f];
        }
        // Only a strictly larger sum overruns: with 0.5 minutes, folds of 12 s and 18 s make 30 s
        // and still qualify. The check comes after the folds have run, so it discards a result
        // rather than stopping work.
        if (ok && eval_minutes >= 0 && took > eval_minutes * 60.0) {
            hooks.info("path " + std::to_string(path) + " setting " + std::to_string(s) +
                       " overran max_eval_time_minute");
            ok = false;
        }
        if (!ok) continue;
        const double n = static_cast<double>(scores[s].size());
        double mean = sum / n;
        double var = 0.0;
        for (double v : scores[s]) var += (v - mean) * (v - mean);
        // Dividing by n gives 0 for a single fold. Scores 0.8 and 0.9 have mean 0.85 and squared
        // deviations summing to 0.005, so sd = sqrt(0.0025) = 0.05.
        double sd = std::sqrt(var / n);
        // The test for a negative setting lets the first qualifier in, since comparing with the
        // initial NaN mean is false.
        if (c.setting < 0 || mean > c.mean) {
            c.mean = mean;
            c.sd = sd;
            c.setting = static_cast<std::ptrdiff_t>(s);
        }
    }
    return c;
}

// Called only after a successful refit, so a path whose refit failed or was skipped still shows
// NaN and -1.
void keep(FoldSearchPathResult &out, const Choice &c) {
    out.score = c.mean;
    out.std = c.sd;
    out.setting = c.setting;
}

std::string no_score(std::size_t path, const std::string &why) {
    return "path " + std::to_string(path) + " gives no score: " + why;
}

// Calling an empty std::function would throw, so the unset hook is caught here first.
bool fits(const FoldSearchHooks &hooks, double expected_seconds) {
    return !hooks.fits || hooks.fits(expected_seconds);
}

// The longest fold of setting `s`: what its refit on all rows is expected to take at least.
double longest_fold(const Grid &secs, std::size_t s) {
    double most = 0.0;
    for (double v : secs[s]) most = std::max(most, v);
    return most;
}

// A spent budget does not end the loop over paths: each later path asks the hooks again and is
// still reported.
void sequential(const std::vector<FoldSearchPath> &paths, const FoldSearchSettings &settings,
                const FoldSearchHooks &hooks, FoldSearchResult &result) {
    double all_seconds = 0.0;  // every evaluation of the search so far
    std::size_t all_count = 0;
    bool refitted_any = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        zentra::parallel::check_interrupt();
        const FoldSearchPath &p = paths[i];
        if (!p.failure.empty()) {
            ++result.evaluated;
            hooks.info(no_score(i, p.failure));
            hooks.report(i + 1);
            continue;
        }
        Grid scores(p.settings), secs(p.settings);
        double own_seconds = 0.0;  // this path's evaluations so far
        std::size_t own_count = 0;
        bool reached = true, began = false;
        for (std::size_t s = 0; s < p.settings && reached; ++s) {
            for (std::size_t f = 0; f < p.folds; ++f) {
                zentra::parallel::check_interrupt();
                // If this path's two runs took 3 s and 5 s, the next is expected to take 4 s.
                // Testing the counts first avoids a division by zero.
                const double expected = own_count ? own_seconds / static_cast<double>(own_count)
                                        : all_count ? all_seconds / static_cast<double>(all_count)
                                                    : 0.0;
                if (!fits(hooks, expected)) {
                    hooks.info("path " + std::to_string(i) + " stops before setting " + std::to_string(s) +
                               " fold " + std::to_string(f) + ": it would end past the total time budget");
                    result.out_of_time = true;
                    // Ends both loops, the break leaving the folds and the loop condition the
                    // settings, and marks the partial row for clearing below.
                    reached = false;
                    break;
                }
                FoldScore r = hooks.evaluate(i, s, f);
                if (!r.error.empty())
                    hooks.debug("path " + std::to_string(i) + " setting " + std::to_string(s) + ": " + r.error);
                scores[s].push_back(r.score);
                secs[s].push_back(r.seconds);
                // An evaluation that was not run adds neither time nor count, so it cannot distort
                // the means; its entry is still pushed, to keep one per fold.
                if (r.run) {
                    began = true;
                    own_seconds += r.seconds;
                    all_seconds += r.seconds;
                    ++own_count;
                    ++all_count;
                } else {
                    result.out_of_time = true;
                }
                if (hooks.out_of_time()) {
                    result.out_of_time = true;
                    reached = false;
                    break;
                }
            }
            // Without the clearing, choose() would average an abandoned setting over the folds it
            // did finish, say 3 of 5, and compare it with complete ones.
            if (reached) ++result.combinations;
            else scores[s].clear();
        }
        if (began) ++result.evaluated;
        // Settings completed before the budget ran out still compete, so a path cut short can have
        // a choice.
        Choice c = choose(scores, secs, i, settings.eval_minutes, hooks);
        if (c.setting >= 0) {
            zentra::parallel::check_interrupt();
            // The flag is set once the hook has answered, even when that refit failed, so the
            // exemption from the budget check is used up by the first attempt.
            if (refitted_any && !fits(hooks, longest_fold(secs, static_cast<std::size_t>(c.setting)))) {
                hooks.info("path " + std::to_string(i) + " is not refitted: the refit would end past the total "
                           "time budget");
                result.out_of_time = true;
            } else {
                auto failed = hooks.refit({FoldChoice{i, static_cast<std::size_t>(c.setting)}});
                if (failed.size() != 1) throw std::logic_error("the refit hook must answer every choice");
                refitted_any = true;
                if (!failed[0]) keep(result.paths[i], c);
                else hooks.info("path " + std::to_string(i) + " could not be refitted: " + *failed[0]);
            }
        }
        hooks.report(i + 1);
    }
}

// Nothing is written to result.paths before the single refit call returns, so an exception in an
// earlier phase leaves every path without a score.
void pooled(const std::vector<FoldSearchPath> &paths, const FoldSearchSettings &settings, const FoldSearchHooks &hooks,
            FoldSearchResult &result) {
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!paths[i].failure.empty()) {
            ++result.evaluated;
            continue;
        }
        if (auto why = hooks.unsendable(i)) {
            ++result.evaluated;
            hooks.info(no_score(i, *why));
            continue;
        }
        live.push_back(i);
    }
    std::size_t evaluations = 0;
    for (std::size_t i : live) evaluations += paths[i].settings * paths[i].folds;
    const std::size_t batch = fold_batch_size(evaluations, settings.n_jobs);
    std::vector<FoldBatch> batches;
    // The hook returns one flat list, so scored[k] belongs to slots[k] only because slots and
    // tasks are pushed in the same order. Reordering one without the other would credit scores to
    // the wrong setting.
    std::vector<FoldChoice> slots;  // (path, setting) of every task, in order
    for (std::size_t i : live) {
        FoldBatch items{i, {}};
        // A fresh batch is assigned after the move because a moved-from vector has unspecified
        // contents. The early return avoids an empty batch when the path's task count is a
        // multiple of the batch size.
        auto flush = [&]() {
            if (items.tasks.empty()) return;
            batches.push_back(std::move(items));
            items = FoldBatch{i, {}};
        };
        for (std::size_t s = 0; s < paths[i].settings; ++s)
            for (std::size_t f = 0; f < paths[i].folds; ++f) {
                items.tasks.push_back({s, f});
                slots.push_back({i, s});
                if (items.tasks.size() >= batch) flush();
            }
        // Closes the last, possibly short batch before the next path starts: 6 tasks at a batch
        // size of 4 give batches of 4 and 2.
        flush();
    }
    std::vector<FoldScore> scored = hooks.evaluate_batches(batches);
    if (scored.size() != slots.size()) throw std::logic_error("the evaluation hook must answer every task");
    std::vector<Grid> scores(paths.size()), secs(paths.size());
    std::vector<std::vector<char>> ran(paths.size());  // every fold of the setting was run
    std::vector<char> began(paths.size(), 0);          // an evaluation of the path was run
    for (std::size_t i : live) {
        scores[i].resize(paths[i].settings);
        secs[i].resize(paths[i].settings);
        ran[i].assign(paths[i].settings, 1);
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
        // Folds were queued in ascending order, so appending in slot order puts fold f at index f
        // of its row.
        scores[slots[k].path][slots[k].setting].push_back(scored[k].score);
        secs[slots[k].path][slots[k].setting].push_back(scored[k].seconds);
        if (!scored[k].run) {
            ran[slots[k].path][slots[k].setting] = 0;
            result.out_of_time = true;
        } else {
            began[slots[k].path] = 1;
        }
    }
    // These three lists share one index k; a path without a qualifying setting is left out of all
    // of them.
    std::vector<FoldChoice> choices;
    std::vector<Choice> chosen;
    std::vector<double> expected;
    for (std::size_t i : live) {
        result.evaluated += began[i] ? 1 : 0;
        // as one job counts: a setting counts once all its folds ran, whether they scored
        for (char r : ran[i]) result.combinations += r ? 1 : 0;
        Choice c = choose(scores[i], secs[i], i, settings.eval_minutes, hooks);
        if (c.setting < 0) continue;
        choices.push_back({i, static_cast<std::size_t>(c.setting)});
        chosen.push_back(c);
        expected.push_back(longest_fold(secs[i], static_cast<std::size_t>(c.setting)));
    }
    zentra::parallel::check_interrupt();
    if (hooks.fits && !choices.empty()) {
        // the refits run side by side: each starts only when it is expected to end in time,
        // the best-scored one always
        std::size_t best = 0;
        for (std::size_t k = 1; k < chosen.size(); ++k)
            if (chosen[k].mean > chosen[best].mean) best = k;
        std::vector<FoldChoice> kept_choices;
        std::vector<Choice> kept_chosen;
        // Each refit is asked about alone, without adding up the times: refits expected to take 40
        // s and 50 s both pass when 60 s remain.
        for (std::size_t k = 0; k < choices.size(); ++k) {
            if (k != best && !hooks.fits(expected[k])) {
                hooks.info("path " + std::to_string(choices[k].path) +
                           " is not refitted: the refit would end past the total time budget");
                result.out_of_time = true;
                continue;
            }
            kept_choices.push_back(choices[k]);
            kept_chosen.push_back(chosen[k]);
        }
        // Both lists were filtered in step, so index k still pairs a choice with its figures;
        // expected keeps the old positions and must not be read from here on.
        choices = std::move(kept_choices);
        chosen = std::move(kept_chosen);
    }
    auto failed = hooks.refit(choices);
    if (failed.size() != choices.size()) throw std::logic_error("the refit hook must answer every choice");
    for (std::size_t k = 0; k < choices.size(); ++k)
        if (!failed[k]) keep(result.paths[choices[k].path], chosen[k]);
    hooks.report(paths.size());
}

}  // namespace

// Aims at four batches per job and rounds the size up: 100 evaluations on 4 jobs have a target of
// 16, and (100 + 15) / 16 = 7 per batch. Job counts of zero or below use a target of 1, and the
// result is at least 1 even without evaluations.
std::size_t fold_batch_size(std::size_t evaluations, std::int64_t n_jobs) {
    const std::size_t target = std::max<std::size_t>(1, 4 * static_cast<std::size_t>(std::max<std::int64_t>(0, n_jobs)));
    return std::max<std::size_t>(1, (evaluations + target - 1) / target);
}

void run_fold_search(const std::vector<FoldSearchPath> &paths, const FoldSearchSettings &settings,
                     const FoldSearchHooks &hooks, FoldSearchResult &result) {
    // Everything is reset before a hook runs, so a reused result carries nothing over and report
    // can already index every path.
    result.paths.assign(paths.size(), FoldSearchPathResult{});
    result.combinations = 0;
    result.evaluated = 0;
    result.out_of_time = false;
    // Zero and negative job counts take the pooled loop too, and so need its hooks set.
    if (settings.n_jobs == 1) sequential(paths, settings, hooks, result);
    else pooled(paths, settings, hooks, result);
}

}  // namespace zentra::search
