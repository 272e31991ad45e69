// The search core of the max-min parents-and-children causal discovery over lagged
// series: parameters, data set-up, single tests, and the two phases (forward selection
// by maximum minimum association, pruning by maximum p-value).
//
// Every method is a handle, so a subclass (or an instance attribute) that replaces one
// is the one the others call.  When nothing of the search and of its tester is replaced
// and the tester is the package's partial-correlation test, a target's phase runs in C++
// on index spans and tests the core's own data set in place (equal results; searches
// that share the tester at the same time stay correct).
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include "zentra/domain/causal_tests.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zc = zentra::py::causal;
using namespace pybind11::literals;

namespace {

// ---------------------------------------------------------------- helpers

void say(const py::object &text) { py::print(text); }
void say(const char *text) { py::print(py::str(text)); }

// "fmt" % args / "fmt".format(*args), Python's own formatting
py::object percent(const char *fmt, py::tuple args) { return py::str(fmt).attr("__mod__")(args); }
// Formats with Python's str.format, so floats and lists print exactly as Python shows them, and
// the C++ search and the handle-based search write the same lines.
template <class... A>
py::object braces(const char *fmt, A &&...args) {
    return py::str(fmt).attr("format")(std::forward<A>(args)...);
}

// Reads `verbosity` from the object at the time of the call and compares with Python's own
// operator, so a change of the attribute takes effect at the next check.
bool above(py::handle self, int level) { return zp::py_gt(self.attr("verbosity"), py::int_(level)); }

// The line is printed with no look at the verbosity; callers go on with a p-value of 1.0.
void report_exception(const py::error_already_set &e) {
    say(braces("exception found: {}. skipping test.", e.value()));
}

// New containers: pybind11's py::list(x) and py::dict(x) return x itself when it already is one.
py::list list_copy(py::handle seq) {
    PyObject *out = PySequence_List(seq.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}
py::dict dict_copy(py::handle d) {
    // The copy is shallow: lists and dictionaries held as values stay shared with the source.
    PyObject *out = PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr()) : PyObject_CallOneArg((PyObject *)&PyDict_Type, d.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(out);
}

// Lexicographic combinations of `size` positions out of n: calls f(positions) for each;
// f returns false to stop.  Their number grows exponentially with n, so a pending Ctrl-C
// is looked for before each one.
template <class F>
void combinations(std::size_t n, std::size_t size, F &&f) {
    // No subset is larger than the set, so f is not called at all here. For size 0 it is called
    // once, with the empty selection.
    if (size > n) return;
    std::vector<std::size_t> idx(size);
    for (std::size_t i = 0; i < size; ++i) idx[i] = i;
    for (;;) {
        zp::check_interrupt();
        // f gets a reference to the one vector that is advanced in place, so a caller that wants
        // to keep a selection must copy it.
        if (!f(idx)) return;
        if (size == 0) return;
        // Looks from the right for the last position that can still grow; position i - 1 is
        // exhausted at n - size + i - 1. With n = 3 and size = 2, [0, 2] has its second entry at
        // the limit 2, so the first one grows.
        std::size_t i = size;
        while (i > 0 && idx[i - 1] == n - size + i - 1) --i;
        if (i == 0) return;
        // Advances that entry and resets the ones behind it to the smallest increasing run, which
        // turns [0, 2] into [1, 2]. For n = 3 and size = 2 the whole sequence is [0, 1], [0, 2],
        // [1, 2].
        ++idx[i - 1];
        for (std::size_t k = i; k < size; ++k) idx[k] = idx[k - 1] + 1;
    }
}

py::list list_of(const py::list &items, const std::vector<std::size_t> &idx) {
    py::list out;
    for (std::size_t i : idx) out.append(items[i]);
    return out;
}
py::tuple tuple_of(const py::list &items, const std::vector<std::size_t> &idx) {
    py::tuple out(idx.size());
    for (std::size_t k = 0; k < idx.size(); ++k) out[k] = items[idx[k]];
    return out;
}

// An exact integer position (int or numpy integer, not bool), or nothing.
std::optional<std::int64_t> exact_position(py::handle v) {
    // Bools and floats are refused first, even where a subclass defines __index__, because True or
    // 1.0 as a column position must take the general path with its own errors.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()) || PyFloat_Check(v.ptr())) return std::nullopt;
    // Other objects with __index__ are refused too: only ints and numpy integers are known to
    // behave like the plain number the C++ search would use in their place.
    if (!PyLong_Check(v.ptr()) && !zp::is_instance(v, zp::lib::numpy().attr("integer"))) return std::nullopt;
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) {
        // Clears the pending error, because an empty result tells the caller to take another path
        // and must not leave an exception set.
        zp::drop_error();
        return std::nullopt;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
        zp::drop_error();
        return std::nullopt;
    }
    return value;
}

// ---------------------------------------------------------------- construction

struct CoreParams {
    // The objects are kept as Python values, unconverted, so that comparisons and arithmetic
    // follow Python's rules; the C++ search converts what it needs by itself. `dataset` and
    // `ground_truth` have no field here.
    py::object K, cond_ind_test, phase1_alpha, seed, selected_parents, selected_variables, subsample, tau_max, verbosity;
    template <class D>
    static void declare(D &d) {
        d.param("dataset", zp::required,
                "The data set: a two-dimensional numeric array, rows time steps, columns variables. Handed to "
                "the tester at construction; not stored as a parameter (listed as None).")
            .not_stored();
        d.param("cond_ind_test", &CoreParams::cond_ind_test, nullptr, "The conditional-independence tester (set_data, run_test, measure, "
                                          "set_params); construction needs one.");
        d.param("phase1_alpha", &CoreParams::phase1_alpha, 0.2, "Significance level of phase 1.");
        // With four candidates and K = 2 the conditioning sets have sizes 4, 3 and 2; with one
        // candidate they would run down to 0.
        d.param("K", &CoreParams::K, 2, "Phase 1 tries conditioning sets of the candidate list's length down to that length "
                        "minus K, not below 0.");
        d.param("tau_max", &CoreParams::tau_max, 1, "Maximum time lag; the data set-up shortens the row range by twice this value.");
        d.param("subsample", &CoreParams::subsample, 1.0, "Fraction of the shuffled row positions kept in `dataframe_idx`.");
        d.param("selected_variables", &CoreParams::selected_variables, nullptr, "The target column positions, in order; None: all.");
        d.param("selected_parents", &CoreParams::selected_parents, nullptr, "The pool of possible parents of every target, as given; None: "
                                             "every variable other than the target.");
        d.param("ground_truth", nullptr, "Kept; not read.");
        d.param("verbosity", &CoreParams::verbosity, 0, "Print level of the phases; 0 prints nothing but failed tests.");
        d.param("seed", &CoreParams::seed, 0, "Seed with which the data set-up reseeds numpy's global generator.");
        // `dataset` is missing from this list because it is declared as not stored.
        d.store_order({"verbosity", "K", "tau_max", "phase1_alpha", "selected_variables", "selected_parents",
                       "cond_ind_test", "ground_truth", "subsample", "seed"});
    }
};

// The kept count floor(L * subsample), all L when the product exceeds L, none below 0: an infinite
// subsample keeps all or none as its sign says (with no position at all, L * inf is NaN: none).
py::object kept_count(py::object count, py::handle subsample) {
    // For count = 96, a subsample of 0.5 keeps 48, 1.5 gives 144 and is cut to 96, and -0.5 gives
    // -48 and is raised to 0.
    py::object product = zp::py_mul(count, subsample);
    // NaN and infinity are settled before the conversion to int, which raises in Python for both.
    if (const std::optional<double> v = zp::float_value(product)) {
        if (std::isnan(*v)) return py::int_(0);
        if (std::isinf(*v)) return *v > 0 ? count : py::object(py::int_(0));
    }
    py::object keep = zp::py_int(product);
    if (zp::py_gt(keep, count)) keep = count;
    if (zp::py_lt(keep, py::int_(0))) keep = py::int_(0);
    return keep;
}

void set_data(py::object self, py::object dataset) {
    py::object np = zp::lib::numpy();
    // a NaN share keeps no definite count of positions: refused before the tester gets the data
    py::object subsample = zp::read<CoreParams>(self).subsample;
    // This check comes first, so a refused subsample leaves both the tester and the object's
    // attributes as they were.
    if (zp::is_nan_number(subsample))
        zp::raise_wrong_value(zp::Where::parameter_of(zp::class_name_of(self), "subsample"),
                              "a share of the row positions to keep (a number, not NaN)", subsample);
    zp::read<CoreParams>(self).cond_ind_test.attr("set_data")(dataset);
    // The shape must unpack into exactly two entries: T rows are time steps and N columns are
    // variables.
    auto [T, N] = zp::unpack_pair(dataset.attr("shape"));
    self.attr("T") = T;
    self.attr("N") = N;
    py::object selected = zp::read<CoreParams>(self).selected_variables;
    // Positions must lie in 0..N-1; a negative index counting from the end is refused, unlike in
    // numpy indexing.
    if (!selected.is_none()) {
        for (py::handle v : selected)
            if (zp::py_lt(v, py::int_(0)) || zp::py_ge(v, N))
                zp::raise(PyExc_ValueError, "selected_variables must be within 0..N-1");
    } else {
        // The full range is written back to the attribute, because both phases iterate
        // `selected_variables` and None could not be iterated.
        self.attr("selected_variables") = np.attr("arange")(N);
    }
    // Reseeding right before the shuffle makes the kept positions repeatable for a given seed. The
    // generator is numpy's global one, so constructing a search also changes what other code in
    // the process draws next.
    zp::lib::numpy_random().attr("seed")(zp::read<CoreParams>(self).seed);
    // T = 100 and tau_max = 2 leave L = 96 positions, 0 to 95. A series too short for the lag
    // gives a negative L, which the next line turns into 0.
    py::object L = zp::py_sub(T, zp::py_mul(py::int_(2), zp::read<CoreParams>(self).tau_max));
    py::object count = zp::py_gt(L, py::int_(0)) ? L : py::object(py::int_(0));
    py::object positions = np.attr("arange")(count);
    zp::lib::numpy_random().attr("shuffle")(positions);
    py::object keep = kept_count(count, subsample);
    // Takes the first `keep` entries of the shuffled positions, which makes them a random sample
    // without repeats.
    self.attr("dataframe_idx") = positions[py::slice(py::none(), keep, py::none())];
    // the core's own reference to its data set: the package's tester tests on it directly
    self.attr("_data") = dataset;
}

const zp::Method kSetDataSetup{"_set_data", "(self, dataset)", set_data,
                               "The data set-up: hands the data set to the tester, takes T and N from its shape, "
                               "checks (or fills in) selected_variables, reseeds numpy's global generator with "
                               "`seed` and keeps ⌊L·subsample⌋ shuffled row positions of 0 .. L-1, "
                               "L = T - 2·tau_max, as `dataframe_idx`."};

py::object set_params(zp::Args &args) {
    py::object self = args.self();
    py::dict given = args.var_kwargs();
    py::dict tester_params;
    // The listing of valid names is taken once, before any attribute is changed, and serves for
    // the whole call.
    py::dict valid = self.attr("get_params")("deep"_a = true);
    const std::string marker = "cond_ind_test__";
    for (auto item : given) {
        const std::string name = py::str(item.first);
        // The marker may stand anywhere in the name, so both cond_ind_test__alpha and
        // search__cond_ind_test__alpha hand `alpha` to the tester. The plain name cond_ind_test
        // lacks the trailing underscores and is handled below as a parameter of the search itself.
        const auto at = name.find(marker);
        if (at != std::string::npos) {
            std::string rest = name.substr(at + marker.size());
            const auto again = rest.find(marker);
            if (again != std::string::npos) rest = rest.substr(0, again);
            tester_params[py::str(rest)] = item.second;
            continue;
        }
        // Only the text after the last double underscore counts, so search__K sets K.
        const auto last = name.rfind("__");
        const std::string key = last == std::string::npos ? name : name.substr(last + 2);
        if (!valid.contains(py::str(key)))
            zp::raise(PyExc_ValueError, "Invalid parameter " + key + " for estimator " + std::string(py::str(self)) +
                                            ". Check the list of available parameters with "
                                            "`estimator.get_params().keys()`.");
        py::setattr(self, key.c_str(), item.second);
    }
    // The tester is read after the loop, so when one call replaces cond_ind_test and also gives
    // tester parameters, the new tester receives them. The call is made even when nothing was
    // collected.
    zp::read<CoreParams>(self).cond_ind_test.attr("set_params")(**tester_params);
    return self;
}

// ---------------------------------------------------------------- single tests

// The search tests on its own data set when the tester is the package's own, unchanged.
std::optional<zc::DataView> own_view(py::handle self, py::handle tester) {
    // A replaced or modified tester must run its own run_test, so there is no view for it and the
    // caller goes through Python.
    if (!zc::is_own_tester(tester)) return std::nullopt;
    // Looks straight into the instance dictionary, so only a `_data` stored on this object counts;
    // a class attribute or property of that name is not consulted.
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return std::nullopt;
    // The reference is borrowed from the dictionary. Without an entry, as before the data set-up
    // has run, the result is empty and the tester is called normally.
    PyObject *data = PyDict_GetItemString(*dict, "_data");
    if (!data) return std::nullopt;
    return zc::view_of(data);
}

// Runs one test of the package's tester directly on the view. Its argument checks raise Python
// exceptions, which `pval` turns into a printed line and a p-value of 1.0.
py::object own_run_test(const zc::DataView &view, py::handle x, py::handle y, py::object z, py::handle tau) {
    if (!zp::py_lt(x, py::int_(view.N)))
        zp::raise(PyExc_AssertionError, "x should be an integer index less than total number of vars");
    if (!zp::py_lt(y, py::int_(view.N)))
        zp::raise(PyExc_AssertionError, "y should be an integer index less than total number of vars");
    // `maxpval` passes non-empty conditioning sets as tuples, so a tuple is turned into a list
    // before the list check.
    if (PyTuple_Check(z.ptr())) z = py::list(z);
    if (!PyList_Check(z.ptr())) zp::raise(PyExc_AssertionError, "z should be a list of integers");
    if (!zp::py_gt(tau, py::int_(0))) zp::raise(PyExc_AssertionError, "tau_max should be at least 1");
    // Refuses bools, floats and other non-integers with the wording numpy uses for a bad index.
    auto position = [](py::handle v) {
        auto p = exact_position(v);
        if (!p)
            zp::raise(PyExc_IndexError, "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and "
                                        "integer or boolean arrays are valid indices");
        return *p;
    };
    std::vector<std::int64_t> zi;
    const std::int64_t xi = position(x), yi = position(y);
    for (py::handle c : z) zi.push_back(position(c));
    // The lag goes through __index__, so a float such as 1.0 passes the comparison above but
    // raises TypeError here.
    py::object tau_index = py::reinterpret_steal<py::object>(PyNumber_Index(tau.ptr()));
    if (!tau_index) throw py::error_already_set();
    return py::float_(zc::lagged_pvalue(view, xi, yi, zi, tau_index.cast<std::int64_t>()));
}

py::object pval(py::object self, py::object parent, py::object target, py::object cond, py::object tau_max) {
    try {
        py::object tester = zp::read<CoreParams>(self).cond_ind_test;
        // The view is looked up for every test, so a tester or data set exchanged between two
        // calls is noticed.
        if (auto view = own_view(self, tester)) return own_run_test(*view, parent, target, cond, tau_max);
        return tester.attr("run_test")(parent, target, cond, tau_max);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception and are passed on, so a
        // search can still be stopped.
        if (!zp::is_exception(e)) throw;
        report_exception(e);
        // 1.0 reads as no evidence of a link: for an alpha of at most 1 the association becomes 0
        // in phase 1, and in phase 2 the candidate is dropped.
        return py::float_(1.0);
    }
}

const zp::Method kPval{"_pval", "(self, parent, target, cond, tau_max)", pval,
                       "The p-value of the tester's run_test for parent, target, cond and tau_max. A test that "
                       "raises an Exception prints \"exception found: {}. skipping test.\" (at every verbosity) "
                       "and gives 1.0."};

// Goes through the `_pval` handle, so a subclass that replaces that method is respected. With
// alpha = 0.2, p = 0.05 gives 0.15 and p = 0.5 gives 0.
py::object assoc(py::object self, py::object parent, py::object target, py::object cond, py::object alpha,
                 py::object tau_max) {
    py::object p = kPval(self, parent, target, cond, tau_max);
    // The direction of the comparison matters: alpha < NaN is false, so a NaN p-value is chosen
    // and carried into the result. With the operands swapped it would turn into an association of
    // 0.
    py::object low = zp::py_lt(alpha, p) ? alpha : p;
    return zp::py_sub(alpha, low);
}

const zp::Method kAssoc{"_assoc", "(self, parent, target, cond, alpha, tau_max)", assoc,
                        "The association alpha - min(alpha, p) of the p-value p of `_pval`: positive exactly when "
                        "p is below alpha; a p-value that is not a number gives one that is not a number."};

// ---------------------------------------------------------------- fast search (own tester)

// Everything a target's search needs when nothing of the search or of the tester is
// replaced: positions as integers, the Python objects kept only for results and prints.
struct FastSearch {
    zc::DataView view;
    std::int64_t tau = 1;
    py::object tau_obj;
    int verbosity_level = 0;  // 0, 1 (>0) or 2 (>1)

    // Follows the same error rule as `pval`, which the C++ search bypasses: an Exception is
    // printed and counts as 1.0, anything else is passed on.
    double test(std::int64_t x, std::int64_t y, std::span<const std::int64_t> z) const {
        try {
            return zc::lagged_pvalue(view, x, y, z, tau);
        } catch (py::error_already_set &e) {
            if (!zp::is_exception(e)) throw;
            report_exception(e);
            return 1.0;
        }
    }
};

// Maps the attribute to the three levels the C++ search tells apart: 5 gives 2, 1 gives 1, 0 gives
// 0. The higher level has to be tested first.
int verbosity_level(py::handle self) { return above(self, 1) ? 2 : above(self, 0) ? 1 : 0; }

// The search may run in C++ when the core's methods and the tester are the package's own.
bool own_search(py::handle self, std::initializer_list<const zp::MethodBase *> handles);

// Collects what the C++ search needs, or returns nothing when one condition fails and the caller
// must use the Python-visible methods. `handles` must name every method the C++ code would bypass;
// one left out would make a subclass's replacement be ignored.
std::optional<FastSearch> fast_search(py::handle self, py::handle tau_max,
                                      std::initializer_list<const zp::MethodBase *> handles) {
    if (!own_search(self, handles)) return std::nullopt;
    auto tau = exact_position(tau_max);
    if (!tau) return std::nullopt;
    auto view = own_view(self, zp::read<CoreParams>(self).cond_ind_test);
    if (!view) return std::nullopt;
    FastSearch s;
    s.view = std::move(*view);
    s.tau = *tau;
    s.tau_obj = py::reinterpret_borrow<py::object>(tau_max);
    // Fixed here for the whole target, whereas the handle-based search reads the attribute again
    // as it goes.
    s.verbosity_level = verbosity_level(self);
    return s;
}

// Forward selection for one target without calls through the method handles. Requires pos[k] to be
// the integer value of pool[k], with no value twice, and jpos to be that of j. Pool indices are
// used inside; the original objects go into the results and prints.
py::dict phase1_fast(py::object self, const FastSearch &s, py::object j, std::int64_t jpos, const py::list &pool,
                     const std::vector<std::int64_t> &pos, py::object alpha_obj) {
    const double alpha = alpha_obj.cast<double>();
    const std::size_t P = pos.size();
    // `_minassocs` starts at alpha for every pool member; the values are the floats the
    // Python search would hold (alpha itself until a member is tested)
    std::vector<double> minassoc(P, alpha);
    std::vector<char> tested(P, 0);
    std::vector<std::size_t> chosen;  // pool indices, in order of addition
    std::vector<char> in_list(P, 0);
    std::optional<std::size_t> last;
    const std::int64_t K = zp::as_integer(zp::read<CoreParams>(self).K, "K");
    std::vector<std::int64_t> cond;
    py::list cand;
    for (;;) {
        // One round: each pool member not yet chosen gets its minimum association, and the largest
        // one wins. With alpha = 0.2 and first-round p-values 0.05 and 0.01 the associations are
        // 0.15 and 0.19, so the second member is added.
        double max_assoc = 0.0;
        std::optional<std::size_t> max_node;
        for (std::size_t x = 0; x < P; ++x) {
            if (in_list[x]) continue;
            double a;
            if (chosen.empty()) {
                const double p = s.test(pos[x], jpos, {});
                a = alpha - (alpha < p ? alpha : p);
                if (s.verbosity_level > 1)
                    say(braces("\t\t link X{} --> X{} , S: [], assoc: {}", pool[x], j, py::float_(a)));
            } else {
                // Starts from the minimum of the earlier rounds. Subsets without the newest member
                // were already tested then, at sizes that cover the ones needed now, so this round
                // tests only subsets that contain it.
                double m = minassoc[x] < alpha ? minassoc[x] : alpha;
                const std::int64_t len = static_cast<std::int64_t>(chosen.size());
                // An exclusive lower bound: 3 chosen members with K = 1 give 1, so the sizes 3 and
                // 2 are visited; -1 lets the size reach 0.
                const std::int64_t min_size = std::max<std::int64_t>(-1, len - K - 1);
                bool done = false;
                for (std::int64_t i = len; i > min_size && !done; --i) {
                    // An association is not negative, so a minimum of 0 cannot fall further. This
                    // is checked between sizes; the subsets of a size already begun are all
                    // tested.
                    if (m == 0.0) {
                        done = true;
                        break;
                    }
                    combinations(chosen.size(), static_cast<std::size_t>(i), [&](const std::vector<std::size_t> &idx) {
                        bool has_last = false;
                        // Skips the subsets without the newest member. The empty subset never
                        // contains it, so a pass with size 0 runs no test.
                        for (std::size_t q : idx) has_last = has_last || chosen[q] == *last;
                        if (!has_last) return true;
                        cond.clear();
                        // Translates twice: idx selects among the chosen members, `chosen` gives
                        // the pool index, and `pos` gives the column in the data.
                        for (std::size_t q : idx) cond.push_back(pos[chosen[q]]);
                        const double p = s.test(pos[x], jpos, cond);
                        const double aux = alpha - (alpha < p ? alpha : p);
                        if (s.verbosity_level > 1) {
                            py::list S;
                            for (std::size_t q : idx) S.append(pool[chosen[q]]);
                            say(braces("\t\t link X{} --> X{} , S: {}, assoc: {}", pool[x], j, S, py::float_(aux)));
                        }
                        // A NaN association fails this comparison and leaves the minimum as it
                        // was.
                        if (aux < m) m = aux;
                        return true;
                    });
                }
                a = m;
            }
            // Stored for every tested member, winner or not, because the next round starts from
            // it.
            minassoc[x] = a;
            tested[x] = 1;
            // The strict comparison keeps the earliest pool member on a tie and never selects a
            // NaN.
            if (a > max_assoc) {
                max_assoc = a;
                max_node = x;
            }
        }
        // Each further round adds one member, so there are at most as many additions as pool
        // members; the search ends when no association is positive.
        if (max_assoc > 0.0) {
            chosen.push_back(*max_node);
            in_list[*max_node] = 1;
            last = *max_node;
            cand.append(pool[*max_node]);
            if (s.verbosity_level > 1)
                say(py::str("Node X") + py::str(zp::py_int(pool[*max_node])) +
                    py::str(" added to candidate parents of X") + py::str(zp::py_int(j)));
        } else {
            break;
        }
    }
    py::dict work;
    for (std::size_t x = 0; x < P; ++x) work[pool[x]] = tested[x] ? py::object(py::float_(minassoc[x])) : alpha_obj;
    // Leaves the same two attributes behind that the handle-based search maintains, because
    // `_minassoc` and subclasses may read them afterwards.
    self.attr("_minassocs") = work;
    self.attr("last_node_added") = last ? py::object(pool[*last]) : py::object(py::none());
    py::dict result;
    result["parents"] = cand;
    // A copy, so that changing the returned dictionary does not alter `_minassocs`.
    result["minassocs"] = dict_copy(work);
    return result;
}

py::tuple phase2_fast(py::object self, const FastSearch &s, py::object j, std::int64_t jpos, py::list CPC,
                      const std::vector<std::int64_t> &pos) {
    (void)self;
    // the rotating pass over list indices; CPC itself is consumed and refilled at the end
    const std::size_t n = pos.size();
    // A queue of list indices. Each round takes the front one and puts it back at the end if it
    // survives, so after n rounds the survivors stand in their first order: A, B, C with B dropped
    // goes through B C A, then C A, and ends as A C.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // The members must be copied before the list is emptied at the end, since results and prints
    // still refer to them.
    py::list items = list_copy(CPC);
    std::vector<double> p(n, 0.0);
    std::vector<char> dropped(n, 0);
    std::vector<std::int64_t> cond;
    for (std::size_t round = 0; round < n; ++round) {
        const std::size_t var = order.front();
        // The candidate is removed before its tests, so it cannot appear in its own conditioning
        // sets. Those already dropped are gone from the queue too, which makes the outcome depend
        // on the order of the list.
        order.erase(order.begin());
        double max_pval;
        if (order.empty()) {
            max_pval = s.test(pos[var], jpos, {});
            if (s.verbosity_level > 1)
                say(braces("\t\t no link X{} --> X{} , S: [], pval: {}", items[var], j, py::float_(max_pval)));
        } else {
            max_pval = 0.0;
            std::vector<std::size_t> last_subset;
            bool stopped = false;
            // Visits every subset of the others, largest first: 3 other candidates mean 1 + 3 + 3
            // + 1 = 8 tests, unless the maximum reaches 1.0 earlier.
            for (std::int64_t i = static_cast<std::int64_t>(order.size()); i >= 0; --i) {
                // No p-value exceeds 1.0, so the smaller sizes need not be tested. The check
                // stands before each size, so the size that reached 1.0 has been finished.
                if (max_pval == 1.0) {
                    if (s.verbosity_level > 0) {
                        py::list S;
                        for (std::size_t q : last_subset) S.append(items[order[q]]);
                        say(braces("\t\t no link X{} --> X{} , S: {}, pval: {}", items[var], j, S,
                                   py::float_(max_pval)));
                    }
                    stopped = true;
                    break;
                }
                combinations(order.size(), static_cast<std::size_t>(i), [&](const std::vector<std::size_t> &idx) {
                    cond.clear();
                    for (std::size_t q : idx) cond.push_back(pos[order[q]]);
                    const double pv = s.test(pos[var], jpos, cond);
                    if (s.verbosity_level > 1) {
                        py::list S;
                        for (std::size_t q : idx) S.append(items[order[q]]);
                        say(braces("\t\t no link X{} --> X{} , S: {}, pval: {}", items[var], j, S, py::float_(pv)));
                    }
                    // NaN fails the comparison, so it does not replace the maximum; if every test
                    // gives NaN, the result stays 0.0 and the candidate is kept.
                    if (pv > max_pval) max_pval = pv;
                    last_subset = idx;
                    return true;
                });
            }
            (void)stopped;
        }
        p[var] = max_pval;
        // Only a maximum of exactly 1.0 drops the candidate, which includes one from a test that
        // raised; 0.999 keeps it.
        if (max_pval == 1.0)
            dropped[var] = 1;
        else
            order.push_back(var);
    }
    // CPC holds the survivors in their order; p maps them (in initial order of keys)
    if (PySequence_DelSlice(CPC.ptr(), 0, PY_SSIZE_T_MAX) != 0) throw py::error_already_set();
    // Refills the list object the caller passed in, so that object itself ends up holding the
    // survivors, as with the handle-based pass.
    for (std::size_t i : order) CPC.append(items[i]);
    py::dict pd;
    for (std::size_t i = 0; i < n; ++i)
        if (!dropped[i]) pd[items[i]] = py::float_(p[i]);
    return py::make_tuple(CPC, pd);
}

// ---------------------------------------------------------------- phase 1

py::object minassoc(py::object self, py::object var, py::object target, py::object locCPC, py::object alpha,
                    py::object tau_max);
const zp::Method kMinassoc{"_minassoc", "(self, var, target, locCPC, alpha, tau_max)", minassoc,
                           "The minimum association of var with target over the subsets of locCPC that hold the "
                           "candidate added last, sizes len(locCPC) down to len(locCPC) - K (not below 0), "
                           "starting from the carried minimum in `_minassocs`; with locCPC empty, the association "
                           "given the empty set."};

// Gives the same values as the inner part of `phase1_fast`, but through `_assoc` and with Python
// comparisons, so replaced methods and unusual number types work. The two must be changed
// together.
py::object minassoc(py::object self, py::object var, py::object target, py::object locCPC, py::object alpha,
                    py::object tau_max) {
    const bool v2 = above(self, 1);
    const py::ssize_t len = zp::length(locCPC);
    if (len == 0) {
        py::object a = kAssoc(self, var, target, py::list(), alpha, tau_max);
        if (v2) say(braces("\t\t link X{} --> X{} , S: [], assoc: {}", var, target, a));
        return a;
    }
    // Needs the entry that `_run_phase1_single` put into `_minassocs`; with a non-empty locCPC the
    // method cannot start without it.
    py::object carried = self.attr("_minassocs")[var];
    py::object m = zp::py_lt(carried, alpha) ? carried : alpha;
    const std::int64_t K = zp::as_integer(zp::read<CoreParams>(self).K, "K");
    // With len = 1 and K = 2 the bound is -1, so the sizes 1 and 0 are visited; with len = 4 and K
    // = 2 it is 1, so the sizes are 4, 3 and 2.
    const std::int64_t min_size = std::max<std::int64_t>(-1, static_cast<std::int64_t>(len) - K - 1);
    py::list items = list_copy(locCPC);
    py::object last = self.attr("last_node_added");
    for (std::int64_t i = len; i > min_size; --i) {
        if (zp::py_eq(m, py::float_(0.0))) return m;
        combinations(static_cast<std::size_t>(len), static_cast<std::size_t>(i),
                     [&](const std::vector<std::size_t> &idx) {
                         py::list S = list_of(items, idx);
                         // Membership is decided by Python equality with `last_node_added`, which
                         // must therefore be a member of locCPC for any test to run here.
                         if (!zp::contains(S, last)) return true;
                         py::object aux = kAssoc(self, var, target, S, alpha, tau_max);
                         // Builds the list anew for the print, so the line shows the right subset
                         // even if the method called above changed S.
                         if (v2) say(braces("\t\t link X{} --> X{} , S: {}, assoc: {}", var, target, list_of(items, idx), aux));
                         if (zp::py_lt(aux, m)) m = aux;
                         return true;
                     });
    }
    return m;
}

py::object run_phase1_single(py::object self, py::object j, py::object phase1_alpha, py::object tau_max);
const zp::Method kPhase1Single{"_run_phase1_single", "(self, j, phase1_alpha, tau_max=1)", run_phase1_single,
                               "Forward selection for target j: each iteration adds the pool member whose minimum "
                               "association is largest (the earliest on ties), until none is positive. Returns "
                               "{\"parents\": the candidate list, \"minassocs\": a copy of `_minassocs`}."};

py::list pool_of(py::handle self, py::handle j) {
    py::object parents = zp::read<CoreParams>(self).selected_parents;
    // A given pool is not filtered: the target itself or repeated values stay in it. A copy is
    // taken, so the parameter is not touched by the search.
    if (!parents.is_none()) return list_copy(parents);  // as given, in its order
    py::list pool;
    const std::int64_t N = zp::as_integer(self.attr("N"), "N");
    for (std::int64_t i = 0; i < N; ++i) {
        py::int_ v(i);
        // The target is left out by Python equality, so a numpy integer target works: N = 4 and j
        // = 2 give 0, 1, 3.
        if (!zp::py_eq(v, j)) pool.append(v);
    }
    return pool;
}

// One replaced method among the handles is enough to rule the C++ search out.
bool own_search(py::handle self, std::initializer_list<const zp::MethodBase *> handles) {
    for (const zp::MethodBase *h : handles)
        if (!h->runs_own(self)) return false;
    return true;
}

py::object run_phase1_single(py::object self, py::object j, py::object phase1_alpha, py::object tau_max) {
    py::list pool = pool_of(self, j);
    // Only an exact float alpha goes to the C++ search, which computes in double and returns
    // Python floats. An int, or a numpy float, whose results would have another type, takes the
    // general path.
    if (PyFloat_CheckExact(phase1_alpha.ptr())) {
        // These are the three methods `phase1_fast` replaces with its own code.
        if (auto s = fast_search(self, tau_max, {&kMinassoc, &kAssoc, &kPval})) {
            std::vector<std::int64_t> pos;
            std::unordered_set<std::int64_t> seen;
            bool ok = true;
            for (py::handle x : pool) {
                auto p = exact_position(x);
                // A repeated value is one key in `_minassocs` but would be two entries in the C++
                // arrays, so such a pool takes the general path.
                if (!p || !seen.insert(*p).second) {
                    ok = false;
                    break;
                }
                pos.push_back(*p);
            }
            auto jp = exact_position(j);
            if (ok && jp) return phase1_fast(self, *s, j, *jp, pool, pos, phase1_alpha);
        }
    }
    py::list cand;
    // Both attributes are reset for each target, because `_minassoc` reads them and would
    // otherwise use the state of the previous target.
    self.attr("last_node_added") = py::none();
    py::dict work;
    for (py::handle x : pool) work[x] = phase1_alpha;
    self.attr("_minassocs") = work;
    for (;;) {
        py::object max_assoc = py::int_(0);
        py::object max_node = py::none();
        py::list candidates;
        for (py::handle x : pool)
            if (!zp::contains(cand, x)) candidates.append(x);
        for (py::handle x : candidates) {
            py::object a = kMinassoc(self, py::reinterpret_borrow<py::object>(x), j, cand, phase1_alpha, tau_max);
            // Written through the attribute, where `_minassoc` finds it as the carried minimum in
            // the next round.
            self.attr("_minassocs")[x] = a;
            if (zp::py_gt(a, max_assoc)) {
                max_assoc = a;
                max_node = py::reinterpret_borrow<py::object>(x);
            }
        }
        if (!zp::py_gt(max_assoc, py::int_(0))) break;
        cand.append(max_node);
        // Must be set before the next round, whose tests are limited to subsets that hold this
        // member.
        self.attr("last_node_added") = max_node;
        if (above(self, 1))
            say(py::str("Node X") + py::str(zp::py_int(max_node)) + py::str(" added to candidate parents of X") +
                py::str(zp::py_int(j)));
    }
    py::dict result;
    result["parents"] = cand;
    result["minassocs"] = dict_copy(self.attr("_minassocs"));
    return result;
}

py::object run_phase1(py::object self, py::object phase1_alpha, py::object tau_max) {
    const bool v1 = above(self, 0);
    if (v1) {
        say("##########################");
        say("# Starting phase 1 of MMPC");
        say("##########################");
        say("\n\nParameters:");
        py::object selected = zp::read<CoreParams>(self).selected_variables;
        if (zp::py_lt(py::int_(zp::length(selected)), self.attr("N")))
            say(percent("selected_variables = %s", py::make_tuple(selected)));
        say(percent("independence test = %s", py::make_tuple(zp::read<CoreParams>(self).cond_ind_test.attr("measure"))) +
            percent("\ntau_max = %d", py::make_tuple(tau_max)) +
            percent("\nphase1_alpha = %s", py::make_tuple(phase1_alpha)));
        say("\n");
    }
    py::dict CPC;
    // The result dictionaries are attached before the loop and filled target by target, so results
    // already found remain on the object if a later target raises.
    self.attr("CPC") = CPC;
    py::dict minassocs;
    for (py::handle j : zp::read<CoreParams>(self).selected_variables) minassocs[j] = py::dict();
    self.attr("minassocs") = minassocs;
    for (py::handle jh : zp::read<CoreParams>(self).selected_variables) {
        py::object j = py::reinterpret_borrow<py::object>(jh);
        if (above(self, 0)) say(percent("\n## Variable %s", py::make_tuple(j)));
        // Called through its handle, so a replaced `_run_phase1_single` is used; it must return a
        // mapping with the keys parents and minassocs.
        py::object res = kPhase1Single(self, j, phase1_alpha, tau_max);
        self.attr("CPC")[j] = res["parents"];
        self.attr("minassocs")[j] = res["minassocs"];
        if (above(self, 0)) {
            say(percent("#candidate parents of variable X%d after Phase 1:", py::make_tuple(j)));
            py::object mj = self.attr("minassocs")[j];
            for (py::handle member : self.attr("CPC")[j])
                say(py::str("variable: ") + py::str(zp::py_int(member)) + py::str(" minassoc=") +
                    percent("%.6f", py::make_tuple(mj[member])));
            say("");
        }
    }
    py::dict out;
    // Only the outer dictionaries are copied; the candidate lists inside are the same objects as
    // in `CPC`.
    out["parents"] = dict_copy(self.attr("CPC"));
    out["minassocs"] = dict_copy(self.attr("minassocs"));
    return out;
}

const zp::Method kPhase1{"run_phase1", "(self, phase1_alpha, tau_max=1)", run_phase1,
                         "Phase 1 for every target of selected_variables, in order: `CPC` (candidate parents in "
                         "order of addition) and `minassocs` (final minimum association of every pool member). "
                         "Returns {\"parents\": copy of CPC, \"minassocs\": copy of minassocs}."};

// ---------------------------------------------------------------- phase 2

py::object maxpval(py::object self, py::object parent, py::object target, py::object CPC, py::object tau_max) {
    // The handle-based counterpart of the inner loop of `phase2_fast`. For CPC = [1, 3] it tests
    // (1, 3), (1), (3) and the empty set; p-values 0.02, 0.3, 0.1 and 0.01 give 0.3.
    const bool v2 = above(self, 1);
    const py::ssize_t len = zp::length(CPC);
    if (len == 0) {
        py::object pv = kPval(self, parent, target, py::list(), tau_max);
        if (v2) say(braces("\t\t no link X{} --> X{} , S: [], pval: {}", parent, target, pv));
        return pv;
    }
    py::list items = list_copy(CPC);
    py::object max_pval = py::float_(0.0);
    std::vector<std::size_t> last_subset;
    for (py::ssize_t i = len; i >= 0; --i) {
        // Checked before each size, so a maximum of 1.0 reached by the empty set ends the loop
        // normally, without this extra line.
        if (zp::py_eq(max_pval, py::float_(1.0))) {
            if (above(self, 0))
                say(braces("\t\t no link X{} --> X{} , S: {}, pval: {}", parent, target, list_of(items, last_subset),
                           max_pval));
            return max_pval;
        }
        combinations(static_cast<std::size_t>(len), static_cast<std::size_t>(i),
                     [&](const std::vector<std::size_t> &idx) {
                         // Non-empty conditioning sets are handed over as tuples and the empty one
                         // as a list, so a custom tester has to accept both.
                         py::object S = i == 0 ? py::object(py::list()) : py::object(tuple_of(items, idx));
                         py::object pv = kPval(self, parent, target, S, tau_max);
                         if (v2) say(braces("\t\t no link X{} --> X{} , S: {}, pval: {}", parent, target, list_of(items, idx), pv));
                         if (zp::py_gt(pv, max_pval)) max_pval = pv;
                         // A copy is needed, because `combinations` goes on changing the same
                         // vector.
                         last_subset = idx;
                         return true;
                     });
    }
    return max_pval;
}

const zp::Method kMaxpval{"_maxpval", "(self, parent, target, CPC, tau_max)", maxpval,
                          "The maximum p-value of parent with target over every subset of CPC, sizes from "
                          "len(CPC) down to 0, stopping before a size once it is 1.0."};

py::object run_phase2_single(py::object self, py::object j, py::object CPC, py::object tau_max) {
    // The fast pass empties and refills the object as a plain list, so list subclasses and other
    // sequences go through their own pop and append below.
    if (PyList_CheckExact(CPC.ptr())) {
        if (auto s = fast_search(self, tau_max, {&kMaxpval, &kPval})) {
            std::vector<std::int64_t> pos;
            bool ok = true;
            for (py::handle x : CPC) {
                auto p = exact_position(x);
                if (!p) {
                    ok = false;
                    break;
                }
                pos.push_back(*p);
            }
            // the fast pass keys by list position: members must be distinct values
            std::vector<std::int64_t> sorted = pos;
            std::sort(sorted.begin(), sorted.end());
            ok = ok && std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
            auto jp = exact_position(j);
            if (ok && jp) return phase2_fast(self, *s, j, *jp, py::reinterpret_borrow<py::list>(CPC), pos);
        }
    }
    // The length is taken before the loop, since the list shrinks and grows during it; each
    // original member then gets exactly one turn.
    const py::ssize_t n = zp::length(CPC);
    py::dict p;
    for (py::handle c : CPC) p[c] = py::float_(0.0);
    for (py::ssize_t r = 0; r < n; ++r) {
        // Popping first means CPC holds just the other candidates while `_maxpval` runs.
        py::object var = CPC.attr("pop")(0);
        py::object pv = kMaxpval(self, var, j, CPC, tau_max);
        p[var] = pv;
        if (zp::py_eq(p[var], py::int_(1))) {
            if (PyObject_DelItem(p.ptr(), var.ptr()) != 0) throw py::error_already_set();
        } else {
            CPC.attr("append")(var);
        }
    }
    return py::make_tuple(CPC, p);
}

const zp::Method kPhase2Single{"_run_phase2_single", "(self, j, CPC, tau_max)", run_phase2_single,
                               "Prunes target j's candidate list CPC in one rotating pass (the list is consumed and "
                               "refilled): each candidate gets its maximum p-value over the subsets of the others and "
                               "is dropped when it is exactly 1. Returns (survivors, candidate -> p-value)."};

py::object run_phase2(py::object self, py::object tau_max) {
    // Results of an earlier run are discarded here. From this point `predict` finds a dictionary
    // and no longer None, even before the first target is done.
    self.attr("pvalues_of_edges") = py::dict();
    self.attr("trimmed_CPC") = py::dict();
    if (above(self, 0)) {
        say("##########################");
        say("# Starting phase 2 of MMPC");
        say("##########################");
    }
    for (py::handle jh : zp::read<CoreParams>(self).selected_variables) {
        py::object j = py::reinterpret_borrow<py::object>(jh);
        if (above(self, 0)) say(percent("## Variable $X^%d$", py::make_tuple(j)));
        // The single-target step consumes its list, so it gets a copy and the phase-1 result in
        // `CPC` stays complete.
        py::object copy = list_copy(self.attr("CPC")[j]);
        // A replaced `_run_phase2_single` must return exactly two values, the survivors and their
        // p-values.
        auto [kept, pvals] = zp::unpack_pair(kPhase2Single(self, j, copy, tau_max));
        self.attr("trimmed_CPC")[j] = kept;
        self.attr("pvalues_of_edges")[j] = pvals;
        if (above(self, 0)) {
            py::object pj = self.attr("pvalues_of_edges")[j];
            for (py::handle c : self.attr("trimmed_CPC")[j])
                say(py::str("p-value of no edge between X^") + py::str(zp::py_int(c)) + py::str(" --> X^") +
                    py::str(zp::py_int(j)) + py::str(" : ") + percent("%.6f", py::make_tuple(pj[c])));
        }
    }
    py::dict out;
    out["parents"] = dict_copy(self.attr("trimmed_CPC"));
    out["pvalues"] = dict_copy(self.attr("pvalues_of_edges"));
    return out;
}

const zp::Method kPhase2{"run_phase2", "(self, tau_max=1)", run_phase2,
                         "Phase 2 for every target: `trimmed_CPC` (the candidates kept, in phase-1 order) and "
                         "`pvalues_of_edges` (their maximum p-values). Needs phase 1 first. Returns {\"parents\": "
                         "copy of trimmed_CPC, \"pvalues\": copy of pvalues_of_edges}."};

py::object fit(py::object self, py::object dataset, py::object Y) {
    (void)dataset;
    (void)Y;
    // Both values are read once, before phase 1, so the two phases use the same tau_max. Phase 2
    // depends on the `CPC` that phase 1 leaves on the object, which fixes the order of the calls.
    const auto p = zp::read<CoreParams>(self);
    kPhase1(self, p.phase1_alpha, p.tau_max);
    kPhase2(self, p.tau_max);
    return self;
}

const zp::Method kFit{"fit", "(self, dataset, Y=None)", fit,
                      "Runs phase 1 and phase 2 with the object's own tau_max and phase1_alpha on the data set of "
                      "the construction (the arguments are not used); returns the object."};

py::object predict(py::object self, py::object X) {
    // None is what construction stores, so it marks that phase 2 has not started yet. An empty
    // dictionary counts as a result.
    if (self.attr("pvalues_of_edges").is_none()) {
        // X only has to be something other than None to let the fit run; `fit` does not read it
        // and works on the data set given at construction.
        if (X.is_none()) zp::raise(PyExc_Exception, "please provide data");
        kFit(self, X, py::none());
    }
    return self.attr("pvalues_of_edges");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The search core and the two phases of the max-min parents-and-children causal discovery.";
    py::object composition = zp::import_attr("sklearn.utils.metaestimators", "_BaseComposition");
    py::object base_estimator = zp::import_attr("sklearn.base", "BaseEstimator");
    py::object transformer = zp::import_attr("sklearn.base", "TransformerMixin");

    zp::ClassBuilder c(
        m, "mmpcBase", {composition, base_estimator, transformer},
        "Search object of the max-min parents-and-children discovery over one multivariate series: it hands the "
        "data set to its conditional-independence tester, fixes the target variables, and runs phase 1 (forward "
        "selection of candidate parents by their maximum minimum association) and phase 2 (pruning by maximum "
        "p-value over the subsets of the other candidates; exponential in their number). Construction reseeds "
        "numpy's global generator with `seed`, which the package's tester draws its row shuffles from. Only the "
        "lag tau_max of a candidate is tested. The data set is not a stored parameter (`dataset` lists as None).");
    c.init<CoreParams>(
        [](zp::Args &args) {
            py::object self = args.self();
            // Set before the data set-up, so `predict` finds the attribute on every constructed
            // object.
            self.attr("pvalues_of_edges") = py::none();
            // Called through its handle, so a subclass's `_set_data` runs during construction. The
            // data set comes from the arguments because it is not among the stored parameters.
            kSetDataSetup(self, args["dataset"]);
        },
        "Stores the ten parameters other than `dataset` (verbosity, K, tau_max, phase1_alpha, "
        "selected_variables, selected_parents, cond_ind_test, ground_truth, subsample, seed) and runs the data "
        "set-up `_set_data`.");
    // scikit-learn's get_params reads an attribute for each constructor parameter; this
    // class-level None answers for `dataset`, which instances do not store under that name.
    c.attr("dataset", py::none());
    c.def(kSetDataSetup);
    c.def("set_params", "(self, **params)", set_params,
          "Sets parameters by name: a name holding \"cond_ind_test__\" goes to the tester under the text after it; "
          "any other name sets the attribute named by its text after the last \"__\" when the parameter listing "
          "has it, else raises ValueError. The tester's set_params is called last, with what was collected; "
          "returns the object. The data set-up is not repeated.");
    c.def(kPval);
    c.def(kAssoc);
    c.def(kPhase1);
    c.def(kPhase1Single);
    c.def(kMinassoc);
    c.def(kPhase2);
    c.def(kPhase2Single);
    c.def(kMaxpval);
    c.def(kFit);
    c.def("predict", "(self, X=None)", predict,
          "The edge p-values `pvalues_of_edges` (the object's own dictionary), running fit on X first when there is "
          "no result yet; without a result and without X raises Exception(\"please provide data\").");
    c.finish();
}
