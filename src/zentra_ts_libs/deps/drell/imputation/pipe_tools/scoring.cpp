// Scoring checks, score aggregation, scorer evaluation and the narrowing of fit
// parameters.
#include <string>

#include "pipe_tools.hpp"

namespace pipe_tools {

namespace {

// Checks what a scoring argument asks for, runs the resulting scorers and gathers their results.
// check_multimetric_scoring turns the argument into a dictionary of scorers and a flag; score uses
// such a flag to run either one scorer or, through multimetric_score, a dictionary of them, and
// aggregate_score_dicts joins the dictionaries of several folds into arrays. Both scoring paths
// share unwrap, call_scorer and the number check, so they accept the same results.
// index_param_value stands apart: it cuts fit parameters down to the rows of a fold.
py::object builtins() { return zp::lib::builtins(); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }
// "%r" filled with the representation of `scoring` taken as a text.
std::string repr_of_repr(py::handle v) { return repr_text(py::repr(v)); }

bool is_number(py::handle v) { return py::isinstance(v, G("numbers").attr("Number")); }

// A scorer's result as a plain number: `item()` when the result has it (a ValueError of
// `item` keeps the result itself).
py::object unwrap(py::object score) {
    // A NumPy scalar or one-element array becomes a plain Python number here. An array of two
    // elements makes item raise ValueError; it is then returned as it is, and the callers' number
    // check reports it.
    py::object item = zp::callable_attr_or_null(score, "item");
    if (!item) return score;
    try {
        return item();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return score;
    }
}

py::object call_scorer(py::handle scorer, py::handle estimator, py::handle X_test, py::handle y_test) {
    py::object s = py::reinterpret_borrow<py::object>(scorer);
    // Without a target the scorer is called with two arguments, as scorers of unsupervised
    // estimators expect.
    return y_test.is_none() ? s(estimator, X_test) : s(estimator, X_test, y_test);
}

std::string not_a_number(py::handle score, const std::string &shown) {
    return "scoring must return a number, got " + text(score) + " (" + text(py::type::of(score)) +
           ") instead. (scorer=" + shown + ")";
}

py::object multimetric_score(py::object estimator, py::object X_test, py::object y_test, py::object scorers) {
    py::object items = scorers.attr("items")();
    py::dict scores;
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object score = unwrap(call_scorer(pair[1], estimator, X_test, y_test));
        scores[pair[0]] = score;
        // One bad result fails the whole call; the scores gathered before it are dropped with the
        // dictionary.
        if (!is_number(score)) zp::raise(PyExc_ValueError, not_a_number(score, text(pair[0])));
    }
    return std::move(scores);
}

py::object score(py::object estimator, py::object X_test, py::object y_test, py::object scorer, py::object multi) {
    // With the flag set, scorer must be a dictionary; without it, a single callable.
    if (zp::py_truth(multi)) return multimetric_score(estimator, X_test, y_test, scorer);
    py::object s = unwrap(call_scorer(scorer, estimator, X_test, y_test));
    if (!is_number(s)) zp::raise(PyExc_ValueError, not_a_number(s, repr_text(scorer)));
    return s;
}

py::object check_multimetric_scoring(py::object estimator, py::object scoring) {
    py::object check = G("check_scoring");
    auto scorer_of = [&](py::handle value) { return check(estimator, py::arg("scoring") = value); };
    // Tested before the containers, so an object that is callable counts as one scorer. None goes
    // through check_scoring too, which falls back on the estimator's own score method.
    if (PyCallable_Check(scoring.ptr()) || scoring.is_none() || PyUnicode_Check(scoring.ptr())) {
        py::dict scorers;
        scorers["score"] = scorer_of(scoring);
        return py::make_tuple(scorers, false);
    }
    const std::string generic =
        "scoring should either be a single string or callable for single metric evaluation or a list/tuple of "
        "strings or a dict of scorer name mapped to the callable for multiple metric evaluation. Got " +
        repr_text(scoring) + " of type " + text(py::type::of(scoring));
    if (PyList_Check(scoring.ptr()) || PyTuple_Check(scoring.ptr()) || PySet_Check(scoring.ptr())) {
        const std::string prefix = "The list/tuple elements must be unique strings of predefined scorers. ";
        py::object keys;
        try {
            // Elements that cannot be hashed, such as a nested list, raise TypeError in set; that
            // is turned into the ValueError used for the other malformed lists.
            keys = builtins().attr("set")(scoring);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            zp::raise(PyExc_ValueError, prefix);
        }
        // The set drops repeats, so a shorter set reveals them: ['r2', 'r2'] has length 2 but a
        // set of size 1.
        if (py::len(keys) != py::len(scoring))
            zp::raise(PyExc_ValueError, prefix + "Duplicate elements were found in the given list. " + repr_of_repr(scoring));
        if (py::len(keys) > 0) {
            bool all_text = true, any_callable = false;
            for (py::handle k : keys) {
                if (!PyUnicode_Check(k.ptr())) all_text = false;
                if (PyCallable_Check(k.ptr())) any_callable = true;
            }
            // A callable in the list gets its own message, since the remedy differs: callables
            // need a dictionary that names them.
            if (!all_text) {
                if (any_callable)
                    zp::raise(PyExc_ValueError, prefix +
                                                    "One or more of the elements were callables. Use a dict of score "
                                                    "name mapped to the scorer callable. Got " +
                                                    repr_of_repr(scoring));
                zp::raise(PyExc_ValueError,
                          prefix + "Non-string types were found in the given list. Got " + repr_of_repr(scoring));
            }
            py::dict scorers;
            // Iterates over the original argument, not over keys, so that a list's order carries
            // over to the scores.
            for (py::handle name : scoring) scorers[name] = scorer_of(name);
            return py::make_tuple(scorers, true);
        }
        zp::raise(PyExc_ValueError, prefix + "Empty list was given. " + repr_of_repr(scoring));
    }
    if (PyDict_Check(scoring.ptr())) {
        py::object keys = builtins().attr("set")(scoring);
        for (py::handle k : keys)
            if (!PyUnicode_Check(k.ptr()))
                zp::raise(PyExc_ValueError,
                          "Non-string types were found in the keys of the given dict. scoring=" + repr_of_repr(scoring));
        if (py::len(keys) == 0) zp::raise(PyExc_ValueError, "An empty dict was passed. " + repr_of_repr(scoring));
        py::dict scorers;
        for (py::handle item : scoring.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            // The names are free text; the values are resolved one by one, so a dictionary may mix
            // metric names and callables.
            scorers[pair[0]] = scorer_of(pair[1]);
        }
        return py::make_tuple(scorers, true);
    }
    zp::raise(PyExc_ValueError, generic);
}

py::object aggregate_score_dicts(py::object scores) {
    // The first dictionary sets the keys. A key missing from a later one raises KeyError, extra
    // keys are left out, and an empty sequence fails at this lookup. [{'a': 1}, {'a': 3}] gives
    // {'a': array([1, 3])}.
    py::object first = scores[py::int_(0)];
    py::object asarray = G("np").attr("asarray");
    py::dict out;
    for (py::handle key : first) {
        py::list values;
        for (py::handle s : scores) values.append(py::reinterpret_borrow<py::object>(s)[key]);
        out[key] = asarray(values);
    }
    return std::move(out);
}

py::object index_param_value(py::object X, py::object v, py::object indices) {
    py::object num_samples = G("_num_samples");
    // Comes before the sample count, which would raise for a plain scalar. With 100 samples in X,
    // a weight array of length 100 is cut to the fold, while a list of length 3 is passed on
    // whole.
    if (!py::bool_(G("_is_arraylike")(v))) return v;
    if (!num_samples(v).equal(num_samples(X))) return v;
    // Compressed sparse row form supports picking rows, which some other sparse formats, such as
    // coordinate form, do not.
    if (py::bool_(G("sp").attr("issparse")(v))) v = v.attr("tocsr")();
    return G("_safe_indexing")(v, indices);
}

}  // namespace

// The pair from _check_multimetric_scoring holds a dictionary even for a single metric. Without
// is_multimetric, _score therefore needs the entry under 'score', not the dictionary.
void define_scoring(py::module_ &m) {
    zp::def(m, "_index_param_value", "(X, v, indices)", index_param_value,
            "The rows of a per-sample fit parameter `v` that `indices` selects (sparse values in compressed sparse "
            "row form); a value that is not array-like, or whose number of samples differs from that of `X`, is "
            "returned unchanged.");
    zp::def(m, "_aggregate_score_dicts", "(scores)", aggregate_score_dicts,
            "One dictionary of arrays from a sequence of test-score dictionaries, keyed as the first one.");
    zp::def(m, "_multimetric_score", "(estimator, X_test, y_test, scorers)", multimetric_score,
            "The test-score dictionary: every scorer of `scorers` called in order, each result a plain number.");
    zp::def(m, "_score", "(estimator, X_test, y_test, scorer, is_multimetric=False)", score,
            "One scorer's result as a plain number, or with `is_multimetric` the test-score dictionary of a "
            "dictionary of scorers.");
    zp::def(m, "_check_multimetric_scoring", "(estimator, scoring=None)", check_multimetric_scoring,
            "The Scorers dictionary of a scoring argument and whether it names several metrics.");
}

}  // namespace pipe_tools
