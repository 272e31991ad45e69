// RandomTimeTensorTransformer (look-back windows at randomly drawn positions for
// training, every window for prediction) and RandomTimeSeriesFeatures (a feature set
// drawn from the catalogue, computed over those windows).
//
// The positions are drawn by numpy (`check_random_state(random_state).randint`), so a
// seed reproduces them; the windows are then gathered from the validated table in C++.
// The feature set is drawn once per object by the catalogue's `get_random_featureset`,
// on Python's process-wide `random` generator, which nothing here seeds: callers that
// need a reproducible feature set seed `random` themselves.
#include <cmath>
#include <cstring>
#include <string>

#include "window_tensor_transforms.hpp"
#include "zentra/py/gil.hpp"

namespace window_transforms {

py::tuple window_tensor_features(py::object self, py::object windows, py::object targets, py::object func_list,
                                 py::object pd_func_list);  // features.cpp
py::object feature_workers(py::handle self);                 // features.cpp

namespace {

// A numpy integer scalar is not a Python int, and a float32 scalar is not a Python float.
// interval_count therefore tests numpy's abstract scalar types beside the builtin ones, so a count
// taken from a numpy array is accepted too.
const zp::LazyAttr kNumpyInteger{"numpy", "integer"};
const zp::LazyAttr kNumpyFloating{"numpy", "floating"};

// No member pointer is passed here, so the value gets no field in a parameter struct; code that
// needs it has to read it from the object by name.
template <class D>
void declare_n_jobs(D &d) {
    d.param("n_jobs", nullptr, "Workers of the feature computation, with joblib's meaning (None: one).")
        .shown_as("int or None");
}

// `n_intervals` stays a Python object because its type decides its meaning, and a word or a
// fraction can only become a count once the table's row count is known. random_transform resolves
// it on each call.
struct RandomParams : Window {
    py::object n_intervals, random_state;
    template <class D>
    static void declare(D &d);
};

template <class D>
void declare_intervals(D &d) {
    d.param("n_intervals", &RandomParams::n_intervals, "sqrt",
            "How many windows a training transform draws: 'sqrt' or 'log' of the row count, a positive integer, "
            "or a fraction in (0, 1] of the row count.")
        .shown_as("str, int or float");
    d.param("random_state", &RandomParams::random_state, nullptr, "Seed or random generator of the drawn window positions.")
        .shown_as("int, RandomState or None");
}

template <class D>
void RandomParams::declare(D &d) {
    Window::declare(d);
    declare_intervals(d);
}

// Adds declarations but no fields: init_features_bundle reads its two parameters by name.
// random_transform can therefore read the plain RandomParams from objects of either class.
struct RandomFeatureParams : RandomParams {
    template <class D>
    static void declare(D &d) {
        RandomParams::declare(d);
        declare_n_jobs(d);
        d.param("n_random_features", 3, "How many feature names are drawn from the catalogue.").shown_as("int");
        d.param("baseline_feature", "identity", "The feature always added to the drawn ones (empty or None: none).")
            .shown_as("str");
    }
};

std::string bad_intervals(py::handle value) {
    return "Number of intervals must be either \"sqrt\", a positive integer, or a float value between 0 and 1, "
           "but found " +
           std::string(py::str(value)) + ".";
}

// The number of windows `n_intervals` asks for from a table of n rows (before the floor of 1).
Index interval_count(py::handle value, Index n) {
    // Both words truncate toward zero, and the logarithm is the natural one: for n = 100, "sqrt"
    // gives 10 and "log" gives 4 (from 4.6). For n = 1, "log" gives 0, which the caller lifts to
    // 1.
    if (PyUnicode_Check(value.ptr())) {
        const std::string s = py::str(value);
        if (s == "sqrt") return static_cast<Index>(std::sqrt(static_cast<double>(n)));
        if (s == "log") return static_cast<Index>(std::log(static_cast<double>(n)));
        zp::raise(PyExc_ValueError, bad_intervals(value));
    }
    // The integer test comes before the float test because the type changes the meaning: 1 asks
    // for one window, while 1.0 asks for as many windows as there are rows. A Python bool counts
    // as an integer here, so False is refused like 0.
    if (PyLong_Check(value.ptr()) || kNumpyInteger.is_instance(value)) {
        // The sign is compared in Python, before the value is narrowed to an Index.
        if (zp::py_gt(py::reinterpret_borrow<py::object>(value), py::int_(0))) return as_index(value);
        zp::raise(PyExc_ValueError, bad_intervals(value));
    }
    if (PyFloat_Check(value.ptr()) || kNumpyFloating.is_instance(value)) {
        const double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
        // The fraction is truncated: 250 rows at 0.25 give 62 windows, and 5 rows at 0.1 give 0,
        // which the caller lifts to 1. NaN fails both comparisons and ends in the error below.
        if (v > 0.0 && v <= 1.0) return static_cast<Index>(static_cast<double>(n) * v);
        zp::raise(PyExc_ValueError, bad_intervals(value));
    }
    zp::raise(PyExc_ValueError, bad_intervals(value));
}

// Rows start[k] .. start[k] + len - 1 at `cols` of the table, window after window.
void gather(const zw::Table &t, const std::vector<Index> &cols, const Index *start, Index count, Index len,
            std::byte *out) {
    // Elements are copied as raw bytes, so one loop serves every numeric dtype. There is no bounds
    // check: each start must leave `len` rows in the table, and `out` must have room for count *
    // len * cols.size() elements. With cols {2, 0}, start 4 and len 2 the order is (4,2), (4,0),
    // (5,2), (5,0).
    const std::size_t size = t.itemsize;
    for (Index k = 0; k < count; ++k)
        for (Index r = 0; r < len; ++r) {
            const Index row = start[k] + r;
            for (Index c : cols) {
                std::memcpy(out, t.at(row, c), size);
                out += size;
            }
        }
}

// Both paths give the elements in the same order, window by row by column. `shape` only names the
// axes of that result, so its product must equal count * len * cols.size(); a caller with len 1
// can leave the row axis out.
py::object pieces(py::array a, py::array_t<std::int64_t> starts, Index len, const std::vector<Index> &cols,
                  std::vector<py::ssize_t> shape) {
    const Index count = starts.shape(0);
    if (std::optional<zw::Kind> kind = zp::numeric_kind(a)) {
        // The result array is allocated while the GIL is still held, since creating it is a Python
        // operation; the copying after it runs without the GIL.
        zp::Output out = zp::new_output(a.dtype(), shape);
        const zw::Table t = zp::table_view(a);
        ::zentra::py::WithoutGil nogil;
        gather(t, cols, starts.data(), count, len, out.dest.data);
        return out.array;
    }
    // elements the kernels do not copy (objects): numpy's indexing
    py::object np = zp::lib::numpy();
    // Row numbers of shape (count, len, 1) broadcast against column numbers of shape (1, 1,
    // columns), so the indexing picks one element for each combination. Starts [3, 7] with len 2
    // give the rows 3, 4 and 7, 8.
    py::object rows = starts.attr("reshape")(-1, 1, 1) + np.attr("arange")(len).attr("reshape")(1, -1, 1);
    py::object at = np.attr("asarray")(py::cast(cols)).attr("reshape")(1, 1, -1);
    return a[py::make_tuple(rows, at)].attr("reshape")(py::cast(shape));
}

}  // namespace

// Draws one set of positions i and cuts both results from it: the look-back window ends just
// before row i and the targets begin at it. Windows and targets stay paired because both calls of
// `pieces` use the same `ind`.
py::object random_transform(py::object self, py::object X, py::object) {
    py::array a = validated_table(self, X);
    const auto p = zp::read<RandomParams>(self);
    const Index n = a.shape(0), ncols = a.shape(1);
    // The comparison runs on the Python object before it is converted, so a look-back of 0 or less
    // is refused before it can serve as the lower bound of the draw.
    if (!zp::py_gt(p.lookback_win, py::int_(0))) zp::raise(PyExc_Exception, "Not Supported...");
    const Index L = as_index(p.lookback_win), P = p.pred_win;
    if (P < 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0401E", py::make_tuple(P));
    // The floor of 1 keeps small tables usable: a fraction or logarithm that truncates to 0 still
    // yields one window.
    const Index count = std::max<Index>(1, interval_count(p.n_intervals, n));
    // An integer seed builds a new generator on every call, so repeated transforms of the same
    // table draw the same positions. A RandomState instance is used as it is and moves on from
    // call to call.
    py::object rng = G("check_random_state")(p.random_state);
    // The upper bound of randint is exclusive, hence the + 1. With n = 10, L = 3 and P = 2 the
    // draw covers 3 to 8, and i = 8 uses rows 5 to 7 as window and rows 8 and 9 as targets. If L +
    // P exceeds n the range is empty and numpy raises. The cast to int64 matters where numpy's
    // default integer is 32 bits wide.
    py::array_t<std::int64_t> ind = zp::lib::numpy().attr("asarray")(
        rng.attr("randint")(L, n - P + 1, py::arg("size") = count), py::arg("dtype") = "int64");
    // Sorting in place happens before either result is cut, and repeated positions are kept, so
    // the same window can occur more than once.
    ind.attr("sort")();
    const std::vector<Index> fcols = zp::columns_of(p.feature_columns, ncols);
    const std::vector<Index> tcols = zp::columns_of(p.target_columns, ncols);
    const Index F = static_cast<Index>(fcols.size()), K = static_cast<Index>(tcols.size());
    py::object x = pieces(a, zp::lib::numpy().attr("subtract")(ind, L), L, fcols, {count, L, F});
    // Above one step the targets keep a step axis. Otherwise the single row i + P - 1 is taken and
    // the axis is dropped: P = 1 gives row i, and P = 0 gives row i - 1, the last row of the
    // window itself.
    py::object y = P > 1 ? pieces(a, ind, P, tcols, {count, P, K})
                         : pieces(a, zp::lib::numpy().attr("add")(ind, P - 1), 1, tcols, {count, K});
    return py::make_tuple(x, y);
}

namespace {

const TransformHandle kPredictTransform{
    "predict_transform", "(self, X, y=None)", base_transform,
    "Every window of the sliding windowing (TimeTensorTransformer.transform): (windows, targets)."};

// ---------------------------------------------------------------- RandomTimeSeriesFeatures


bool aggregation_name(py::handle name) {
    // Matches the whole name, case included; anything that is not a string is simply not an
    // aggregation. init_features_bundle needs the distinction because the baseline always joins
    // `func_list`, never `pd_func_list`.
    if (!PyUnicode_Check(name.ptr())) return false;
    const std::string s = py::str(name);
    for (const char *a : {"mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"})
        if (s == a) return true;
    return false;
}

void init_features_bundle(py::object self) {
    // One non-empty list is enough to count as a bundle, while None and an empty list both count
    // as absent. Because this test comes first, changing `n_random_features` or `baseline_feature`
    // after the draw has no effect while the bundle is there.
    if (zp::py_truth(self.attr("func_list")) || zp::py_truth(self.attr("pd_func_list"))) return;
    const py::object n = zp::read_param<py::object>(self, "n_random_features");
    const py::object baseline = zp::read_param<py::object>(self, "baseline_feature");
    const bool with_baseline = zp::py_truth(baseline);
    // Both parameter checks run before the draw, so a refused call neither advances the `random`
    // generator nor changes the two lists.
    if (!with_baseline && n.equal(py::int_(0)))
        zp::raise(PyExc_ValueError, "RandomTimeSeriesFeatures has no feature to compute: `n_random_features` is 0 "
                                    "and there is no `baseline_feature`.");
    if (with_baseline && aggregation_name(baseline))
        zp::raise(PyExc_ValueError, "`baseline_feature` must name a feature function of the catalogue, not the "
                                    "aggregation " +
                                        std::string(py::repr(baseline)) + ".");
    py::tuple drawn = zp::import_attr("zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_name_map",
                                      "get_random_featureset")(n);
    self.attr("pd_func_list") = drawn[0];
    self.attr("func_list") = drawn[1];
    if (!with_baseline) return;
    py::object functions = self.attr("func_list");
    // The baseline is appended to the drawn list itself, and only if it was not drawn already, so
    // it cannot be computed twice. A missing or empty list is replaced by a new one, as None could
    // not be appended to.
    if (zp::py_truth(functions)) {
        if (!zp::contains(functions, baseline)) functions.attr("append")(baseline);
    } else {
        py::list only;
        only.append(baseline);
        self.attr("func_list") = only;
    }
}

const zp::Method<void(py::object)> kInitBundle{
    "_init_features_bundle", "(self)", init_features_bundle,
    "Draws the feature bundle once: `get_random_featureset(n_random_features)` gives `pd_func_list` and "
    "`func_list`, and the baseline feature joins `func_list`.  Nothing happens when a bundle is there."};

py::object random_features_fit(py::object self, py::object X, py::object) {
    // The result is dropped; the call stands first so that an error it raises leaves `n_features_`
    // and the bundle as they were.
    feature_workers(self);
    kCheckMetaData(self, shape_of(X));
    py::object checked = kCheckArray()(X, py::arg("accept_sparse") = true, py::arg("dtype") = py::none());
    self.attr("n_features_") = py::tuple(checked.attr("shape"))[1];
    // The draw comes last, so a table that fails the checks uses up no random numbers.
    kInitBundle(self);
    return self;
}

py::object random_features_inner(py::object self, py::object X, py::object y, py::object mode) {
    feature_workers(self);  // before the windows are drawn
    py::tuple r;
    // The windowing functions are called directly rather than through `transform` or
    // `predict_transform` on self, because those two methods of this class lead back to this
    // function.
    if (mode.equal(py::str("train"))) r = random_transform(self, X, y);
    else if (mode.equal(py::str("predict"))) r = base_transform(self, X, y);
    else zp::raise(PyExc_Exception, "Not Supported...");
    return window_tensor_features(self, r[0], r[1], self.attr("func_list"), self.attr("pd_func_list"));
}

const zp::Method<py::object(py::object, py::object, py::object, py::object)> kRandomFeatures{
    "_transform", "(self, X, y=None, mode='train')", random_features_inner,
    "(features, targets): mode 'train' over randomly drawn windows, 'predict' over every window.  y is not "
    "used."};

}  // namespace

void define_random(py::module_ &m, const zp::InitHook &defaults) {
    zp::ClassBuilder random(
        m, "RandomTimeTensorTransformer", {m.attr("TimeTensorTransformer")},
        "Look-back windows at random positions, for training.\n\ntransform draws `n_intervals` window positions i "
        "(uniformly from lookback_win to n - pred_win, with repeats, in ascending order) with "
        "check_random_state(random_state).randint and returns (windows, targets): windows (count, lookback_win, "
        "features) of rows i - lookback_win .. i - 1, targets (count, pred_win, targets) of rows i .. i + pred_win - "
        "1, or (count, targets) of row i + pred_win - 1 for pred_win <= 1.  predict_transform returns every "
        "window.");
    random.init<RandomParams>(defaults);
    random.def("transform", "(self, X, y=None)", random_transform,
               "(windows, targets) at freshly drawn random positions.  y is not used.");
    random.def(kPredictTransform);
    // The finished class is the base of the next one, so it has to be complete before the second
    // builder starts.
    py::object random_base = random.finish();

    zp::ClassBuilder features(
        m, "RandomTimeSeriesFeatures", {random_base},
        "Prepares the data to be consumed by a model either for training or for testing: window features of a "
        "feature set drawn at random from the catalogue.\n\nThe first fit draws `n_random_features` names with "
        "`get_random_featureset` on Python's process-wide `random` generator (seed `random` for a reproducible "
        "set; `random_state` seeds only the window positions) and adds `baseline_feature`; later fits keep the "
        "set, a clone draws its own, a pickled copy keeps it.  transform computes the features over random "
        "windows, predict_transform over every window; nothing is filled.");
    // `defaults` is captured by value because the hook is kept and runs at each construction, long
    // after this function has returned. Setting both lists to None makes every newly constructed
    // object start without a bundle, which is what lets its first fit draw one.
    features.init<RandomFeatureParams>([defaults](zp::Args &a) {
        defaults(a);
        a.self().attr("func_list") = py::none();
        a.self().attr("pd_func_list") = py::none();
    });
    features.def(kInitBundle);
    features.def("fit", "(self, X, y=None)", random_features_fit,
                 "Checks the table, records `n_features_` and draws the feature bundle (once).  y is not used.");
    features.def(kRandomFeatures);
    // transform and predict_transform differ only in the mode they pass to `_transform`.
    features.def(
        "transform", "(self, X, y=None)",
        [](py::object self, py::object X, py::object y) { return kRandomFeatures(self, X, y, py::str("train")); },
        "(features, targets) over randomly drawn windows.  y is not used.");
    features.def(
        "predict_transform", "(self, X, y=None)",
        [](py::object self, py::object X, py::object y) { return kRandomFeatures(self, X, y, py::str("predict")); },
        "(features, targets) over every window.  y is not used.");
    features.finish();
}

}  // namespace window_transforms
