// The per-fold work and the cross-validation driver.
#include <string>

#include "pipe_tools.hpp"
#include "zentra/py/iterator.hpp"
#include "zentra/py/workers.hpp"

namespace pipe_tools {

namespace {

// Fits and scores an imputer over the folds of a splitter and gathers the outcome into one
// dictionary. cross_val_score_impute resolves one scorer, stores it under the name "score" and
// calls cross_validate_impute, which hands a delayed _fit_and_score_impute call per fold to a
// joblib pool. A fold's record is a plain list whose order matters: the driver transposes the
// records and reads scores, fit times and score times by position, with the estimator last. The
// three functions reach one another, and the library helpers they need, through names looked up in
// G at call time.
py::object builtins() { return zp::lib::builtins(); }
// Wall-clock seconds. Durations are differences between two of these readings.
double clock_now() { return G("time").attr("time")().cast<double>(); }

const char *const kNoTrainScore = "True value is not supported for return_train_score and return_n_test_samples";
const char *const kDeprecating =
    "From version 0.22, errors during fit will result in a cross validation score of NaN by default. Use "
    "error_score='raise' if you want an exception raised or error_score=np.nan to adopt the behavior from version "
    "0.22.";
const char *const kBadErrorScore =
    "error_score must be the string 'raise' or a numeric value. (Hint: if using 'raise', please make sure that it "
    "has been spelled correctly.)";

// The steps run in a fixed order: refuse unsupported options, set parameters, fit, score, print,
// build the record. X and y belong to the signature but are not read, because trainX and testX
// already carry the fold's tables.
py::object fit_and_score(py::object estimator, py::object X, py::object y, py::object scorer, py::object trainX,
                         py::object testX, py::object verbose, py::object parameters, py::object fit_params,
                         py::object return_train_score, py::object return_parameters,
                         py::object return_n_test_samples, py::object return_times, py::object return_estimator,
                         py::object error_score) {
    (void)X;
    (void)y;
    // Refused before the estimator is touched, since the record has no slot for a train score or a
    // sample count.
    if (zp::py_truth(return_train_score) || zp::py_truth(return_n_test_samples)) zp::raise(PyExc_ValueError, kNoTrainScore);
    // Per-sample fit parameters reach fit unchanged: a fold carries whole tables (its masked
    // table holds every row of X in order), not a row selection to narrow them with.
    py::dict params;
    // The items are copied into a fresh dict so that they can be expanded as keywords of fit. None
    // leaves the dict empty and fit gets the table alone.
    if (!fit_params.is_none())
        for (py::handle item : fit_params.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            params[pair[0]] = pair[1];
        }
    // Parameters are set before the clock starts, so set_params does not count towards the fit
    // time.
    if (!parameters.is_none()) {
        py::dict kw;
        for (py::handle item : parameters.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            kw[pair[0]] = pair[1];
        }
        estimator.attr("set_params")(**kw);
    }
    const double start = clock_now();
    // A callable is one scorer and gives one score; anything else is treated as a mapping from
    // name to scorer and gives a dict of scores.
    const bool multimetric = !PyCallable_Check(scorer.ptr());
    // The length is thrown away. The call is there so that a scorer that is neither callable nor
    // has keys fails before a possibly long fit.
    if (multimetric) (void)py::len(scorer.attr("keys")());
    py::object test_scores;
    double fit_time = 0.0, score_time = 0.0;
    bool failed = false;
    try {
        estimator.attr("fit")(trainX, **params);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass straight
        // through and are not turned into a score.
        if (!e.matches(PyExc_Exception)) throw;
        failed = true;
        fit_time = clock_now() - start;
        score_time = 0.0;
        // The comparison starts from the string, so a numeric error_score simply compares unequal
        // and falls through to the number case below.
        if (py::str("raise").equal(error_score)) throw;
        if (py::str("raise-deprecating").equal(error_score)) {
            G("warnings").attr("warn")(kDeprecating, py::handle(PyExc_FutureWarning));
            throw;
        }
        // NaN is a float and therefore a Number, so error_score=nan takes this path too.
        if (py::isinstance(error_score, G("numbers").attr("Number"))) {
            if (multimetric) {
                py::dict d;
                // With several scorers the substitute is repeated per name: error_score 0 with
                // scorers a and b gives {a: 0, b: 0}, the same shape that a successful fold
                // returns.
                for (py::handle k : scorer.attr("keys")()) d[k] = error_score;
                test_scores = d;
            } else {
                test_scores = error_score;
            }
            py::object lines = G("format_exception_only")(e.type(), e.value());
            // Fixed-point formatting: 0 appears in the warning as 0.000000 and NaN as nan.
            std::string value = py::str("{:f}").attr("format")(error_score).cast<std::string>();
            std::string msg = "Estimator fit failed. The score on this train-test partition for these parameters "
                              "will be set to " +
                              value + ". Details: \n" + py::str(lines[py::int_(0)]).cast<std::string>();
            G("warnings").attr("warn")(msg, G("FitFailedWarning"));
        } else {
            // raised while the fit failure is handled: the fit error stays its context
            py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(kBadErrorScore);
            py::object cause = e.value();
            // PyException_SetContext takes over the reference it is given, hence inc_ref; without
            // it the fit error would be released once too often.
            PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
            zp::raise_object(err);
        }
    }
    if (!failed) {
        fit_time = clock_now() - start;
        test_scores = G("_score")(estimator, trainX, testX, scorer, py::arg("is_multimetric") = multimetric);
        // The fit time is subtracted from the time since start. With start 100, fit done at 103
        // and scoring done at 104, the fit time is 3 and the score time 1.
        score_time = clock_now() - start - fit_time;
    }
    // Level 2 prints the line and level 3 adds the scores to it. The comparisons are Python's, so
    // verbose may be any object that orders against an int.
    const bool v2 = verbose > py::int_(1), v3 = verbose > py::int_(2);
    std::string msg;
    if (v3) {
        if (multimetric) {
            for (py::handle item : test_scores.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                msg += ", " + py::str(pair[0]).cast<std::string>() + "=" + py::str(pair[1]).cast<std::string>();
            }
        } else {
            msg += ", score=" + py::str(test_scores).cast<std::string>();
        }
    }
    if (v2) {
        const double total = score_time + fit_time;
        std::string end = msg + ", total=" +
                          py::str(G("logger").attr("short_format_time")(total)).cast<std::string>();
        // The dots pad the line to a fixed width. The length is taken from a Python string, so
        // characters are counted and not UTF-8 bytes. An end text of 40 characters gets 24 dots;
        // one of 64 or more gets none.
        const long dots = 64 - static_cast<long>(py::len(py::str(end)));
        builtins().attr("print")("[CV] " + std::string(dots > 0 ? static_cast<std::size_t>(dots) : 0, '.') + " " + end);
    }
    // Positions are a contract with cross_validate: scores first, then both times, then the
    // parameters, and the estimator last so that index -1 finds it.
    py::list record;
    record.append(test_scores);
    if (zp::py_truth(return_times)) {
        record.append(fit_time);
        record.append(score_time);
    }
    if (zp::py_truth(return_parameters)) record.append(parameters);
    if (zp::py_truth(return_estimator)) record.append(estimator);
    return std::move(record);
}

// A fold unpacked into exactly two members, as `trainX, testX = fold` does.
std::pair<py::object, py::object> two_members(py::handle fold) {
    // Going through list lets a fold be any iterable, and its length can then be checked before
    // the two items are taken.
    py::list items = py::list(builtins().attr("list")(fold));
    if (items.size() > 2) zp::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        zp::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

// Shared driver: `m` is the module passed on to the lazy iterator, and `func` is the public name
// that worker-count errors mention.
py::object cross_validate(const py::module_ &m, py::object estimator, py::object X, py::object y, py::object groups,
                          py::object scoring, py::object cv, py::object n_jobs, py::object verbose,
                          py::object fit_params, py::object pre_dispatch, py::object return_train_score,
                          py::object return_estimator, py::object error_score, const char *func) {
    const zp::Where jobs = zp::Where::argument(func, "n_jobs");
    zp::require_worker_count(n_jobs, jobs);
    // indexable refuses inputs of unequal length, so the splitter and the folds work on consistent
    // rows.
    py::tuple indexed = G("indexable")(X, y, groups);
    X = indexed[0];
    y = indexed[1];
    groups = indexed[2];
    // The classifier flag matters when cv is a number or None, because check_cv may then choose a
    // stratified splitter.
    cv = G("check_cv")(cv, y, py::arg("classifier") = G("is_classifier")(estimator));
    // Element 0 is the dict of scorers by name. It is a dict even for one scorer, so the folds
    // below run in the multimetric form.
    py::object scorers = G("_check_multimetric_scoring")(estimator, py::arg("scoring") = scoring)[py::int_(0)];
    py::object parallel;
    {
        zp::PackagePools pools;  // the pool keeps the back-end it is made with
        parallel = G("Parallel")(py::arg("n_jobs") = zp::capped_workers(n_jobs, jobs), py::arg("verbose") = verbose,
                                 py::arg("pre_dispatch") = pre_dispatch);
    }
    // The splitter is held as an iterator, so folds are drawn as the pool asks for tasks and not
    // all at once.
    py::object folds = builtins().attr("iter")(cv.attr("split")(X, y, groups));
    py::object task = G("delayed")(G("_fit_and_score_impute"));
    py::object clone = G("clone");
    // One call makes one task, and an empty object ends the sequence. The captures are copies of
    // references, which keep the inputs alive while the pool draws from the iterator.
    py::object tasks = zp::lazy_iterator(m, "cross_validate_impute", [=]() -> py::object {
        PyObject *next = PyIter_Next(folds.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and on failure; without this test an error
            // inside the splitter would look like a normal end and drop folds silently.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object fold = py::reinterpret_steal<py::object>(next);
        auto [trainX, testX] = two_members(fold);
        // The clone gives a fold its own estimator, so a fit in one fold does not change the model
        // of another. The None is `parameters`: nothing is set on the clone.
        py::object args = py::make_tuple(clone(estimator), X, y, scorers, trainX, testX, verbose, py::none(), fit_params);
        py::dict kw;
        kw["return_train_score"] = return_train_score;
        // Times are requested unconditionally because the gathering below expects them at
        // positions 1 and 2.
        kw["return_times"] = true;
        kw["return_estimator"] = return_estimator;
        kw["error_score"] = error_score;
        return task(*args, **kw);
    });
    py::list results = py::list(parallel(tasks));
    // zip turns records into columns: two folds [s1, f1, t1] and [s2, f2, t2] become (s1, s2),
    // (f1, f2), (t1, t2). joblib returns results in task order, so the columns follow the folds.
    py::list gathered = py::list(builtins().attr("zip")(*results));
    const bool want_estimators = zp::py_truth(return_estimator);
    // With no fold the transposed list is empty too, so this must come before index -1 is read
    // from it.
    if (results.size() == 0) {
        const std::string empty = "the splitter yielded no fold: an empty fold sequence leaves no scores to gather";
        if (want_estimators || zp::py_truth(return_train_score)) zp::raise(PyExc_IndexError, empty);
        zp::raise(PyExc_ValueError, empty);
    }
    py::object estimators;
    if (want_estimators) {
        estimators = gathered[py::int_(-1)];
        // The estimator column is cut off first, which leaves the three columns checked next.
        gathered = py::list(gathered[py::slice(0, -1, 1)]);
    }
    if (gathered.size() != 3)
        zp::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(gathered.size()) + ")");
    py::object test_scores = G("_aggregate_score_dicts")(gathered[0]);
    py::object array = G("np").attr("array");
    py::dict ret;
    ret["fit_time"] = array(gathered[1]);
    ret["score_time"] = array(gathered[2]);
    if (want_estimators) ret["estimator"] = estimators;
    // Iterating the dict yields the scorer names, so "score" becomes the key "test_score" that
    // cross_val_score_impute reads.
    for (py::handle name : scorers) ret[py::str("test_%s").attr("__mod__")(name)] = array(test_scores[name]);
    return std::move(ret);
}

}  // namespace

void define_validation(py::module_ &m) {
    zp::def(m, "_fit_and_score_impute",
            "(estimator, X, y, scorer, trainX, testX, verbose, parameters, fit_params, return_train_score=False, "
            "return_parameters=False, return_n_test_samples=False, return_times=False, return_estimator=False, "
            "error_score='raise-deprecating')",
            fit_and_score,
            "One fold: fits `estimator` on the masked table `trainX` and scores it against the truth `testX`.\n\n"
            "Returns [test scores, fit time, score time (with return_times), parameters (with "
            "return_parameters), estimator (with return_estimator)].  A failing fit re-raises under 'raise' and "
            "'raise-deprecating' (after a FutureWarning) and yields `error_score` as every score when it is a "
            "number.  Per-sample fit parameters reach `fit` unchanged: the masked table holds every row of X.");
    // The handle is copied into the lambda, which outlives this function's reference parameter.
    py::module_ mod = m;
    zp::def(m, "cross_validate_impute",
            "(estimator, X, y=None, groups=None, scoring=None, cv='warn', n_jobs=None, verbose=0, fit_params=None, "
            "pre_dispatch='2*n_jobs', return_train_score=False, return_estimator=False, "
            "error_score='raise-deprecating')",
            [mod](py::object estimator, py::object X, py::object y, py::object groups, py::object scoring,
                  py::object cv, py::object n_jobs, py::object verbose, py::object fit_params,
                  py::object pre_dispatch, py::object return_train_score, py::object return_estimator,
                  py::object error_score) {
                return cross_validate(mod, estimator, X, y, groups, scoring, cv, n_jobs, verbose, fit_params,
                                      pre_dispatch, return_train_score, return_estimator, error_score,
                                      "cross_validate_impute");
            },
            "Cross-validates an imputer over the folds of an imputation splitter in a joblib pool: a fresh "
            "clone per fold fitted on the masked table and scored against the truth.  Returns the dictionary "
            "'fit_time', 'score_time', ('estimator'), then 'test_<name>' per scorer, arrays in fold order.");
    zp::def(m, "cross_val_score_impute",
            "(estimator, X, y=None, groups=None, scoring=None, cv='warn', n_jobs=None, verbose=0, fit_params=None, "
            "pre_dispatch='2*n_jobs', error_score='raise-deprecating')",
            [](py::object estimator, py::object X, py::object y, py::object groups, py::object scoring,
               py::object cv, py::object n_jobs, py::object verbose, py::object fit_params, py::object pre_dispatch,
               py::object error_score) {
                // Checked here as well as in the driver, so that a bad n_jobs is reported under
                // this function's name.
                zp::require_worker_count(n_jobs, zp::Where::argument("cross_val_score_impute", "n_jobs"));
                py::object scorer = G("check_scoring")(estimator, py::arg("scoring") = scoring);
                py::dict one;
                one["score"] = scorer;
                py::object result = G("cross_validate_impute")(
                    py::arg("estimator") = estimator, py::arg("X") = X, py::arg("y") = y, py::arg("groups") = groups,
                    py::arg("scoring") = one, py::arg("cv") = cv, py::arg("return_train_score") = false,
                    py::arg("n_jobs") = n_jobs, py::arg("verbose") = verbose, py::arg("fit_params") = fit_params,
                    py::arg("pre_dispatch") = pre_dispatch, py::arg("error_score") = error_score);
                return py::object(result[py::str("test_score")]);
            },
            "The test scores of one scorer over the folds of an imputation splitter, in fold order.");
}

}  // namespace pipe_tools
