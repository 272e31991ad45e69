#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zentra/search/fold_search.hpp"

namespace zs = zentra::search;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fake hooks: scores come from a table keyed by (path, setting, fold) (missing: a failed
// fit), every call is written down in order.
struct Fake {
    std::map<std::tuple<std::size_t, std::size_t, std::size_t>, double> score;
    double seconds = 1.0;
    std::size_t evaluations_before_timeout = std::numeric_limits<std::size_t>::max();
    std::set<std::size_t> unsendable, refit_fails;
    std::set<std::tuple<std::size_t, std::size_t, std::size_t>> not_run;  // skipped: the budget ran out
    std::vector<std::string> calls, info, debug;
    std::vector<std::vector<zs::FoldBatch>> batch_calls;
    std::vector<std::size_t> reports;
    std::size_t evaluations = 0;
    // a total budget in seconds of evaluations (unset: no `fits` hook), the seconds of a path's
    // evaluations where they differ from `seconds`, and the seconds used so far
    std::optional<double> budget;
    std::map<std::size_t, double> path_seconds;
    double used = 0.0;
    std::vector<double> asked;  // the expected seconds `fits` was asked about

    zs::FoldScore one(std::size_t p, std::size_t s, std::size_t f) {
        ++evaluations;
        if (not_run.count({p, s, f})) return {kNaN, 0.0, "budget ran out", false};
        const double took = path_seconds.count(p) ? path_seconds[p] : seconds;
        used += took;
        auto it = score.find({p, s, f});
        if (it == score.end()) return {kNaN, took, "ValueError: bad fit"};
        return {it->second, took, ""};
    }

    zs::FoldSearchHooks hooks() {
        zs::FoldSearchHooks h;
        h.evaluate = [this](std::size_t p, std::size_t s, std::size_t f) {
            calls.push_back("eval " + std::to_string(p) + "/" + std::to_string(s) + "/" + std::to_string(f));
            return one(p, s, f);
        };
        h.out_of_time = [this]() { return evaluations >= evaluations_before_timeout; };
        if (budget)
            h.fits = [this](double expected) {
                asked.push_back(expected);
                return used < *budget && used + expected <= *budget;
            };
        h.unsendable = [this](std::size_t p) -> std::optional<std::string> {
            if (unsendable.count(p)) return std::string("cannot pickle");
            return std::nullopt;
        };
        h.evaluate_batches = [this](const std::vector<zs::FoldBatch> &batches) {
            batch_calls.push_back(batches);
            std::vector<zs::FoldScore> out;
            for (const auto &b : batches)
                for (const auto &t : b.tasks) out.push_back(one(b.path, t.setting, t.fold));
            return out;
        };
        h.refit = [this](const std::vector<zs::FoldChoice> &choices) {
            std::vector<std::optional<std::string>> out;
            for (const auto &c : choices) {
                calls.push_back("refit " + std::to_string(c.path) + "/" + std::to_string(c.setting));
                if (refit_fails.count(c.path)) out.emplace_back("RuntimeError: no refit");
                else out.emplace_back(std::nullopt);
            }
            return out;
        };
        h.info = [this](const std::string &s) { info.push_back(s); };
        h.debug = [this](const std::string &s) { debug.push_back(s); };
        h.report = [this](std::size_t done) {
            reports.push_back(done);
            calls.push_back("report " + std::to_string(done));
        };
        return h;
    }
};

// Two paths of two settings and two folds; path 0 prefers setting 1, path 1 setting 0.
Fake two_by_two() {
    Fake f;
    for (std::size_t fold = 0; fold < 2; ++fold) {
        f.score[{0, 0, fold}] = 0.1 + 0.1 * static_cast<double>(fold);
        f.score[{0, 1, fold}] = 0.5 + 0.2 * static_cast<double>(fold);
        f.score[{1, 0, fold}] = -1.0;
        f.score[{1, 1, fold}] = -2.0;
    }
    return f;
}

const std::vector<zs::FoldSearchPath> kTwoPaths{{2, 2, ""}, {2, 2, ""}};

}  // namespace

TEST(FoldSearch, OneJobRunsPathSettingFoldInOrderAndRefitsTheBestMean) {
    Fake f = two_by_two();
    zs::FoldSearchResult r;
    zs::run_fold_search(kTwoPaths, {1, -1.0}, f.hooks(), r);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"eval 0/0/0", "eval 0/0/1", "eval 0/1/0", "eval 0/1/1", "refit 0/1",
                                                 "report 1", "eval 1/0/0", "eval 1/0/1", "eval 1/1/0", "eval 1/1/1",
                                                 "refit 1/0", "report 2"}));
    ASSERT_EQ(r.paths.size(), 2u);
    EXPECT_NEAR(r.paths[0].score, 0.6, 1e-12);
    EXPECT_NEAR(r.paths[0].std, 0.1, 1e-12);  // population standard deviation
    EXPECT_EQ(r.paths[0].setting, 1);
    EXPECT_DOUBLE_EQ(r.paths[1].score, -1.0);
    EXPECT_DOUBLE_EQ(r.paths[1].std, 0.0);
    EXPECT_EQ(r.combinations, 4u);
    EXPECT_TRUE(f.info.empty() && f.debug.empty());
}

TEST(FoldSearch, EqualMeansKeepTheFirstSetting) {
    Fake f;
    for (std::size_t s = 0; s < 3; ++s) f.score[{0, s, 0}] = 2.0;
    zs::FoldSearchResult r;
    zs::run_fold_search({{3, 1, ""}}, {1, -1.0}, f.hooks(), r);
    EXPECT_EQ(r.paths[0].setting, 0);
}

TEST(FoldSearch, AFailingCandidateLosesItsSettingOrItsPath) {
    // path 0: setting 0 fails on fold 1, setting 1 scores; path 1 cannot be built;
    // path 2 fails everywhere; path 3 scores but its refit fails
    Fake f;
    f.score[{0, 0, 0}] = 9.0;
    f.score[{0, 1, 0}] = 1.0;
    f.score[{0, 1, 1}] = 1.0;
    f.score[{3, 0, 0}] = 1.0;
    f.score[{3, 0, 1}] = 1.0;
    f.refit_fails = {3};
    std::vector<zs::FoldSearchPath> paths{{2, 2, ""}, {1, 2, "TypeError: no pipeline"}, {1, 2, ""}, {1, 2, ""}};
    zs::FoldSearchResult r;
    zs::run_fold_search(paths, {1, -1.0}, f.hooks(), r);
    EXPECT_EQ(r.paths[0].setting, 1);
    EXPECT_DOUBLE_EQ(r.paths[0].score, 1.0);
    for (std::size_t i : {1u, 2u, 3u}) {
        EXPECT_TRUE(std::isnan(r.paths[i].score)) << i;
        EXPECT_EQ(r.paths[i].setting, -1) << i;
    }
    // a setting counts when all its folds were run, scored or not
    EXPECT_EQ(r.combinations, 4u);
    EXPECT_EQ(f.info, (std::vector<std::string>{"path 1 gives no score: TypeError: no pipeline",
                                                "path 3 could not be refitted: RuntimeError: no refit"}));
    EXPECT_EQ(f.debug, (std::vector<std::string>{"path 0 setting 0: ValueError: bad fit",
                                                 "path 2 setting 0: ValueError: bad fit",
                                                 "path 2 setting 0: ValueError: bad fit"}));
    EXPECT_EQ(f.reports, (std::vector<std::size_t>{1, 2, 3, 4}));
    // the unbuilt path counts as evaluated; no budget ran out
    EXPECT_EQ(r.evaluated, 4u);
    EXPECT_FALSE(r.out_of_time);
}

TEST(FoldSearch, TheTotalBudgetEndsEachPathAfterOneEvaluation) {
    // the budget runs out during setting 1 of path 0: that setting does not count, setting
    // 0 is kept; path 1 still makes its one evaluation (the hook answers it without fitting)
    Fake f = two_by_two();
    f.evaluations_before_timeout = 3;
    zs::FoldSearchResult r;
    zs::run_fold_search(kTwoPaths, {1, -1.0}, f.hooks(), r);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"eval 0/0/0", "eval 0/0/1", "eval 0/1/0", "refit 0/0", "report 1",
                                                 "eval 1/0/0", "report 2"}));
    EXPECT_EQ(r.paths[0].setting, 0);
    EXPECT_NEAR(r.paths[0].score, 0.15, 1e-12);
    EXPECT_TRUE(std::isnan(r.paths[1].score));
    EXPECT_EQ(r.combinations, 1u);
}

TEST(FoldSearch, OneJobStartsOnlyWhatIsExpectedToEndWithinTheBudget) {
    // path 0 takes 1 s an evaluation, path 1 0.5 s; 5.6 s in all.  Path 0 runs whole and is
    // refitted (the search's first refit always is); path 1 starts on the mean of path 0, then
    // goes by its own, stops before its fourth evaluation, and its refit (0.5 s) no longer fits.
    Fake f = two_by_two();
    f.budget = 5.6;
    f.path_seconds[1] = 0.5;
    zs::FoldSearchResult r;
    zs::run_fold_search(kTwoPaths, {1, -1.0}, f.hooks(), r);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"eval 0/0/0", "eval 0/0/1", "eval 0/1/0", "eval 0/1/1", "refit 0/1",
                                                 "report 1", "eval 1/0/0", "eval 1/0/1", "eval 1/1/0", "report 2"}));
    EXPECT_EQ(f.asked, (std::vector<double>{0.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.5, 0.5}));
    EXPECT_EQ(r.paths[0].setting, 1);
    EXPECT_TRUE(std::isnan(r.paths[1].score));
    EXPECT_EQ(r.combinations, 3u);  // path 1's setting 0 ran on every fold
    EXPECT_EQ(r.evaluated, 2u);
    EXPECT_TRUE(r.out_of_time);
    EXPECT_EQ(f.info, (std::vector<std::string>{
                          "path 1 stops before setting 1 fold 1: it would end past the total time budget",
                          "path 1 is not refitted: the refit would end past the total time budget"}));
}

TEST(FoldSearch, MoreJobsRefitOnlyWhatFitsAndAlwaysTheBest) {
    Fake f = two_by_two();
    f.budget = 0.0;  // nothing fits any more once the evaluations are back
    zs::FoldSearchResult r;
    zs::run_fold_search(kTwoPaths, {2, -1.0}, f.hooks(), r);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"refit 0/1", "report 2"}));  // path 0 scored best
    EXPECT_EQ(r.paths[0].setting, 1);
    EXPECT_TRUE(std::isnan(r.paths[1].score));
    EXPECT_EQ(f.info, (std::vector<std::string>{"path 1 is not refitted: the refit would end past the total time budget"}));
    EXPECT_EQ(r.evaluated, 2u);
    EXPECT_TRUE(r.out_of_time);  // for the refit alone
}

TEST(FoldSearch, ASpentBudgetEvaluatesNoPath) {
    // one job asks the budget first; a pool's workers answer every evaluation as not run
    for (std::int64_t jobs : {1, 2}) {
        Fake f = two_by_two();
        f.budget = 0.0;
        for (std::size_t p = 0; p < 2; ++p)
            for (std::size_t s = 0; s < 2; ++s)
                for (std::size_t k = 0; k < 2; ++k) f.not_run.insert({p, s, k});
        zs::FoldSearchResult r;
        zs::run_fold_search(kTwoPaths, {jobs, -1.0}, f.hooks(), r);
        EXPECT_EQ(r.evaluated, 0u) << jobs;
        EXPECT_TRUE(r.out_of_time) << jobs;
        EXPECT_TRUE(std::isnan(r.paths[0].score) && std::isnan(r.paths[1].score)) << jobs;
    }
}

TEST(FoldSearch, ASettingOverrunningItsBudgetIsSkipped) {
    Fake f = two_by_two();
    f.seconds = 40.0;  // two folds: 80 s, over one minute
    zs::FoldSearchResult r;
    zs::run_fold_search(kTwoPaths, {1, 1.0}, f.hooks(), r);
    EXPECT_TRUE(std::isnan(r.paths[0].score) && std::isnan(r.paths[1].score));
    EXPECT_EQ(r.combinations, 4u);
    EXPECT_EQ(f.info.size(), 4u);
    EXPECT_EQ(f.info[0], "path 0 setting 0 overran max_eval_time_minute");
    f = two_by_two();
    f.seconds = 20.0;
    zs::run_fold_search(kTwoPaths, {1, 1.0}, f.hooks(), r);
    EXPECT_EQ(r.paths[0].setting, 1);
}

TEST(FoldSearch, MoreJobsBatchByPathAndGiveTheOneJobResults) {
    Fake one = two_by_two();
    zs::FoldSearchResult r1;
    zs::run_fold_search(kTwoPaths, {1, -1.0}, one.hooks(), r1);
    Fake many = two_by_two();
    zs::FoldSearchResult r2;
    zs::run_fold_search(kTwoPaths, {2, -1.0}, many.hooks(), r2);
    // 8 evaluations over 8 tasks: one evaluation a batch, never two paths in one batch
    ASSERT_EQ(many.batch_calls.size(), 1u);
    const auto &batches = many.batch_calls[0];
    ASSERT_EQ(batches.size(), 8u);
    EXPECT_EQ(batches[0].path, 0u);
    EXPECT_EQ(batches[7].path, 1u);
    EXPECT_EQ(batches[3].tasks[0].setting, 1u);
    EXPECT_EQ(batches[3].tasks[0].fold, 1u);
    EXPECT_EQ(many.calls, (std::vector<std::string>{"refit 0/1", "refit 1/0", "report 2"}));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r1.paths[i].score, r2.paths[i].score);
        EXPECT_EQ(r1.paths[i].std, r2.paths[i].std);
        EXPECT_EQ(r1.paths[i].setting, r2.paths[i].setting);
    }
    EXPECT_EQ(r1.combinations, r2.combinations);
}

TEST(FoldSearch, MoreJobsCountSettingsAsOneJobDoes) {
    // a failed fit still counts its setting; an evaluation skipped for the budget does not
    Fake f = two_by_two();
    f.score.erase({1, 1, 0});
    f.not_run = {{0, 1, 1}};
    zs::FoldSearchResult r;
    zs::run_fold_search(kTwoPaths, {2, -1.0}, f.hooks(), r);
    EXPECT_EQ(r.combinations, 3u);
    EXPECT_EQ(r.paths[0].setting, 0);
    EXPECT_EQ(r.paths[1].setting, 0);
    EXPECT_TRUE(r.out_of_time);
    Fake one = two_by_two();
    one.score.erase({1, 1, 0});
    zs::run_fold_search(kTwoPaths, {1, -1.0}, one.hooks(), r);
    EXPECT_EQ(r.combinations, 4u);
    zs::run_fold_search(kTwoPaths, {2, -1.0}, one.hooks(), r);
    EXPECT_EQ(r.combinations, 4u);
}

TEST(FoldSearch, MoreJobsLeaveOutPathsThatCannotTravel) {
    Fake f = two_by_two();
    f.unsendable = {0};
    std::vector<zs::FoldSearchPath> paths{{2, 2, ""}, {2, 2, ""}, {1, 1, "built badly"}};
    zs::FoldSearchResult r;
    zs::run_fold_search(paths, {3, -1.0}, f.hooks(), r);
    // only the unsendable path is logged; the unbuilt one is silently left out
    EXPECT_EQ(f.info, (std::vector<std::string>{"path 0 gives no score: cannot pickle"}));
    ASSERT_EQ(f.batch_calls.size(), 1u);
    for (const auto &b : f.batch_calls[0]) EXPECT_EQ(b.path, 1u);
    EXPECT_TRUE(std::isnan(r.paths[0].score));
    EXPECT_DOUBLE_EQ(r.paths[1].score, -1.0);
    EXPECT_EQ(f.reports, (std::vector<std::size_t>{3}));
    EXPECT_EQ(r.evaluated, 3u);
    EXPECT_FALSE(r.out_of_time);
}

TEST(FoldSearch, BatchesHoldAFewTasksPerJob) {
    EXPECT_EQ(zs::fold_batch_size(0, 4), 1u);
    EXPECT_EQ(zs::fold_batch_size(16, 4), 1u);
    EXPECT_EQ(zs::fold_batch_size(17, 4), 2u);
    EXPECT_EQ(zs::fold_batch_size(100, 2), 13u);
}
