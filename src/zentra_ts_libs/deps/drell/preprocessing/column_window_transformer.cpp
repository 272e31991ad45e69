// Column-wise series transformers that replace their feature columns or append the
// transformed columns after the input's columns (exponential smoothing among them), a
// union of such transformers, and a column transformer whose output is appended to its
// input.  Appended columns always stand after every input column, the input columns keep
// their positions, and the width grows by exactly `n_features_created_`.
#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kIsSparse{"scipy.sparse", "issparse"};
const zp::LazyAttr kFeatureUnion{"sklearn.pipeline", "FeatureUnion"};
const zp::LazyAttr kColumnTransformer{"sklearn.compose", "ColumnTransformer"};

// Set when the module is initialised. It serves as the base class of ExponentialSmoothing and as
// the type that union_construct demands of each member.
zp::Persistent g_column_transformer;


// (:, cols), the key of X[:, cols]; bools are no positions (a mask included), refused here.
py::object all_rows_and(py::handle cols) {
    zp::require_no_bool_position(cols);
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols);
}

py::object hstack(py::object a, py::object b) { return zp::np().attr("hstack")(py::make_tuple(a, b)); }

// ------------------------------------------------------------------ TSColumnTransformer

struct ColumnParams {
    py::object feature_columns, replace;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", zp::fresh_list({0}), "List holding the time column's position; stored, not read.");
        d.param("feature_columns", &ColumnParams::feature_columns, zp::fresh_list({0}),
                "Positions of the columns to transform; their order is the order of the appended columns.");
        d.param("replace", &ColumnParams::replace, false,
                "True: the output keeps the input's width with the feature columns transformed; false: the "
                "transformed feature columns are appended after the input's columns.");
    }
};

// The table the transformer works on: a copy of X (the caller's table is never written)
// whose feature block has passed scikit-learn's check_array.
py::object validated(py::object self, py::object X) {
    py::object table = zp::np().attr("array")(X);
    py::object key = all_rows_and(zp::read<ColumnParams>(self).feature_columns);
    py::object block = table[key];
    py::dict kw;
    kw["accept_sparse"] = true;
    // Writes the checked values back into the full table, so column positions stay valid for the
    // hooks. The assignment converts them to the table's own element type.
    table[key] = kCheckArray()(block, **kw);
    return table;
}

py::ssize_t width(py::handle X) { return py::tuple(X.attr("shape"))[1].cast<py::ssize_t>(); }

// Stores the fitted input width and the number of columns that will be appended. With replace the
// second count is 0; otherwise it is the length of feature_columns, so [2, 1] gives 2 and a
// repeated position counts twice. TSColumnUnion depends on this number to find the new columns.
void record_counts(py::object self, py::ssize_t n) {
    self.attr("n_features_") = py::int_(n);
    const auto p = zp::read<ColumnParams>(self);
    self.attr("n_features_created_") = py::int_(py::bool_(p.replace) ? 0 : zp::length(p.feature_columns));
}

// The default fit hook: it must record the counts, because ct_transform checks for them, and must
// return a table as wide as X, because extend_feature_cols picks columns from it by their input
// position.
py::object base_fit_features(py::object self, py::object X) {
    record_counts(self, width(X));
    return X.attr("copy")();
}
const zp::Method kFitFeatures{"_generate_fit_features", "(self, X)", base_fit_features,
                              "The fit hook: a copy of X; records n_features_ and n_features_created_."};

py::object base_transform_features(py::object, py::object X) { return X.attr("copy")(); }
const zp::Method kTransformFeatures{"_generate_transform_features", "(self, X)", base_transform_features,
                                    "The transform hook: a copy of X."};

// Takes only the feature columns out of the hook's full-width table. With three input columns and
// feature_columns [2, 1], the result has five: inputs 0, 1 and 2, then transformed 2, then
// transformed 1.
py::object extend_feature_cols(py::object self, py::object X, py::object X_features) {
    return hstack(X, X_features[all_rows_and(zp::read<ColumnParams>(self).feature_columns)]);
}
const zp::Method kExtend{"_extend_feature_cols", "(self, X, X_features)", extend_feature_cols,
                         "X followed by the feature columns of X_features, in feature_columns order."};

// The last step of both fit_transform and transform. With replace the hook's table is already the
// answer, which is why hooks return every column and not just the transformed ones.
py::object assemble(py::object self, py::object table, py::object features) {
    if (py::bool_(zp::read<ColumnParams>(self).replace)) return features;
    return kExtend(self, table, features);
}

// Runs the fit hook for what it stores on self and drops the table it returns.
py::object ct_fit(py::object self, py::object X, py::object) {
    kFitFeatures(self, validated(self, X));
    return self;
}

// Uses the table from the fit hook directly instead of calling fit and then transform. For
// exponential smoothing the two differ: the fit hook starts from the first value, the transform
// hook from the stored last row.
py::object ct_fit_transform(py::object self, py::object X, py::object) {
    py::object table = validated(self, X);
    return assemble(self, table, kFitFeatures(self, table));
}

py::object ct_transform(py::object self, py::object X, py::object) {
    kCheckIsFitted()(self, "n_features_");
    kCheckIsFitted()(self, "n_features_created_");
    py::object table = validated(self, X);
    // Feature positions only mean the same columns if the width matches the fitted one, so a wider
    // or narrower table is refused before the hook runs.
    if (width(table) != self.attr("n_features_").cast<py::ssize_t>())
        zp::raise(PyExc_ValueError, "Shape of input is different from what was seenin `fit`");
    return assemble(self, table, kTransformFeatures(self, table));
}

// ------------------------------------------------------------------ ExponentialSmoothing

struct SmoothingParams : ColumnParams {
    py::object alpha;
    template <class D>
    static void declare(D &d) {
        ColumnParams::declare(d);
        d.param("alpha", &SmoothingParams::alpha, 0.9, "Weight of the newest value in each smoothing step.");
    }
};

// Smooths one column by recursion, each result feeding the next. With alpha 0.9, [1, 2] becomes
// [1, 1.9], since 0.9 * 2 + 0.1 * 1 = 1.9. An empty column raises because there is no first value
// to start from.
py::object exponential_smoothening(py::object, py::object x, double alpha, py::object pre_calc) {
    zp::f64_array col = zp::as_f64(x);
    zp::require_ndim(col, 1, "x");
    const py::ssize_t m = col.shape(0);
    if (m == 0) zp::raise(PyExc_ValueError, "_exponential_smoothening(): x must hold at least one value");
    const bool has_pre = !pre_calc.is_none();
    // Converted to a plain double here because the loop below runs without the interpreter lock
    // and must not touch Python objects; the data pointers are fetched beforehand for the same
    // reason.
    const double pre = has_pre ? py::float_(pre_calc).cast<double>() : 0.0;
    zp::f64_array out = zp::new_f64({m});
    const double *xs = col.data();
    double *s = out.mutable_data();
    {
        ::zentra::py::WithoutGil nogil;
        // Without an earlier value the series starts at its own first value, unweighted. With one,
        // the first row is blended like any later row, which makes a new table continue the old
        // series.
        s[0] = has_pre ? alpha * xs[0] + (1.0 - alpha) * pre : xs[0];
        // Must run in ascending order, since s[i] reads the finished s[i - 1].
        for (py::ssize_t i = 1; i < m; ++i) s[i] = alpha * xs[i] + (1.0 - alpha) * s[i - 1];
    }
    return std::move(out);
}
const zp::Method kSmooth{"_exponential_smoothening", "(self, x, _alpha, pre_calc=None)", exponential_smoothening,
                         "s[0] = x[0] (or alpha x[0] + (1 - alpha) pre_calc when pre_calc is given), then "
                         "s[i] = alpha x[i] + (1 - alpha) s[i-1]; float64."};

// Every column of X in position order, the feature columns smoothed (continuing from
// `weights` when given), stacked side by side.
py::object smoothed_table(py::object self, py::object X, py::object weights) {
    const py::ssize_t n = width(X);
    const auto p = zp::read<SmoothingParams>(self);
    py::object fc = p.feature_columns;
    zp::require_no_bool_position(fc);
    py::object alpha = p.alpha;
    py::list columns;
    for (py::ssize_t i = 0; i < n; ++i) {
        // An integer position, unlike a list of positions, yields a one-dimensional column, which
        // the smoothing function requires.
        py::object col = X[all_rows_and(py::int_(i))];
        if (zp::contains(fc, py::int_(i)))
            columns.append(kSmooth(self, col, alpha, weights.is_none() ? py::object(py::none()) : weights[py::int_(i)]));
        else
            columns.append(col);
    }
    // Stacking an empty list raises in NumPy, so a table without columns is answered with a copy.
    if (n == 0) return X.attr("copy")();
    return zp::np().attr("column_stack")(columns);
}

// Replaces the base class's fit hook under the same name, while fit, transform and fit_transform
// are inherited. Besides the counts it must leave `weights` behind, from which later transforms
// start.
py::object smoothing_fit_features(py::object self, py::object X) {
    self.attr("n_features_") = py::int_(width(X));
    py::object out = smoothed_table(self, X, py::none());
    record_counts(self, width(X));
    // Keeps the last smoothed row as a copy of its own, so the whole output table is not held in
    // memory through a view. If column 1 smooths to [1, 1.9], weights[1] is 1.9.
    self.attr("weights") = zp::np().attr("array")(out[py::int_(-1)]);
    return out;
}

// Continues from the fitted row without updating it, so every transform starts from the end of the
// training data, not from the previous transform. With a stored 1.9 and alpha 0.9, a new first
// value of 3 gives 2.7 + 0.19 = 2.89.
py::object smoothing_transform_features(py::object self, py::object X) {
    return smoothed_table(self, X, self.attr("weights"));
}

// ------------------------------------------------------------------ TSColumnUnion

struct UnionParams {
    py::object transformer_list;
    template <class D>
    static void declare(D &d) {
        d.param("transformer_list", &UnionParams::transformer_list, zp::required, "List of (name, column transformer) tuples.");
        d.param("time_column", zp::fresh_list({0}), "List holding the time column's position; stored, not read.");
        d.param("feature_columns", zp::fresh_list({0}),
                "Feature column positions; set_params pushes a new value into every member that has them.");
    }
};

// Checks each member before the base constructor runs, so a wrong list fails at construction and
// not at fit time. The tests are ordered: being a tuple and having two entries must hold before
// the second entry is read.
void union_construct(zp::Args &a) {
    for (py::handle item : a["transformer_list"]) {
        if (!PyTuple_Check(item.ptr()) || py::len(item) < 2 ||
            !py::isinstance(py::tuple(py::reinterpret_borrow<py::object>(item))[1], g_column_transformer.obj()))
            zp::raise(PyExc_TypeError,
                      "Each item in `transformer_list` should be a tuple and 2nd element should be an instance of "
                      "`TSColumnTransformer` class.");
    }
    kFeatureUnion().attr("__init__")(a.self(), a["transformer_list"]);
}

// Serves both fit_transform and transform, with the method name choosing which one the members
// run. If X has 3 columns and two members append 2 and 1, their outputs are 5 and 4 wide, and the
// joined table has 3 + 2 + 1 = 6 columns.
py::object join_members(py::object self, py::object X, const char *method) {
    py::object result = zp::np().attr("array")(X, py::arg("copy") = true);
    for (py::handle item : zp::read<UnionParams>(self).transformer_list) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object member = pair[1];
        // Each member receives the original X, not the growing result, so feature positions mean
        // the same for all members and no member sees another's columns.
        py::object out = member.attr(method)(X);
        // Read after the member has run, because fit_transform is what sets the count.
        const auto k = member.attr("n_features_created_").cast<py::ssize_t>();
        if (k == 0)
            zp::raise(PyExc_ValueError, "TSColumnUnion: member '" + std::string(py::str(pair[0])) +
                                            "' replaces its columns (n_features_created_ 0); a union only joins "
                                            "the columns its members append");
        const py::ssize_t w = width(out);
        // The appended columns are the last k of the member's output: with w = 5 and k = 2 the
        // slice is 3 to 5. The leading w - k columns repeat the input and are left out, as the
        // result already starts with it.
        result = hstack(result, out[all_rows_and(py::slice(w - k, w, 1))]);
    }
    return result;
}

// Lets one call such as set_params(feature_columns=[1, 2]) reach the union and its members
// together. The base call comes first and raises on a name the union does not know, in which case
// nothing is pushed to the members.
py::object union_set_params(py::object self, py::kwargs params) {
    kFeatureUnion().attr("set_params")(self, **params);
    for (auto item : params) {
        const std::string name = py::str(item.first);
        const std::string suffix = "__" + name;
        // Fetched anew for each name, since a preceding one may have replaced members or their
        // settings.
        py::dict deep = self.attr("get_params")(py::arg("deep") = true);
        for (auto kv : deep) {
            const std::string key = py::str(kv.first);
            // Selects the nested keys that end in the given name: for feature_columns,
            // "smooth__feature_columns" matches. The size test requires a member name in front of
            // the suffix.
            if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            py::list parts = py::str(kv.first).attr("split")("__");
            // The first part of the key is the member's name, under which the deep parameters hold
            // the member itself. The second part is the attribute it must have for the value to be
            // pushed.
            py::object owner = deep[parts[0]];
            if (!zp::attr_readable(owner, py::str(parts[1]))) continue;
            py::dict one;
            one[kv.first] = item.second;
            // Goes through set_params again with the full nested key, which reaches the member.
            // This recursion ends because each round uses a longer name, and the nested keys have
            // finite length.
            self.attr("set_params")(**one);
        }
    }
    return self;
}

// ------------------------------------------------------------------ ExtendedColumnTransformer

struct ExtendedParams {
    template <class D>
    static void declare(D &d) {
        d.param("transformers", zp::required, "List of (name, transformer, columns) triples.");
        d.keyword_only();
        d.param("remainder", "drop", "What the base does with the columns no transformer selects.");
        d.param("sparse_threshold", 0.3, "The base's density threshold for a sparse result.");
        d.param("n_jobs", nullptr, "The base's worker count.");
        d.param("transformer_weights", nullptr, "The base's per-transformer output weights.");
        d.param("verbose", false, "The base's progress messages.");
    }
};

// Forwards all settings to scikit-learn's constructor, the optional ones by keyword, so their
// order there does not matter.
void extended_construct(zp::Args &a) {
    py::dict kw;
    for (const char *name : {"remainder", "sparse_threshold", "n_jobs", "transformer_weights", "verbose"})
        kw[name] = a[name];
    kColumnTransformer().attr("__init__")(a.self(), a["transformers"], **kw);
}

// X followed by the base's output; a sparse output is made dense for the join.
py::object append_output(py::object X, py::object out) {
    if (py::bool_(kIsSparse()(out))) out = out.attr("toarray")();
    return hstack(zp::np().attr("asarray")(X), zp::np().attr("asarray")(out));
}

// The base sizes its worker pool from self.n_jobs: a count above the processor count is
// capped for the call (zp::CappedWorkersAttr), the parameter itself stays as given; a count no
// pool can be sized from is refused before the base runs.
const zp::Where kJobs = zp::Where::parameter_of("ExtendedColumnTransformer", "n_jobs");

// Calls the base method unbound with self, then appends its output to X. The base gets X as the
// caller passed it, so columns can still be selected by name in a data frame.
py::object extended_fit_transform(py::object self, py::object X, py::object y) {
    py::object out;
    {
        zp::CappedWorkersAttr cap(self, "n_jobs", kJobs);
        out = kColumnTransformer().attr("fit_transform")(self, X, y);
    }
    self.attr("n_features_") = py::int_(width(X));
    // Counts the base's output before the join: an input of 4 columns with a base output of 3
    // stores 4 and 3, and the returned table has 7.
    self.attr("n_features_created_") = py::int_(width(out));
    return append_output(X, out);
}

// Both counts must exist before the base runs; extended_fit_transform is where they are recorded.
// They are not changed here.
py::object extended_transform(py::object self, py::object X, py::object) {
    kCheckIsFitted()(self, "n_features_created_");
    kCheckIsFitted()(self, "n_features_");
    py::object out;
    {
        zp::CappedWorkersAttr cap(self, "n_jobs", kJobs);
        out = kColumnTransformer().attr("transform")(self, X);
    }
    return append_output(X, out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Column-wise series transformers that replace or append feature columns, their union, and an "
              "appending column transformer.";
    py::object base_estimator = zp::lib::sklearn_base().attr("BaseEstimator");
    py::object transformer_mixin = zp::lib::sklearn_base().attr("TransformerMixin");
    {
        // This class has to be finished first, because the two blocks that follow use
        // g_column_transformer as a base class and, in the union's constructor, as the required
        // member type.
        zp::ClassBuilder c(m, "TSColumnTransformer", {base_estimator, transformer_mixin},
                           "Base of the column-wise series transformers: validates the feature block (scikit-learn's "
                           "check_array, on a copy: the caller's table is never written), runs the fit or transform "
                           "hook and either returns the hook's table (replace) or the input followed by the hook's "
                           "feature columns. The bare transformer's hooks return copies.");
        c.init<ColumnParams>();
        c.def(kFitFeatures);
        c.def(kTransformFeatures);
        c.def(kExtend);
        c.def("fit", "(self, X, y=None)", ct_fit, "Validates the feature block, runs the fit hook; returns self.");
        c.def("transform", "(self, X, y=None)", ct_transform,
              "The transformed table; X must have the fit table's width.");
        c.def("fit_transform", "(self, X, y=None)", ct_fit_transform,
              "The transformed table computed with the fit hook.");
        g_column_transformer = c.finish();
    }
    {
        zp::ClassBuilder c(m, "ExponentialSmoothing", {g_column_transformer.obj()},
                           "Exponential smoothing of the feature columns. The fit smooths each column from its own "
                           "first value and keeps the last row in `weights`; transform continues every feature "
                           "column from its stored last smoothed value.");
        c.init<SmoothingParams>();
        c.def(kSmooth);
        // Defined under the names of the base class's hooks, so the subclass supplies only the
        // smoothing and inherits validation and assembly.
        c.def("_generate_fit_features", "(self, X)", smoothing_fit_features,
              "Feature columns smoothed without continuation; sets n_features_, n_features_created_, weights.");
        c.def("_generate_transform_features", "(self, X)", smoothing_transform_features,
              "Feature columns smoothed from the stored weights.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "TSColumnUnion", {kFeatureUnion()},
                           "Runs column transformers side by side on one table and returns the table followed, "
                           "member after member, by the columns each member appended (its last "
                           "n_features_created_ columns). Members that replace their columns are refused when run.");
        c.init<UnionParams>(union_construct);
        c.def("set_params", "(self, **params)", union_set_params,
              "The base's set_params, then every given name is also set on each member that has it.");
        c.def(
            "fit_transform", "(self, X, y=None)",
            [](py::object self, py::object X, py::object) { return join_members(self, X, "fit_transform"); },
            "A copy of X followed by the new columns of every member (fitted here).");
        c.def(
            "transform", "(self, X, y=None)",
            [](py::object self, py::object X, py::object) { return join_members(self, X, "transform"); },
            "A copy of X followed by the new columns of every fitted member.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "ExtendedColumnTransformer", {kColumnTransformer()},
                           "scikit-learn's column transformer whose output is appended to its input; records the "
                           "input width (n_features_) and the output width of the base (n_features_created_). A "
                           "sparse base output is made dense for the join.");
        c.init<ExtendedParams>(extended_construct);
        c.def("fit_transform", "(self, X, y=None)", extended_fit_transform,
              "X followed by the base's fit_transform output; records both counts.");
        c.def("transform", "(self, X, y=None)", extended_transform,
              "X followed by the base's transform output.");
        c.finish();
    }
}
