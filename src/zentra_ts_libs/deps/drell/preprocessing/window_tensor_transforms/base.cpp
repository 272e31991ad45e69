// TimeTensorTransformer, the base of every window transformer (forecasting windows and
// horizon targets, classification windows per id group, the window feature helpers),
// and Flatten, one flat row per window.
#include "window_tensor_transforms.hpp"
#include "zentra/py/input_checks.hpp"
#include "zentra/domain/lookback.hpp"

namespace window_transforms {

namespace {

// Builds the base window transformer and the flat-row transformer on top of it. Fit checks the
// table against the window settings and records `n_features_`; transform then picks forecasting or
// classification from `mode`. Classification groups rows by id, slides a window over each group
// and leaves the ids and times of the windows in `context_`. The flat-row class either reshapes
// those windows or, when kernel windowing applies, goes straight from the table to rows. The
// method handles serve both the calls made here and the registration in define_base, and their
// runs_own test decides whether fit_transform may take its shortcut.
const zp::LazyAttr kNdarray{"numpy", "ndarray"};
const zp::LazyAttr kNumpyGeneric{"numpy", "generic"};

// ---------------------------------------------------------------- TimeTensorTransformer

void check_meta_data(py::object self, py::object data_shape) {
    const auto p = zp::read<Cutting>(self);
    // Both column lists are tested before the window size, so a transformer that was never
    // configured gets a message naming the unset parameter.
    if (p.feature_columns.is_none())
        zp::raise(PyExc_Exception, "`feature_columns` is set to `None`. Set the value for `feature_columns`");
    if (p.target_columns.is_none())
        zp::raise(PyExc_Exception, "`target_columns` is set to `None`. Set the value for `target_columns`");
    py::object L = zp::get_max_lookback(p.lookback_win);  // a float for fractional lags: compared as it is
    // The row count is that of the entire table, in classification mode too: a series shorter than
    // the window is not refused here and simply yields no window later. In forecasting, a
    // look-back of 5 with pred_win 2 and no skipped rows needs 7 rows.
    zp::check_window_fits(L, p.pred_win, p.skip_observation, data_shape[py::int_(0)]);
}

// Entries of a list look-back are matched to feature columns by position, so the two lengths have
// to agree: [5, 3] goes with exactly two columns. A look-back that is not a list applies to the
// columns as a whole and passes this test.
void check_window_params(py::object self) {
    const auto p = zp::read<Cutting>(self);
    if (is_list(p.lookback_win) && zp::length(p.lookback_win) != zp::length(p.feature_columns))
        zp::raise(PyExc_Exception, "1 or more feature columns should have mapping lookback window");
    if (p.skip_observation < 0) zp::raise(PyExc_Exception, "skip observation should be greater than 0");
}

// Names and values grow in step, one name per value, because the two lists become the header and
// the single row of the frame. With prefix 'c0_', a feature f returning [4, 7] adds c0_f_0 = 4 and
// c0_f_1 = 7, while a scalar result adds just c0_f.
py::object apply_custom_transformer_func(py::object self, py::object func_list, py::object values,
                                         std::string col_prefix) {
    py::list vals, names;
    for (py::handle name : py::reinterpret_borrow<py::iterable>(func_list)) {
        const std::string n = col_prefix + std::string(py::str(name));
        py::object r = feature_function(name)(values);
        // Only lists and numpy arrays are spread over columns. An empty one adds no column, and
        // another kind of result, a tuple for instance, stays a single value under the plain name.
        if (PyList_Check(r.ptr()) || py::isinstance<py::array>(r)) {
            Index k = 0;
            for (py::handle e : py::reinterpret_borrow<py::iterable>(r)) {
                names.append(n + "_" + std::to_string(k++));
                vals.append(e);
            }
        } else {
            names.append(n);
            vals.append(r);
        }
    }
    // The list holds one array, which pandas reads as one row; passing the array itself would give
    // one column instead. Going through a single array also brings the values to a common type, so
    // 3 beside 0.5 is stored as 3.0.
    py::list row;
    row.append(zp::lib::numpy().attr("array")(vals));
    return zp::lib::data_frame_type()(row, py::arg("columns") = names);
}

}  // namespace

// Looks in the module's own dictionary first, so an entry there takes precedence over the
// catalogue, and asks `mapper` for the rest. Both are fetched from the module globals at each
// call, so a replaced global takes effect at once.
py::object feature_function(py::handle name) {
    py::object local = G("_FEATURE_FUNCTIONS");
    if (PyDict_Check(local.ptr())) {
        PyObject *f = PyDict_GetItemWithError(local.ptr(), name.ptr());  // borrowed
        if (f) return py::reinterpret_borrow<py::object>(f);
        // A null result means either that the name is absent or that the lookup itself failed, for
        // example on an unhashable name. Only the second leaves a Python error set, and it has to
        // be thrown before another Python call runs.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return G("mapper")(name);
}

const zp::Method<py::object(py::object, py::object, py::object, std::string)> kApplyCustom{
    "_apply_custom_transformer_func", "(self, func_list, values, col_prefix='')", apply_custom_transformer_func,
    "One-row frame of the features `func_list` names (looked up with `mapper`) computed on `values`; a feature "
    "giving several values contributes the columns name_0, name_1, ..."};

namespace {

// Handles one column at a time and widens the result as it goes, so the output order is column by
// column, with the catalogue features ahead of the aggregations. A table without columns gives
// None, as two None lists do.
py::object apply_transformer_func(py::object self, py::object df, py::object func_list, py::object pd_func_list) {
    py::object result = py::none();
    auto join = [&](py::object part) {
        // Concatenation along axis 1 lines rows up by index. The parts built here are single rows
        // with the default index 0, so they join into one row; a part with another index would add
        // rows filled with missing values.
        result = result.is_none() ? part
                                  : zp::lib::pandas().attr("concat")(py::make_tuple(result, part), py::arg("axis") = 1);
    };
    for (py::handle label : df.attr("columns")) {
        const std::string prefix = "c" + std::string(py::str(label)) + "_";
        py::object column = df[label];
        if (!func_list.is_none()) join(kApplyCustom(self, func_list, column, prefix));
        if (!pd_func_list.is_none()) {
            py::list names, row;
            for (py::handle a : py::reinterpret_borrow<py::iterable>(pd_func_list))
                names.append(prefix + std::string(py::str(a)));
            // Aggregating by a list returns the values in the order of that list, the same order
            // in which the names were built. The names would end up over the wrong values if
            // either order changed.
            row.append(column.attr("agg")(py::list(pd_func_list)).attr("to_numpy")());
            join(zp::lib::data_frame_type()(row, py::arg("columns") = names));
        }
    }
    return result;
}

}  // namespace

// Nothing is learned from the values: the only state kept is the column count. The window check
// runs first, on the shape alone, so a table that is too short is refused before its cells are
// examined. `y` is not used.
py::object base_fit(py::object self, py::object X, py::object y) {
    kCheckMetaData(self, shape_of(X));
    if (plain_table(X)) {  // check_array would return it unchanged, with no warning
        self.attr("n_features_") = py::int_(py::reinterpret_borrow<py::array>(X).shape(1));
        return self;
    }
    // scikit-learn's refusal of an empty or complex table (missing cells pass: windows of
    // gappy series are imputed downstream)
    zp::check_table(X, self, {.allow_nan = true, .sparse = true});
    // A data frame has a shape and is not an ndarray, so it skips this conversion and keeps its
    // column labels. A nested list has no shape and must become an array before the column count
    // can be read. A dtype of None keeps the element type as it is.
    if (kNdarray.is_instance(X) || kNumpyGeneric.is_instance(X) || !zp::has_attr(X, "shape"))
        X = kCheckArray()(X, py::arg("accept_sparse") = true, py::arg("dtype") = py::none());
    self.attr("n_features_") = py::tuple(X.attr("shape"))[1];
    return self;
}

namespace {

// Returns a copy in both branches, because the classification code writes into these frames and
// the caller's tables must stay unchanged. Input that is not a data frame gets the column labels
// 0, 1, 2 and so on, so its columns have to be configured by those numbers.
py::object as_frame(py::object v) {
    if (zp::lib::is_data_frame(v)) return v.attr("copy")();
    return zp::lib::data_frame_type()(zp::lib::numpy().attr("array")(v, py::arg("copy") = true));
}

// Works in four steps: check the labels, spread the target labels within each series, collect the
// row numbers of the windows, then gather features, labels and context with those numbers. Because
// the three gathers share one window order, entry w of each output belongs to the same window.
py::object transform_classification(py::object self, py::object X, py::object y) {
    kCheckMetaData(self, shape_of(X));
    const auto p = zp::read<TensorParams>(self);
    py::object df = as_frame(X);
    py::object labels_df = y.is_none() ? py::none() : as_frame(y);
    if (!y.is_none() && zp::length(df) != zp::length(labels_df))
        zp::raise(PyExc_ValueError, "X and y are not in same length.");
    // A label of None passes, which lets an unset id or time column through at this stage.
    auto check_in = [](py::object frame, py::handle label, const char *where) {
        if (!label.is_none() && !zp::contains(frame.attr("columns"), label))
            zp::raise(PyExc_ValueError, py::str("{} is not in {}.").format(label, where));
    };
    for (py::handle c : py::reinterpret_borrow<py::iterable>(p.feature_columns)) check_in(df, c, "X");
    check_in(df, p.id_column, "X");
    check_in(df, p.time_column, "X");
    if (!y.is_none()) {
        for (py::handle c : py::reinterpret_borrow<py::iterable>(p.target_columns)) check_in(labels_df, c, "y");
        // The labels are grouped by id inside `y` itself, so `y` has to carry the id column as
        // well as the target.
        check_in(labels_df, p.id_column, "y");
        check_in(labels_df, p.time_column, "y");
        if (!is_list(p.target_columns) || zp::length(p.target_columns) != 1)
            zp::raise(PyExc_ValueError, "target_columns needs to be a list with a single value.");
    }
    // A look-back that leaves no positive window length ends here with two empty lists and an
    // empty `context_`, before the id and time columns are required.
    const Index L = window_length(p.lookback_win);
    if (L <= 0) {
        self.attr("context_") = py::list();
        return py::make_tuple(py::list(), py::list());
    }
    // The windows are cut per series and each carries its time: both labels are needed from here on
    // (the presence checks above let an absent one pass).
    if (p.id_column.is_none() || p.time_column.is_none())
        zp::raise(PyExc_ValueError, "the classification mode needs id_column and time_column (column labels of X)");
    if (!y.is_none()) {
        py::object c = p.target_columns[py::int_(0)];
        if (p.pred_win != 0) {
            // labels spread pred_win rows before (after, for a negative pred_win) each 1, within its series
            py::object col = labels_df[c];
            // Zeros become missing so that the fill can pass over them. With pred_win 2, labels 0
            // 0 0 1 0 turn into blanks around the 1, the backward fill gives blank 1 1 1 blank,
            // and the final labels are 0 1 1 1 0. With pred_win -2, labels 0 1 0 0 0 become 0 1 1
            // 1 0.
            labels_df[c] = col.attr("mask")(col.attr("__eq__")(0));
            py::object grouped = labels_df.attr("groupby")(p.id_column)[c];
            py::object filled = p.pred_win > 0 ? grouped.attr("bfill")(py::arg("limit") = p.pred_win)
                                               : grouped.attr("ffill")(py::arg("limit") = -p.pred_win);
            // Only rows whose filled value equals 1 are overwritten, so a label such as 2 keeps
            // its own place but does not spread. The cells still missing afterwards go back to 0,
            // including labels that were missing in the input.
            labels_df.attr("loc")[py::make_tuple(filled.attr("__eq__")(1), c)] = 1;
            labels_df[c] = labels_df[c].attr("fillna")(0);
        }
        // pandas matches this assignment on the row index, not on position. When both inputs are
        // frames they need the same index, since equal lengths alone do not pair the rows.
        df["label"] = labels_df[c];
    }
    // series in ascending id order (rows without an id belong to none), rows in table order
    const auto groups =
        df.attr("groupby")(p.id_column).attr("ngroup")().attr("to_numpy")().cast<std::vector<Index>>();
    // Group numbers start at 0, so the count is the highest number plus one. Starting from 0
    // leaves no groups when the table has no rows or no row has an id.
    Index n_groups = 0;
    for (Index g : groups) n_groups = std::max(n_groups, g + 1);
    std::vector<std::vector<Index>> members(static_cast<size_t>(n_groups));
    for (size_t r = 0; r < groups.size(); ++r)
        if (groups[r] >= 0) members[static_cast<size_t>(groups[r])].push_back(static_cast<Index>(r));
    // A series of n rows gives n - L + 1 windows, or none when n is below L. With L = 3 and a
    // series at table rows 0, 2, 5, 7, the windows are 0 2 5 and 2 5 7, and their last rows are 5
    // and 7. Nothing sorts by the time column, so each series must already be in time order in the
    // table.
    std::vector<Index> window_rows_idx, last_rows;
    for (auto &rows : members)
        for (Index e = L; e <= static_cast<Index>(rows.size()); ++e) {
            for (Index k = e - L; k < e; ++k) window_rows_idx.push_back(rows[static_cast<size_t>(k)]);
            last_rows.push_back(rows[static_cast<size_t>(e - 1)]);
        }
    const Index W = static_cast<Index>(last_rows.size());
    py::object np = zp::lib::numpy();
    // Without a window, the outputs and `context_` are one-dimensional empty arrays rather than
    // (0, L, F), so a caller has to test the length before relying on three dimensions.
    if (W == 0) {
        self.attr("context_") = np.attr("array")(py::list());
        return py::make_tuple(np.attr("array")(py::list()), np.attr("array")(py::list()));
    }
    py::array idx = py::cast(window_rows_idx), last = py::cast(last_rows);
    const Index F = zp::length(p.feature_columns);
    // The row numbers were appended window by window, oldest row first, so taking W * L rows and
    // reshaping puts each window in its own block without moving data between windows. Another
    // append order would mix rows of different windows.
    py::object windows =
        df[p.feature_columns].attr("to_numpy")().attr("take")(idx, py::arg("axis") = 0).attr("reshape")(W, L, F);
    // Each window takes the label of its last row, already spread if pred_win is not 0. Without
    // `y` the labels are an empty array, not None, so their length then differs from the number of
    // windows.
    py::object labels = y.is_none() ? np.attr("array")(py::list()) : df["label"].attr("to_numpy")().attr("take")(last);
    py::list context_columns;
    context_columns.append(p.id_column);
    context_columns.append(p.time_column);
    self.attr("context_") =
        df[context_columns].attr("to_numpy")().attr("take")(last, py::arg("axis") = 0).attr("reshape")(W, 1, 2);
    return py::make_tuple(windows, labels);
}

py::object transform_forecasting(py::object self, py::object X, py::object) { return forecasting_windows(self, X); }

py::tuple flatten_of(const Cut &c);

py::object fit_transform(py::object self, py::object X, py::object y, py::dict) {
    // The class's own fit and forecasting transform on a plain table: fit's checks are the ones
    // the transform would repeat on the same table (the window size, the column count fit has
    // just recorded), so they are made once and the windows cut straight away.
    const bool flatten = kFlattenTransform.runs_own(self);
    // Each of the methods being bypassed must be the class's own. If a subclass replaced one of
    // them, the shortcut would silently skip the replacement, so such a class takes the general
    // route below.
    if ((flatten || kTransform.runs_own(self)) && kFit.runs_own(self) && kCheckMetaData.runs_own(self) &&
        kernel_windowing(self) && plain_table(X)) {
        check_meta_data(self, shape_of(X));
        const auto table = py::reinterpret_borrow<py::array>(X);
        self.attr("n_features_") = py::int_(table.shape(1));
        const Cut c = cut_of(self, table);
        return flatten ? flatten_of(c) : windows_of(c);
    }
    // transform is called on whatever fit returns, so a replaced fit has to return the fitted
    // transformer.
    return kTransform(kFit(self, X, y), X, y);
}

// ---------------------------------------------------------------- Flatten

// TimeTensorTransformer's parameters, the time column "time" by default.
struct FlattenParams : TensorParams {
    template <class D>
    static void declare(D &d) {
        declare_with(d, "time");
    }
};

// Has two routes that must agree on the row layout: the general one cuts windows through the base
// class and then reshapes them, the other builds the rows directly from the table.
py::object flatten_transform(py::object self, py::object X, py::object y) {
    if (!kernel_windowing(self)) {
        // Calls the base function directly, because going through the object's own transform would
        // lead back into this function.
        py::tuple r = base_transform(self, X, y);
        const auto p = zp::read<TensorParams>(self);
        py::object windows = r[0], targets = r[1];
        py::object rows;
        if (is_list(p.lookback_win)) {
            rows = list_rows_from_windows(windows, p.lookback_win);
        } else {
            py::object w = zp::lib::numpy().attr("asarray")(windows);
            // One-dimensional windows are either the flat vector of a negative look-back or an
            // empty result; both become a column. Otherwise each window is laid out in one row: 10
            // windows of 3 rows and 2 features give shape (10, 6).
            if (ndim(w) == 1) rows = column_vector(w);
            else if (ndim(w) == 0) rows = zp::lib::numpy().attr("empty")(py::make_tuple(0, 0));
            else rows = w.attr("reshape")(zp::length(w), -1);
        }
        const Index K = zp::length(p.target_columns);
        // Classification has one label per window whatever pred_win is, since pred_win only
        // spreads labels there. Its targets are therefore shaped by the number of target columns
        // and skip the horizon layout used for forecasting.
        if (p.mode.equal(py::str("classification")))
            return py::make_tuple(rows, reshape(zp::lib::numpy().attr("asarray")(targets), -1, K));
        return py::make_tuple(rows, flatten_targets(targets, p.pred_win, K));
    }
    return flatten_of(cut_for(self, X));
}

// Takes a finished cut, so fit_transform and transform share this layout step and cannot drift
// apart. The cases are tried in order: flat vector, list look-back on elements without a kernel,
// then the kernels for the rest.
py::tuple flatten_of(const Cut &c) {
    const py::object &lookback = c.params.lookback_win;
    const Index K = zp::length(c.params.target_columns), F = static_cast<Index>(c.fcols.size());
    if (c.flat) {
        py::array v = flat_vector(c);
        py::object rows = is_list(lookback) ? list_rows_from_windows(v, lookback) : column_vector(v);
        // The targets come from the same flat vector as the rows; the copy gives them their own
        // memory, so changing the targets in place leaves the rows as they were.
        return py::make_tuple(rows, flatten_targets(v.attr("copy")(), c.P, K));
    }
    // a list look-back over elements the kernels do not compute with: numpy picks the rows
    if (is_list(lookback) && !c.kind) {
        py::object rows = list_rows_from_windows(window_rows(c, {c.W, c.L, F}), lookback);
        py::array targets = base_targets(c);
        // The steps of a horizon go side by side in one row: 5 windows with P = 3 and K = 2 give
        // targets of shape (5, 6). For P of 1 or less there is no step axis to fold, so the
        // targets are returned as they are.
        if (c.P > 1) return py::make_tuple(rows, reshape(targets, c.W, K == 1 ? c.P : c.P * K));
        return py::make_tuple(rows, targets);
    }
    return zp::flatten_windows(c, zp::Lookback(lookback));
}

}  // namespace

// Reads only `mode` and hands over to the method for it; a value other than the two names raises
// instead of falling back to a default.
py::object base_transform(py::object self, py::object X, py::object y) {
    const py::object mode = zp::read_param<py::object>(self, "mode");
    if (mode.equal(py::str("forecasting"))) return kTransformForecasting(self, X, y);
    if (mode.equal(py::str("classification"))) return kTransformClassification(self, X, y);
    zp::raise(PyExc_ValueError, "mode is classification or forecasting");
}

py::object base_transform(py::object self, py::object X) { return base_transform(self, X, py::none()); }

// Builds a constructor hook that fills in window settings as plain attributes on the new object.
// The flag is captured by value because the hook runs after this function has returned. With
// false, `skip_observation` is not set here and has to come from elsewhere before the window
// checks read it.
zp::InitHook base_defaults(bool skip_observation) {
    return [skip_observation](zp::Args &a) {
        py::object self = a.self();
        self.attr("id_column") = py::none();
        self.attr("time_column") = py::none();
        if (skip_observation) self.attr("skip_observation") = 0;
        self.attr("mode") = "forecasting";
    };
}

const zp::Method<py::object(py::object, py::object, py::object, py::object)> kApplyTransformerFunc{
    "_apply_transformer_func", "(self, df, func_list=None, pd_func_list=None)", apply_transformer_func,
    "One-row frame of the window features of every column of `df` (prefix 'c<label>_'): the catalogue "
    "features of `func_list`, then the pandas aggregations of `pd_func_list`; None when both are None."};
const zp::Method<void(py::object, py::object)> kCheckMetaData{
    "_check_meta_data", "(self, data_shape)", check_meta_data,
    "Checks that both column lists are set and that the table is long enough for one window."};
const TransformHandle kFit{
    "fit", "(self, X, y=None)", base_fit,
    "Checks the table against the window settings, validates an array input and records `n_features_`."};
const TransformHandle kTransformClassification{"_transform_classification", "(self, X, y=None)",
                                               transform_classification,
                                               "Classification windows per id group: (windows, labels); sets "
                                               "`context_`."};
const TransformHandle kTransformForecasting{"_transform_forecasting", "(self, X, y=None)", transform_forecasting,
                                            "Forecasting windows: (windows, targets).  y is not used."};
const TransformHandle kTransform{"transform", "(self, X, y=None)", base_transform,
                                 "The windows of `mode`: forecasting or classification."};
// Carries the same Python name as kTransform but a different function. Keeping two handles lets
// fit_transform tell which of the two an object really runs and choose between flat rows and
// windows.
const TransformHandle kFlattenTransform{"transform", "(self, X, y=None)", flatten_transform,
                                        "(rows, targets): one flat row per window."};

// `DataTransformer` must already be an attribute of the module, as it is the base class here; the
// module setup imports it before this call.
void define_base(py::module_ &m) {
    zp::ClassBuilder ttt(
        m, "TimeTensorTransformer", {m.attr("DataTransformer")},
        "Cuts a series table into supervised samples.\n\nmode 'forecasting': for every admissible end row i "
        "(L + skip_observation <= i <= n - pred_win, L the largest look-back of `lookback_win`), the window holds "
        "rows i - L .. i - 1 of `feature_columns` and the target rows i .. i + pred_win - 1 of `target_columns` "
        "(row i - 1 for pred_win 0): arrays (windows, L, features) and (windows, pred_win, targets), or (windows, "
        "targets) for pred_win <= 1.  A look-back of -1 or less gives the feature values of rows skip_observation "
        "onward as one flat vector.\nmode 'classification': windows inside each id group, labelled with the label "
        "of their last row (labels spread pred_win rows around each 1), with the [id, time] context of each window "
        "in `context_`.");
    ttt.init<TensorParams>();
    ttt.def(kCheckMetaData);
    ttt.def("_check_window_params", "(self)", check_window_params,
            "Checks a list look-back against the feature columns and that skip_observation is not negative.");
    ttt.def(kApplyCustom);
    ttt.def(kApplyTransformerFunc);
    ttt.def("_fit_classification", "(self, X, y=None)", [](py::object, py::object, py::object) {},
            "Does nothing: the classification windowing needs no fitted state.");
    ttt.def(kFit);
    ttt.def(kTransformClassification);
    ttt.def(kTransformForecasting);
    ttt.def(kTransform);
    ttt.def("fit_transform", "(self, X, y=None, **fit_params)", fit_transform,
            "fit with X and y, then transform with X and y; further keyword arguments are ignored.");
    // The finished class object is needed as the base of the next builder, so this class has to be
    // completed first. The flat-row class then inherits fit and fit_transform and registers only
    // its constructor and transform.
    py::object base = ttt.finish();

    zp::ClassBuilder flatten(
        m, "Flatten", {base},
        "One flat row per window.\n\nAn integer look-back lays each window out row by row (oldest row first, the "
        "feature columns in order within a row).  A list look-back (one entry per feature column) is column-"
        "blocked: an integer entry w takes the last w rows of its column (0: all rows), a list entry takes the "
        "rows at the given lags (1 is the window's last row), in the given order.  Targets: (windows, targets) for "
        "pred_win <= 1, (windows, pred_win) for one target, else (windows, pred_win * targets) step by step.");
    flatten.init<FlattenParams>();
    flatten.def(kFlattenTransform);
    flatten.finish();
}

}  // namespace window_transforms
