// Contains implementation for feature based preprocessing.
//
// The rule tables of automatic feature construction (13 transformations of one column,
// 6 combinations of two columns, 2 rolling statistics), each a mapping from a key to a
// validity check, a numeric rule (numpy / pandas on whole columns) or the text of the
// new column's expression, and the construction search `construct_features`.
//
// Names of constructed features are printed SymPy expressions built from SymPy objects:
// every operand enters as one `Symbol` of its name (or as the expression of the
// constructed feature it is), so a column name is only ever data and a compound parent
// keeps its grouping (1/(a + b)).
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zentra/py/compare.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Besides imported names, the search reads its rule tables through this object, under the
// attribute names set in the module body. Renaming one of those attributes there breaks the lookup
// in round.
zp::Globals G;



// For a column the result is a column of flags, not one truth value, so callers reduce it with
// all_of or any_of; for a single number py_truth is enough.
py::object compare(py::handle x, double value, int op) { return zp::py_compare_object(x, py::float_(value), op); }

py::object negative(py::handle x) {
    // The C call returns a new reference, or null with the Python error already set, so the error
    // is thrown at once and the reference is taken over without another increment.
    PyObject *r = PyNumber_Negative(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object power(py::handle a, py::handle b) {
    // None as the third argument means no modulus, which makes this the plain a ** b.
    PyObject *r = PyNumber_Power(a.ptr(), b.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A missing value compares false with <, > and >=, so one NaN fails such a check for the whole
// column; with != it compares true and passes, leaving the finite test in usable to reject the
// result.
py::object all_of(py::handle v) { return zp::np().attr("all")(v); }
py::object any_of(py::handle v) { return zp::np().attr("any")(v); }
py::object always() { return py::bool_(true); }

std::string text(py::handle v) { return py::str(v); }

// ---------------------------------------------------------------- rule tables

struct Transformation {
    // The members are plain function pointers, so the lambdas in the table cannot capture
    // anything. The search calls check and rule but uses the expression table only to see that a
    // key exists; the names come from Sympy.
    const char *key;
    py::object (*check)(py::object);
    py::object (*rule)(py::object);
    std::string (*expression)(py::object);
};

// The bounds keep results moderate: exp stays below about 22,026, 2^ below 2 to the 50th, squares
// and cubes below 1e12. abs applies only when a negative value is present, since otherwise it
// would repeat the column. log accepts 0, whose minus infinity is then rejected by usable. A key
// added here also needs a branch in Sympy::transformed, or the search raises ValueError for it.
const Transformation kTransformations[] = {
    {"exp", [](py::object x) { return all_of(compare(x, 10, Py_LT)); },
     [](py::object x) { return zp::np().attr("exp")(x); }, [](py::object x) { return "exp(" + text(x) + ")"; }},
    {"exp-", [](py::object x) { return all_of(compare(negative(x), 10, Py_LT)); },
     [](py::object x) { return zp::np().attr("exp")(negative(x)); },
     [](py::object x) { return "exp(-" + text(x) + ")"; }},
    {"log", [](py::object x) { return all_of(compare(x, 0, Py_GE)); },
     [](py::object x) { return zp::np().attr("log")(x); }, [](py::object x) { return "log(" + text(x) + ")"; }},
    {"abs", [](py::object x) { return any_of(compare(x, 0, Py_LT)); },
     [](py::object x) { return zp::np().attr("abs")(x); }, [](py::object x) { return "Abs(" + text(x) + ")"; }},
    {"sqrt", [](py::object x) { return all_of(compare(x, 0, Py_GE)); },
     [](py::object x) { return zp::np().attr("sqrt")(x); }, [](py::object x) { return "Sqrt(" + text(x) + ")"; }},
    {"sin", [](py::object) { return always(); }, [](py::object x) { return zp::np().attr("sin")(x); },
     [](py::object x) { return "Sin(" + text(x) + ")"; }},
    {"cos", [](py::object) { return always(); }, [](py::object x) { return zp::np().attr("cos")(x); },
     [](py::object x) { return "Cos(" + text(x) + ")"; }},
    {"2^", [](py::object x) { return all_of(compare(x, 50, Py_LT)); },
     [](py::object x) { return zp::np().attr("power")(2.0, x); }, [](py::object x) { return "2 ** " + text(x); }},
    {"^2", [](py::object x) { return all_of(compare(zp::np().attr("abs")(x), 1000000, Py_LT)); },
     [](py::object x) { return power(x, py::int_(2)); }, [](py::object x) { return text(x) + " ** 2"; }},
    {"^3", [](py::object x) { return all_of(compare(zp::np().attr("abs")(x), 10000, Py_LT)); },
     [](py::object x) { return power(x, py::int_(3)); }, [](py::object x) { return text(x) + " ** 3"; }},
    {"1+", [](py::object) { return always(); }, [](py::object x) { return py::object(py::int_(1) + x); },
     [](py::object x) { return "1 + " + text(x); }},
    {"1-", [](py::object) { return always(); }, [](py::object x) { return py::object(py::int_(1) - x); },
     [](py::object x) { return "1 - " + text(x); }},
    {"1/", [](py::object x) { return all_of(compare(x, 0, Py_NE)); },
     [](py::object x) { return py::object(py::int_(1) / x); }, [](py::object x) { return "1 / " + text(x); }},
};

struct Combination {
    const char *key;
    py::object (*check)(py::object, py::object);
    py::object (*rule)(py::object, py::object);
    std::string (*expression)(py::object, py::object);
};

// Differences and quotients appear in both directions because the search visits each pair only
// once. The checks of the two quotients look only at the column that divides. Each key needs its
// counterpart in Sympy::combined.
const Combination kCombinations[] = {
    {"x+y", [](py::object, py::object) { return always(); }, [](py::object x, py::object y) { return x + y; },
     [](py::object x, py::object y) { return text(x) + " + " + text(y); }},
    {"x*y", [](py::object, py::object) { return always(); }, [](py::object x, py::object y) { return x * y; },
     [](py::object x, py::object y) { return text(x) + " * " + text(y); }},
    {"x-y", [](py::object, py::object) { return always(); }, [](py::object x, py::object y) { return x - y; },
     [](py::object x, py::object y) { return text(x) + " - " + text(y); }},
    {"y-x", [](py::object, py::object) { return always(); }, [](py::object x, py::object y) { return y - x; },
     [](py::object x, py::object y) { return text(y) + " - " + text(x); }},
    {"y/x", [](py::object x, py::object) { return all_of(compare(x, 0, Py_NE)); },
     [](py::object x, py::object y) { return y / x; },
     [](py::object x, py::object y) { return text(y) + " / " + text(x); }},
    {"x/y", [](py::object, py::object y) { return all_of(compare(y, 0, Py_NE)); },
     [](py::object x, py::object y) { return x / y; },
     [](py::object x, py::object y) { return text(x) + " / " + text(y); }},
};

py::object rolling(py::object x, py::object win, const char *stat) {
    // With a whole-number window the first win - 1 rows have no statistic, and the backward fill
    // gives them the first one available. For 1, 2, 3, 4, 5 the mean over 4 rows becomes 2.5, 2.5,
    // 2.5, 2.5, 3.5. A column shorter than the window stays all missing.
    return x.attr("rolling")(win).attr(stat)().attr("ffill")().attr("bfill")();
}

// ---------------------------------------------------------------- canonical names

const char *const kSympyPurpose = "construct_features (the canonical names of constructed features)";

// Loads all the SymPy names on construction, so creating a Search is the point where a missing
// SymPy shows. The two methods repeat the rule tables in symbols, key by key, and must stay in
// step with them.
struct Sympy {
    py::object Symbol, Function, Integer, exp, log, Abs;
    Sympy() {
        Symbol = zp::require_import_attr("sympy", "Symbol", "SymPy", kSympyPurpose);
        Function = zp::require_import_attr("sympy", "Function", "SymPy", kSympyPurpose);
        Integer = zp::require_import_attr("sympy", "Integer", "SymPy", kSympyPurpose);
        exp = zp::require_import_attr("sympy", "exp", "SymPy", kSympyPurpose);
        log = zp::require_import_attr("sympy", "log", "SymPy", kSympyPurpose);
        Abs = zp::require_import_attr("sympy", "Abs", "SymPy", kSympyPurpose);
    }
    // SymPy simplifies as it builds, so different routes to the same feature print the same name:
    // applying 1/ twice to a gives a again. The search relies on this to recognise repeats before
    // it computes any values.
    py::object transformed(const std::string &key, py::object e) const {
        if (key == "exp") return exp(e);
        if (key == "exp-") return exp(negative(e));
        if (key == "log") return log(e);
        if (key == "abs") return Abs(e);
        // Sqrt, Sin and Cos are undefined functions to SymPy, so it applies no identities to them
        // and prints them with the capital letter, as the expression table does.
        if (key == "sqrt") return Function("Sqrt")(e);
        if (key == "sin") return Function("Sin")(e);
        if (key == "cos") return Function("Cos")(e);
        if (key == "2^") return power(Integer(2), e);
        if (key == "^2") return power(e, Integer(2));
        if (key == "^3") return power(e, Integer(3));
        if (key == "1+") return Integer(1) + e;
        if (key == "1-") return Integer(1) - e;
        if (key == "1/") return Integer(1) / e;
        // Reached by a key that is in the Python table but has no branch above; a key absent from
        // the table has already raised KeyError in round.
        zp::raise(PyExc_ValueError, "construct_features has no symbolic form for the transformation key '" + key +
                                        "'.");
    }
    // x+y and x*y print the same whatever the order of the operands, because SymPy puts sums and
    // products into its own order.
    py::object combined(const std::string &key, py::object x, py::object y) const {
        if (key == "x+y") return x + y;
        if (key == "x*y") return x * y;
        if (key == "x-y") return x - y;
        if (key == "y-x") return y - x;
        if (key == "y/x") return y / x;
        if (key == "x/y") return x / y;
        zp::raise(PyExc_ValueError, "construct_features has no symbolic form for the combination key '" + key + "'.");
    }
};

// ---------------------------------------------------------------- the search

// A feature of the search: the column label in X and the expression its name prints.
struct Feature {
    std::string name;
    // Kept beside the name because a label need not be text: a column labelled 5 has the name "5"
    // but must be looked up as 5.
    py::object label;   // the column of df, for a starting feature
    // A null object for a starting feature, and column() uses that to decide between these values
    // and a lookup in X.
    py::object values;  // the column, for a constructed feature
    py::object expr;
};

// State of one construct_features call. round fills features and added_order while X stays as it
// was; result then joins the new columns to X.
struct Search {
    py::object X, df;
    Sympy sympy;
    // pool holds each transformation or combination name that has come up, rejected ones included,
    // plus the starting names. df_names holds the text of all labels of df. Rolling names are not
    // put in the pool, and the final selection depends on that.
    std::set<std::string> pool, df_names;
    std::unordered_map<std::string, Feature> features;
    py::object transformation, combination, rolling_keys;
    double threshold = 0.95;
    py::object threshold_obj;

    // Needed because the map above has no order; this list fixes the order of the new columns.
    std::vector<std::string> added_order;  // constructed columns, in order of addition

    py::object column(const Feature &f) { return f.values ? f.values : py::object(X[f.label]); }

    // A NaN correlation compares false, so a candidate whose correlation cannot be computed is
    // dropped rather than kept.
    bool below_threshold(py::handle corr) { return zp::py_truth(compare(corr, threshold, Py_LT)); }

    // Finite everywhere and population variance above 1e-10.
    bool usable(py::handle v) {
        // Tested first because one infinite or missing value would spoil the variance. The
        // variance bound then removes nearly constant columns, for which a correlation has no
        // meaning.
        if (!zp::py_truth(zp::np().attr("all")(zp::np().attr("isfinite")(v)))) return false;
        return zp::py_truth(compare(zp::np().attr("var")(v), 1e-10, Py_GT));
    }
    py::object abs_corr(py::handle a, py::handle b) {
        py::object c = zp::np().attr("corrcoef")(a, b);
        // corrcoef gives a 2 by 2 matrix whose off-diagonal entry is the correlation. The absolute
        // value makes a strong negative relation count as much as a positive one.
        return zp::np().attr("abs")(c[py::make_tuple(0, 1)]);
    }
    // Enters a name in the pool: false when it was there (or names a column of df).
    bool enter(const std::string &name) {
        // The name is recorded in either case and before any check, so a candidate that later
        // fails is not computed a second time in round 2.
        if (pool.count(name) || df_names.count(name)) {
            pool.insert(name);
            return false;
        }
        pool.insert(name);
        return true;
    }
    // A new column of the result (joined to X once, at the end).
    void add(const std::string &name, py::object values, py::object expr) {
        features[name] = Feature{name, py::str(name), values, expr};
        added_order.push_back(name);
    }
    // X with the constructed columns after its own, in order of addition.
    py::object result() {
        // Returns X itself when nothing was added; otherwise concat builds a new table. rename
        // gives each series its column name, since it may still carry the name of its operand.
        if (added_order.empty()) return X;
        py::list parts;
        parts.append(X);
        for (const std::string &name : added_order) parts.append(features.at(name).values.attr("rename")(name));
        return zp::lib::pandas().attr("concat")(parts, py::arg("axis") = 1);
    }

    // cat_features and features_list of a base.
    std::vector<std::string> features_list(const std::vector<std::string> &base) {
        std::vector<std::string> out;
        // unique counts a missing value as a value of its own, so a column of 0, 1 and NaN has
        // three and passes, while a plain 0/1 column does not. A column left out is no operand but
        // stays in the table.
        for (const std::string &f : base)
            if (zp::length(column(features.at(f)).attr("unique")()) > 2) out.push_back(f);
        return out;
    }

    // Candidates are built only from the features in list, never from those added during the same
    // round. The added names are handed back through the second argument, which replaces its
    // former content.
    void round(const std::vector<std::string> &list, std::vector<std::string> &added) {
        // The tables are read from the module at the start of each round, so an entry changed from
        // Python takes effect in the next one.
        py::dict expression_t = G("func_transform_expression"), check_t = G("transformations_rule_dict"),
                 rule_t = G("func_transform");
        std::vector<std::string> new_t, new_c, new_r;
        for (const std::string &F : list) {
            // The keys are walked again for each feature and in both rounds, so they must be a
            // collection that can be iterated repeatedly; a generator would be used up after the
            // first feature.
            for (py::handle key : py::reinterpret_borrow<py::iterable>(transformation)) {
                expression_t.attr("__getitem__")(key);  // an unknown key: the table's KeyError
                const Feature &f = features.at(F);
                py::object expr = sympy.transformed(py::str(key), f.expr);
                const std::string name = py::str(expr);
                // Tested before any column arithmetic, so a repeated name costs only its symbolic
                // expression.
                if (!enter(name)) continue;
                py::object col = column(f);
                if (!zp::py_truth(check_t[key](col))) continue;
                py::object v = rule_t[key](col);
                if (!usable(v)) continue;
                // At 0.95, squaring 1, 2, 3 gives 1, 4, 9 with a correlation of about 0.99 and is
                // dropped, while squaring -1, 0, 1 gives 1, 0, 1 with a correlation of 0 and is
                // kept. 1+ and 1- correlate perfectly with their operand, so they fail at any
                // threshold up to 1.
                if (below_threshold(abs_corr(v, col))) {
                    add(name, v, expr);
                    new_t.push_back(name);
                }
            }
        }
        py::dict expression_c = G("func_combinations_expression"), check_c = G("combination_rule_dict"),
                 rule_c = G("func_combinations");
        // Starting j after i visits each pair once and never pairs a position with itself: four
        // features make six pairs.
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                for (py::handle key : py::reinterpret_borrow<py::iterable>(combination)) {
                    expression_c.attr("__getitem__")(key);
                    const Feature &a = features.at(list[i]), &b = features.at(list[j]);
                    py::object expr = sympy.combined(py::str(key), a.expr, b.expr);
                    const std::string name = py::str(expr);
                    if (!enter(name)) continue;
                    py::object x = column(a), y = column(b);
                    if (!zp::py_truth(check_c[key](x, y))) continue;
                    py::object v = rule_c[key](x, y);
                    if (!usable(v)) continue;
                    py::object c1 = abs_corr(v, x), c2 = abs_corr(v, y);
                    // The candidate must be far enough from both operands, so the larger value
                    // decides: 0.2 and 0.97 give 0.97, which fails at 0.95.
                    py::object corr = zp::np().attr("maximum")(c1, c2);  // NaN when either is NaN
                    if (below_threshold(corr)) {
                        add(name, v, expr);
                        new_c.push_back(name);
                    }
                }
            }
        py::dict expression_r = G("rolling_transform_expression"), rule_r = G("rolling_transform");
        // The window lengths come from the module's parameter table, not from an argument of
        // construct_features.
        py::object windows = py::dict(G("rolling_transform_param"))["win"];
        for (const std::string &F : list)
            for (py::handle key : py::reinterpret_borrow<py::iterable>(rolling_keys))
                for (py::handle win : py::reinterpret_borrow<py::iterable>(windows)) {
                    const Feature &f = features.at(F);
                    // The column name comes from the text table, as in mean(a,4), while the
                    // expression below prints as mean(a, 4). Only the expression appears inside
                    // later names, such as exp(mean(a, 4)).
                    const std::string name = py::str(expression_r[key](py::str(F), win));
                    // Rolling names bypass enter, so existing columns are checked here directly.
                    // Rolling columns also skip the finite, variance and correlation tests: each
                    // new one is added.
                    if (df_names.count(name) || features.count(name)) continue;  // never replaces a column
                    py::object v = rule_r[key](column(f), win);
                    py::object expr = sympy.Function(py::str(key))(f.expr, sympy.Integer(win));
                    add(name, v, expr);
                    new_r.push_back(name);
                }
        added.clear();
        // Transformations come first, then combinations, then rolling columns; round 2 takes its
        // operands in this order.
        for (auto *part : {&new_t, &new_c, &new_r}) added.insert(added.end(), part->begin(), part->end());
    }
};

py::object construct_features(py::object df, py::object transformation, py::object combination, py::object rolling_keys,
                              py::object max_steps, py::object feature_to_start_with, py::object threshold) {
    Search s;  // imports SymPy first: without it, a clear ImportError before any work
    s.df = df;
    // The copy keeps the returned table separate from the caller's, even when no column is added.
    s.X = df.attr("copy")();
    s.transformation = transformation;
    s.combination = combination;
    s.rolling_keys = rolling_keys;
    s.threshold = py::float_(threshold).cast<double>();
    py::list columns(df.attr("columns"));
    for (py::handle c : columns) s.df_names.insert(py::str(c));
    // An empty list of starting features means the same as None: all columns are used.
    py::list originals = !feature_to_start_with.is_none() && zp::length(feature_to_start_with) > 0
                             ? py::list(feature_to_start_with)
                             : columns;
    std::vector<std::string> base;
    for (py::handle label : originals) {
        const std::string name = py::str(label);
        // The whole name becomes one symbol, so a column called "a + b" is never parsed as a sum.
        // A label that df does not have raises when features_list first reads the column.
        s.features[name] = Feature{name, py::reinterpret_borrow<py::object>(label), py::object(), s.sympy.Symbol(name)};
        base.push_back(name);
    }
    std::vector<std::string> list = s.features_list(base);
    // Marks the starting names as taken, so an expression that simplifies back to one of them,
    // such as exp(log(a)), is skipped.
    for (const std::string &name : base) s.pool.insert(name);
    std::vector<std::string> added;
    s.round(list, added);
    // Tested after the first round, so a max_steps of 0 or 1 still runs that round.
    if (!zp::py_gt(max_steps, py::int_(1))) return s.result();
    // Round 2 works only on what round 1 added; the starting columns are not paired with the new
    // ones.
    list = s.features_list(added);
    s.round(list, added);
    if (!zp::py_gt(max_steps, py::int_(2))) return s.result();
    // From here on X holds the constructed columns too, so the selection below can pick them by
    // label.
    s.X = s.result();

    // final selection: constructed columns not too correlated with any column of df
    py::list cols;
    for (py::handle c : py::list(s.X.attr("columns"))) {
        const std::string name = py::str(c);
        // Membership in the pool is what leaves out rolling columns, whose names were never
        // entered there. Features from both rounds are considered.
        if (s.pool.count(name) && !s.df_names.count(name) && s.features.count(name)) cols.append(c);
    }
    // Without a candidate the result has just the columns of df; rolling columns are dropped here
    // as well.
    if (zp::length(cols) == 0) return s.X[columns];
    py::object scaler = G("StandardScaler");
    py::object Z1 = scaler().attr("fit_transform")(s.X[cols]);
    py::object Z2 = scaler().attr("fit_transform")(df);
    const py::ssize_t n = zp::length(df);
    // Both tables are scaled to mean 0 and population variance 1, so the product divided by the
    // row count is the correlation. Rows are constructed columns and columns are those of df. All
    // of df is scaled, not just the starting features, so each of its columns must be numeric.
    py::object corr = zp::np().attr("abs")(zp::np().attr("dot")(Z1.attr("T"), Z2) / py::int_(n));
    // The strongest correlation with any column of df decides: 0.3 and 0.97 give 0.97, dropped at
    // 0.95. A NaN carries through the maximum and fails the threshold test, hence the warning
    // below.
    py::object top = zp::np().attr("max")(corr, py::arg("axis") = 1);
    if (zp::py_truth(zp::np().attr("any")(zp::np().attr("isnan")(top))))
        G("LOGGER").attr("warning")(
            "construct_features: some correlations with the columns of df are not numbers (df holds missing "
            "values or is too short), so the constructed columns concerned are not kept.");
    // This is another handle to the same list, so the appends below extend columns too; nothing
    // reads columns afterwards.
    py::list keep = columns;
    // One index serves both, because the rows of corr follow the order of cols.
    for (py::ssize_t k = 0; k < zp::length(cols); ++k)
        if (s.below_threshold(top[py::int_(k)])) keep.append(cols[k]);
    return s.X[keep];
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Contains implementation for feature based preprocessing.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"pd", "pandas"},
                         {"combinations", "itertools", "combinations"},
                         {"StandardScaler", "sklearn.preprocessing", "StandardScaler"}});
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("LOGGER") = logger;
    // SymPy is optional: its absence is reported now, and construct_features raises a
    // clear ImportError when called.  It is imported on first use.
    {
        py::dict modules = zentra::py::import_module("sys").attr("modules");
        bool missing;
        // Loaded modules are looked up first because find_spec raises for one that has no spec. A
        // None entry in sys.modules is Python's way of blocking an import, so it counts as
        // missing. find_spec itself does not import SymPy.
        if (modules.contains("sympy")) missing = py::object(modules["sympy"]).is_none();
        else missing = zentra::py::import_module("importlib.util").attr("find_spec")("sympy").is_none();
        if (missing) logger.attr("error")("ImportError in feature_synthesis : sympy is not installed ");
    }

    py::dict checks, rules, expressions;
    // Each key goes into all three tables, as round needs it: it looks the key up among the
    // expressions, then calls its check, then its rule.
    for (const Transformation &t : kTransformations) {
        checks[t.key] = zp::function(m, "check", "(x)", t.check, "Whether the transformation may be applied to x.");
        rules[t.key] = zp::function(m, "rule", "(x)", t.rule, "The transformed column.");
        expressions[t.key] = zp::function(m, "expression", "(x)", t.expression, "The text of the new name.");
    }
    m.attr("transformations_rule_dict") = checks;
    m.attr("func_transform") = rules;
    m.attr("func_transform_expression") = expressions;
    py::dict crules, cexpressions, cchecks;
    for (const Combination &c : kCombinations) {
        crules[c.key] = zp::function(m, "rule", "(x, y)", c.rule, "The combined column.");
        cexpressions[c.key] = zp::function(m, "expression", "(x, y)", c.expression, "The text of the new name.");
        cchecks[c.key] = zp::function(m, "check", "(x, y)", c.check, "Whether the combination may be applied.");
    }
    m.attr("func_combinations") = crules;
    m.attr("func_combinations_expression") = cexpressions;
    m.attr("combination_rule_dict") = cchecks;
    py::dict rrules, rexpressions;
    rrules["mean"] = zp::function(
        m, "rule", "(x, win)", [](py::object x, py::object win) { return rolling(x, win, "mean"); },
        "Rolling mean over win rows, then forward and backward fill.");
    rrules["median"] = zp::function(
        m, "rule", "(x, win)", [](py::object x, py::object win) { return rolling(x, win, "median"); },
        "Rolling median over win rows, then forward and backward fill.");
    rexpressions["mean"] = zp::function(
        m, "expression", "(x, win)",
        [](py::object x, py::object win) { return "mean(" + text(x) + "," + text(win) + ")"; }, "mean(x,win)");
    rexpressions["median"] = zp::function(
        m, "expression", "(x, win)",
        [](py::object x, py::object win) { return "median(" + text(x) + "," + text(win) + ")"; }, "median(x,win)");
    m.attr("rolling_transform") = rrules;
    m.attr("rolling_transform_expression") = rexpressions;
    py::dict param;
    // A window of 1 makes the rolling mean and median equal to the column itself, apart from
    // filled gaps. Both rounds use these lengths.
    param["win"] = py::cast(std::vector<int>{1, 4, 7});
    m.attr("rolling_transform_param") = param;

    for (const char *name : {"construct_transformation_feature", "construct_combination_feature",
                             "construct_ts_rolling_feature"})
        zp::def(m, name, "()", [] {}, "Placeholder: does nothing.");

    // Returns a tuple so that the default arguments, shared by all calls, cannot be changed by one
    // of them.
    auto strings = [](std::initializer_list<const char *> items) {
        py::list l;
        for (const char *s : items) l.append(s);
        return py::tuple(l);
    };
    // @0, @1 and @2 stand for the three tuples in Defaults, in that order. The first lists seven
    // of the thirteen transformations; exp-, sin, cos, 2^, 1+ and 1- are used only when the caller
    // names them.
    zp::def(m, "construct_features",
            "(df, transformation=@0, combination=@1, rolling=@2, max_steps=3, feature_to_start_with=None, "
            "correlation_threshold=0.95)",
            construct_features,
            "Extends the data frame `df` with constructed feature columns and returns the extended table (df "
            "itself is not changed).\n\nRound 1 applies the `transformation` keys to every starting feature "
            "(`feature_to_start_with`, or every column), the `combination` keys to every pair of them and the "
            "`rolling` keys over 1, 4 and 7 rows; a transformation or combination is kept when it is finite, not "
            "constant (variance above 1e-10) and less correlated with its operands than `correlation_threshold`.  "
            "Columns with at most two distinct values are not used as operands.  Round 2 (max_steps > 1) applies "
            "the same to the features round 1 added; the final selection (max_steps > 2) keeps the constructed "
            "columns less correlated than the threshold with every column of df (rolling columns are left out).  "
            "Names are printed SymPy expressions (exp(a), a + b, 1/(a + b), ...); a name is evaluated once per "
            "call, and a name that would replace a column of df is skipped.\n\nCost: nothing caps the candidates: "
            "k operands give k*T + k*(k-1)/2*C candidates per round, so ten columns can give about 480,000 round-2 "
            "combination candidates; limit `feature_to_start_with`, the keys or max_steps for wide tables.",
            zp::Defaults{strings({"1/", "exp", "log", "abs", "sqrt", "^2", "^3"}),
                         strings({"x+y", "x-y", "x*y", "y-x", "y/x", "x/y"}), strings({"mean", "median"})});
}
