// The in-process search back-end: every path becomes a pipeline of fresh clones of its
// steps, each of its parameter settings is cross-validated, the best setting is refitted
// on all rows.  With n_jobs > 1 the (path, setting, fold) evaluations and the refits run
// in one pool of worker processes over all paths.  The order of the evaluations, the
// budgets and the choice of a setting are zentra/search/fold_search's; this module builds
// the pipelines and the folds and runs the fits.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentra/domain/member_threads.hpp"
#include "zentra/domain/search_arguments.hpp"
#include "zentra/parallel/budget_clock.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/search/fold_search.hpp"
#include "zentra/search/paths.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zs = zentra::search;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kIsClassifier{"sklearn.base", "is_classifier"};
const zp::LazyAttr kCheckCv{"sklearn.model_selection", "check_cv"};
const zp::LazyAttr kParameterGrid{"sklearn.model_selection", "ParameterGrid"};
const zp::LazyAttr kParameterSampler{"sklearn.model_selection", "ParameterSampler"};
const zp::LazyAttr kCheckScoring{"sklearn.metrics", "check_scoring"};
const zp::LazyAttr kSafeIndexing{"sklearn.utils", "_safe_indexing"};
const zp::LazyAttr kParallel{"joblib", "Parallel"};
const zp::LazyAttr kDelayed{"joblib", "delayed"};
const zp::LazyAttr kParentProcess{"multiprocessing", "parent_process"};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char *kModule = "zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search";
// The error text of an evaluation that was not run: the total budget had run out.
constexpr const char *kBudgetRanOut = "the total time budget ran out before this evaluation";

std::string error_text(py::error_already_set &e) {
    return e.type().attr("__name__").cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
}

py::object take(py::handle data, py::handle rows) {
    if (data.is_none()) return py::none();
    return kSafeIndexing()(data, rows);
}

// The grid as a dictionary: a DRELLParamGrid, a mapping or None.  Never written into.
py::dict grid_of(py::handle param_grid) {
    if (param_grid.is_none()) return py::dict();
    if (PyDict_Check(param_grid.ptr())) return py::reinterpret_borrow<py::dict>(param_grid);
    if (zp::has_attr(param_grid, "get_param_grid")) {
        py::object g = py::reinterpret_borrow<py::object>(param_grid).attr("get_param_grid")();
        return g.is_none() ? py::dict() : py::dict(g);
    }
    return py::dict(py::reinterpret_borrow<py::object>(param_grid));
}

// The keys of `grid` whose part before "__" names a step of the path; a key without any
// value leaves its parameter at the default (as the search-space count takes it).
py::dict sub_grid(py::handle path, const py::dict &grid) {
    py::set names;
    for (py::handle step : path) zp::set_add(names, py::reinterpret_borrow<py::object>(step)[py::int_(0)]);
    py::dict sub;
    for (auto item : grid) {
        std::string key = py::str(item.first);
        auto cut = key.find("__");
        if (cut != std::string::npos && names.contains(py::str(key.substr(0, cut))) && zp::length(item.second) > 0)
            sub[item.first] = item.second;
    }
    return sub;
}

py::list settings_of(const py::dict &sub, const std::string &mode, py::handle n_iter, py::handle random_state) {
    py::list out;
    if (sub.empty()) {
        out.append(py::dict());
        return out;
    }
    py::object it = mode == "random" ? kParameterSampler()(sub, py::arg("n_iter") = n_iter,
                                                           py::arg("random_state") = random_state)
                                     : kParameterGrid()(sub);
    for (py::handle s : it) out.append(s);
    return out;
}

// Gives the XGBoost estimators of a clone made for a fit `threads` threads (None: leaves them).
void limit_clone(py::handle est, py::handle threads) {
    if (!threads.is_none()) zp::limit_member_threads(est, threads.cast<unsigned>());
}

// One evaluation: a clone of `pipeline` with `params`, fitted on the training rows and
// scored on the test rows.  Returns (score, seconds, error text); nothing raises but an
// interrupt.  An evaluation that would end after `deadline` (a reading of the budget clock,
// or None) when it takes `expected` seconds is not run.  `threads`: the XGBoost threads of the clone.
py::tuple evaluate(py::object pipeline, py::object params, py::object X, py::object y, py::object train,
                   py::object test, py::object scoring, py::object deadline, py::object threads, double expected) {
    using zentra::parallel::budget_clock;
    const double start = budget_clock();
    if (!deadline.is_none() && start + std::max(0.0, expected) > deadline.cast<double>())
        return py::make_tuple(kNaN, 0.0, kBudgetRanOut);
    try {
        py::object est = kClone()(pipeline);
        est.attr("set_params")(**py::dict(params));
        limit_clone(est, threads);
        est.attr("fit")(take(X, train), take(y, train));
        py::object scorer = kCheckScoring()(est, py::arg("scoring") = scoring);
        double s = py::float_(scorer(est, take(X, test), take(y, test))).cast<double>();
        return py::make_tuple(s, budget_clock() - start, "");
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        return py::make_tuple(kNaN, budget_clock() - start, error_text(e));
    }
}

// A worker of the pool ends when the process that started it is gone: a search whose process is
// killed leaves no workers behind (the pool itself would keep them until its idle timeout).  The
// package's pools watch from the worker's start; a pool of a back-end the caller chose is watched
// from its first task on.
// Once per process, under the GIL (a once-flag would hold a second thread on it, with the GIL, while
// the first waits in the import of multiprocessing for the GIL).
void end_with_the_search_process() {
    static bool watched = false;
    if (watched) return;
    py::object parent = kParentProcess()();
    if (watched) return;  // watched meanwhile, by a thread that ran while this one imported
    watched = true;
    if (parent.is_none()) return;  // not a worker process
    zp::end_with_parent(parent.attr("pid").cast<pid_t>());
}

// A batch of evaluations of one path, each item (params, train, test): the list of their
// (score, seconds, error text).  Batches keep the number of worker tasks near a few per
// worker, so the data and the pipeline travel once per batch, not once per fold.
// The member threads of a worker with `threads` processors (None: the worker's thread cap) for
// fits on X: the member thread rule with this worker alone.
unsigned worker_member_threads(py::handle X, py::handle threads) {
    // the package's kernels in a worker keep to the worker's share of the processors
    if (!threads.is_none()) {
        end_with_the_search_process();
        zentra::parallel::set_num_threads(std::max(1u, threads.cast<unsigned>()));
    }
    return zp::member_threads(X, 1);
}

py::list evaluate_batch(py::object pipeline, py::object X, py::object y, py::object scoring, py::object deadline,
                        py::object items, py::object threads) {
    zp::MemberThreads member(worker_member_threads(X, threads));
    py::object own = py::int_(member.threads());
    py::list out;
    double took = 0.0;  // the batch's evaluations so far: what the next is expected to take
    std::size_t done = 0;
    for (py::handle item : items) {
        py::object it = py::reinterpret_borrow<py::object>(item);
        const double expected = done ? took / static_cast<double>(done) : 0.0;
        py::tuple r = evaluate(pipeline, it[py::int_(0)], X, y, it[py::int_(1)], it[py::int_(2)], scoring, deadline,
                               own, expected);
        if (r[2].cast<std::string>() != kBudgetRanOut) {
            took += r[1].cast<double>();
            ++done;
        }
        out.append(r);
    }
    return out;
}

// The refit of a path's best setting on all rows: (fitted pipeline or None, error text).
// `threads` as for evaluate_batch.
py::tuple refit(py::object pipeline, py::object params, py::object X, py::object y, py::object threads) {
    zp::MemberThreads member(worker_member_threads(X, threads));
    try {
        py::object est = kClone()(pipeline);
        est.attr("set_params")(**py::dict(params));
        member.limit(est);
        est.attr("fit")(X, y);
        return py::make_tuple(est, "");
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        return py::make_tuple(py::none(), error_text(e));
    }
}

struct PathPlan {
    py::object pipeline = py::none();  // unfitted pipeline of clones
    py::list settings;
    py::list folds;
    std::string failure;
};

struct SearchArgs {
    py::object X, y, param_grid, num_option_per_pipeline, n_jobs, pre_dispatch, paths, cv, scorer, mode, groups,
        max_eval_time_minute, random_state, total_execution_time, pipeline_type, pipeline_init_param, verbosity,
        evn_config;
    const char *func = "drell_single_node_search";  // the entry point, named in argument errors
};

// The search; `report(estimators, scores, done)` is called whenever a path is finished
// (sequential run: the first `done` entries are final) and once at the end.
py::tuple run_search(const SearchArgs &a, const std::function<void(py::list, py::list, std::size_t)> &report) {
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(kModule);
    const std::string mode = a.mode.is_none() ? "exhaustive" : py::str(a.mode).cast<std::string>();
    if (mode != "exhaustive" && mode != "random")
        zp::raise(PyExc_ValueError, "mode must be \"exhaustive\" or \"random\", got " + mode);
    const double total_minutes = zp::minutes_argument(a.total_execution_time, a.func, "total_execution_time");
    const double eval_minutes = zp::minutes_argument(a.max_eval_time_minute, a.func, "max_eval_time_minute");
    py::dict grid = grid_of(a.param_grid);
    py::dict init_kw = a.pipeline_init_param.is_none() ? py::dict() : py::dict(a.pipeline_init_param);
    const std::int64_t n_jobs = zp::n_jobs_argument(a.n_jobs, a.func);

    std::vector<PathPlan> plans;
    py::list paths(a.paths);
    for (py::handle path : paths) {
        zp::check_interrupt();
        PathPlan plan;
        try {
            py::list steps;
            for (py::handle step : path) {
                py::object s = py::reinterpret_borrow<py::object>(step);
                steps.append(py::make_tuple(s[py::int_(0)], kClone()(s[py::int_(1)])));
            }
            plan.pipeline = a.pipeline_type(py::arg("steps") = steps, **init_kw);
            plan.settings = settings_of(sub_grid(path, grid), mode, a.num_option_per_pipeline, a.random_state);
            py::object splitter =
                kCheckCv()(a.cv, a.y, py::arg("classifier") = kIsClassifier()(plan.pipeline));
            for (py::handle f : splitter.attr("split")(a.X, a.y, a.groups)) plan.folds.append(f);
            if (plan.folds.empty()) plan.failure = "the cross-validation setting gives no folds";
        } catch (py::error_already_set &e) {
            if (!zp::is_exception(e)) throw;
            plan.failure = error_text(e);
        }
        plans.push_back(std::move(plan));
    }

    py::list best_estimators, best_scores, best_std;
    for (auto &p : plans) {
        best_estimators.append(p.pipeline);
        best_scores.append(kNaN);
        best_std.append(kNaN);
    }
    using zentra::parallel::budget_clock;
    const double started = budget_clock();
    py::object deadline = total_minutes < 0 ? py::object(py::none()) : py::object(py::float_(started + total_minutes * 60.0));

    std::vector<zs::FoldSearchPath> shapes;
    for (auto &p : plans) shapes.push_back({p.settings.size(), p.folds.size(), p.failure});
    zs::FoldSearchResult result;
    // the typed scores go onto the result lists before every report
    std::size_t synced = 0;
    auto sync = [&](std::size_t done) {
        for (std::size_t i = synced; i < done; ++i) {
            const auto &r = result.paths[i];
            if (r.setting < 0) continue;
            best_scores[i] = py::float_(r.score);
            best_std[i] = py::float_(r.std);
        }
        synced = std::max(synced, done);
    };
    auto fold = [&](std::size_t path, std::size_t k) { return py::object(plans[path].folds[k]); };
    auto score_of = [](py::handle r) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(r);
        std::string error = t[2].cast<std::string>();
        const bool run = error != kBudgetRanOut;
        return zs::FoldScore{t[0].cast<double>(), t[1].cast<double>(), std::move(error), run};
    };
    zs::FoldSearchHooks hooks;
    hooks.info = [&](const std::string &line) { logger.attr("info")(line); };
    hooks.debug = [&](const std::string &line) { logger.attr("debug")(line); };
    hooks.report = [&](std::size_t done) {
        sync(done);
        report(best_estimators, best_scores, done);
    };
    // one job: the fits run here, under the member thread rule for the whole search
    std::optional<zp::MemberThreads> here;
    if (n_jobs == 1) here.emplace(a.X, 1);
    py::object here_threads = here ? py::object(py::int_(here->threads())) : py::object(py::none());
    hooks.evaluate = [&](std::size_t path, std::size_t setting, std::size_t k) {
        const PathPlan &p = plans[path];
        py::object f = fold(path, k);
        return score_of(evaluate(p.pipeline, p.settings[setting], a.X, a.y, f[py::int_(0)], f[py::int_(1)], a.scorer,
                                 deadline, here_threads, 0.0));
    };
    hooks.out_of_time = [&]() { return !deadline.is_none() && budget_clock() > deadline.cast<double>(); };
    hooks.fits = [&](double expected) {
        if (deadline.is_none()) return true;
        const double now = budget_clock(), end = deadline.cast<double>();
        return now < end && now + expected <= end;
    };
    hooks.unsendable = [&](std::size_t path) -> std::optional<std::string> {
        try {
            zentra::py::import_module("pickle").attr("dumps")(plans[path].pipeline);
        } catch (py::error_already_set &e) {
            if (!zp::is_exception(e)) throw;
            return "the path cannot be sent to a worker: " + error_text(e);
        }
        return std::nullopt;
    };
    // the processors of one worker: the permitted ones (the package's thread cap) shared by the jobs
    auto worker_share = [&]() {
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(zentra::parallel::num_threads()) / n_jobs);
    };
    // one pool over all paths, made when the first batch is handed out
    py::object delayed, parallel;
    auto pool = [&]() {
        if (!parallel) {
            delayed = kDelayed();
            zp::PackagePools pools;  // the pool keeps the back-end it is made with
            parallel = kParallel()(py::arg("n_jobs") = n_jobs, py::arg("pre_dispatch") = a.pre_dispatch);
        }
    };
    hooks.evaluate_batches = [&](const std::vector<zs::FoldBatch> &batches) {
        pool();
        py::object eval_fn = zentra::py::import_module(kModule).attr("_evaluate_batch");
        py::int_ share(worker_share());
        py::list tasks;
        for (const auto &b : batches) {
            const PathPlan &p = plans[b.path];
            py::list items;
            for (const auto &t : b.tasks) {
                py::object f = fold(b.path, t.fold);
                items.append(py::make_tuple(p.settings[t.setting], f[py::int_(0)], f[py::int_(1)]));
            }
            tasks.append(delayed(eval_fn)(p.pipeline, a.X, a.y, a.scorer, deadline, items, share));
        }
        std::vector<zs::FoldScore> out;
        if (!tasks.empty())
            for (py::handle chunk : parallel(tasks))
                for (py::handle r : chunk) out.push_back(score_of(r));
        return out;
    };
    hooks.refit = [&](const std::vector<zs::FoldChoice> &choices) {
        std::vector<std::optional<std::string>> failed;
        auto take_fit = [&](const zs::FoldChoice &c, py::handle r) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(r);
            if (t[0].is_none()) {
                failed.emplace_back(t[1].cast<std::string>());
                return;
            }
            best_estimators[c.path] = t[0];
            failed.emplace_back(std::nullopt);
        };
        if (n_jobs == 1) {
            for (const auto &c : choices)
                take_fit(c, refit(plans[c.path].pipeline, plans[c.path].settings[c.setting], a.X, a.y, py::none()));
            return failed;
        }
        pool();
        py::object refit_fn = zentra::py::import_module(kModule).attr("_refit");
        py::int_ share(worker_share());
        py::list refits;
        for (const auto &c : choices)
            refits.append(
                delayed(refit_fn)(plans[c.path].pipeline, plans[c.path].settings[c.setting], a.X, a.y, share));
        py::list fitted = refits.empty() ? py::list() : py::list(parallel(refits));
        for (std::size_t k = 0; k < choices.size(); ++k) take_fit(choices[k], fitted[k]);
        return failed;
    };
    zs::run_fold_search(shapes, zs::FoldSearchSettings{n_jobs, eval_minutes}, hooks, result);
    // what the budget left out goes to the search pipeline that called (the result's form is fixed)
    zs::BudgetTally outcome{plans.size(), result.evaluated, 0, result.out_of_time};
    for (const auto &r : result.paths) outcome.scored += r.setting >= 0 ? 1 : 0;
    zs::add_to_budget_tally(outcome);
    return py::make_tuple(best_estimators, best_scores, result.combinations, best_std);
}

SearchArgs args_of(zp::Args &a, const char *func) {
    SearchArgs s;
    s.func = func;
    s.X = a["X"]; s.y = a["y"]; s.param_grid = a["param_grid"];
    s.num_option_per_pipeline = a["num_option_per_pipeline"]; s.n_jobs = a["n_jobs"];
    s.pre_dispatch = a["pre_dispatch"]; s.paths = a["paths"]; s.cv = a["cv"]; s.scorer = a["scorer"];
    s.mode = a["mode"]; s.groups = a["groups"]; s.max_eval_time_minute = a["max_eval_time_minute"];
    s.random_state = a["random_state"]; s.total_execution_time = a["total_execution_time"];
    s.pipeline_type = a["pipeline_type"]; s.pipeline_init_param = a["pipeline_init_param"];
    s.verbosity = a["verbosity"]; s.evn_config = a["evn_config"];
    if (s.pipeline_type.is_none()) s.pipeline_type = zp::import_attr("sklearn.pipeline", "Pipeline");
    return s;
}

constexpr const char *kSignature =
    "(X, y=None, param_grid=None, num_option_per_pipeline=10, n_jobs=1, pre_dispatch='2*n_jobs', paths=[], cv=3, "
    "scorer=None, mode='exhaustive', groups=None, max_eval_time_minute=-1, random_state=None, "
    "total_execution_time=-1, pipeline_type=None, pipeline_init_param=None, verbosity='low', evn_config=None";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The in-process search back-end of the search pipeline.";
    py::module_ mod = m;
    zp::def(m, "_evaluate", "(pipeline, params, X, y, train, test, scoring, deadline, threads=None, expected=0.0)",
            &evaluate,
            "One fit-and-score of a clone of `pipeline` with `params`: (score, seconds, error text); not run when "
            "it would end after `deadline` taking `expected` seconds. `threads`: the n_jobs its XGBoost "
            "estimators get when unset (None: left).");
    zp::def(m, "_evaluate_batch", "(pipeline, X, y, scoring, deadline, items, threads=None)", &evaluate_batch,
            "Evaluations of one path, each item (params, train, test): a list of (score, seconds, error text); an "
            "evaluation starts only when the batch's mean so far ends before `deadline`. `threads` caps the "
            "package's kernel threads in the calling (worker) process; the fits follow the member thread rule "
            "within it. A worker process that is given `threads` ends when its parent process is gone.");
    zp::def(m, "_refit", "(pipeline, params, X, y, threads=None)", &refit,
            "A clone of `pipeline` with `params` fitted on all rows under the member thread rule: (pipeline or "
            "None, error text). `threads` as for _evaluate_batch.");
    zp::def(
        m, "drell_single_node_search", std::string(kSignature) + ")",
        [](zp::Args &a) {
            return run_search(args_of(a, "drell_single_node_search"), [](py::list, py::list, std::size_t) {});
        },
        "Searches every path: builds pipeline_type(steps=<clones of the path's steps>, **pipeline_init_param), "
        "cross-validates each setting of the path's sub-grid (the grid keys whose part before '__' names one of "
        "its steps; ParameterGrid in mode 'exhaustive', ParameterSampler(n_iter=num_option_per_pipeline, "
        "random_state=random_state) in mode 'random') on the folds of check_cv(cv) with `groups`, scores with "
        "`scorer` (None: the pipeline's own score; a scorer name; a callable), and refits the best setting on "
        "all rows. Budgets are minutes (-1: none): total_execution_time stops new evaluations, "
        "max_eval_time_minute bounds one setting's folds. Returns (best_estimators, best_scores, "
        "number_of_combinations, best_scores_std), one entry per path in `paths` order; a path that fails, "
        "overruns or is not reached keeps its unfitted pipeline and NaN.");
    zp::def(
        m, "drell_single_node_search_async", std::string(kSignature) + ", result_queue=None)",
        [](zp::Args &a) {
            py::object queue = a["result_queue"];
            try {
                run_search(args_of(a, "drell_single_node_search_async"), [&](py::list est, py::list sc, std::size_t done) {
                    if (queue.is_none()) return;
                    py::slice head(0, static_cast<py::ssize_t>(done), 1);
                    queue.attr("put")(py::make_tuple(est[head], sc[head]));
                });
            } catch (py::error_already_set &e) {
                if (!zp::is_exception(e) || queue.is_none()) throw;
                queue.attr("put")(py::make_tuple(py::list(), py::list(), py::str(error_text(e))));
            }
        },
        "The search of drell_single_node_search, putting (estimators, scores) on `result_queue` as paths "
        "finish; the last item holds every path. A failure of the search puts ([], [], error text).");
}
