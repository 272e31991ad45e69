// Lag, look-ahead and target window transformers for short series: one flat row of
// time-step blocks per table row, the next rows of chosen columns, the next rows of a
// target table.
#include <cmath>
#include <optional>

#include "zentra/py/module.hpp"
#include "zentra/domain/small_windows.hpp"
#include "zentra/smalldata/kernels.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns short tables into windows for forecasting: lagged rows as features, the next row of chosen
// columns as extra features, and following rows as targets. The parameter structs declare the
// constructor arguments, the free functions are the method bodies, and the module body binds both
// into three Python classes. State lives on the Python objects: `fit` records the look-back and,
// if asked, the last training rows, which `transform` reads again. The look-ahead transformer
// holds an inner lag transformer and puts its own columns to the right of that one's output.
struct WindowParams {
    std::optional<std::int64_t> lookback_window;
    zp::Truth cache_last_window_trainset;
    template <class D>
    static void declare(D &d) {
        d.param("lookback_window", &WindowParams::lookback_window, nullptr,
                "Rows per window, the current row included; None: `fit` chooses 20 for a table of more "
                "than 5 columns and 30 otherwise (kept as `lookback_window_`).");
        d.param("cache_last_window_trainset", &WindowParams::cache_last_window_trainset, false,
                "Remember the last window of the training table and complete the first windows of a "
                "following table with it.");
    }
};

// `lookahead_columns` may stay None through construction and `fit`; only `transform` insists on
// it. A None look-back is handed to the inner transformer, which then chooses 20 or 30 itself.
struct ExogenousParams {
    std::optional<std::int64_t> lookback_window;
    py::object lookahead_columns;  // positions, or None
    template <class D>
    static void declare(D &d) {
        d.param("lookback_window", &ExogenousParams::lookback_window, nullptr, "Rows per lag window.");
        d.param("lookahead_columns", &ExogenousParams::lookahead_columns, nullptr, "Positions of the columns whose next-row values follow the window.");
    }
};

// The horizon is declared as required, so the initial 1 is no default for callers.
struct TargetParams {
    std::int64_t prediction_horizon = 1;
    template <class D>
    static void declare(D &d) {
        d.param("prediction_horizon", &TargetParams::prediction_horizon, zp::required,
                "Number of following rows gathered for each row.");
    }
};

// Fetches the class through its Python module at the time of the call, which happens when a
// look-ahead transformer is constructed.
py::object window_class() {
    return zp::import_attr("zentra_ts_libs.sklearn.compact_window_transformers", "SmallDataWindowTransformer");
}

// The look-back in force: the parameter, else the choice of the last fit.
std::int64_t effective_lookback(py::handle self) {
    const auto L = zp::read_param<std::optional<std::int64_t>>(self, "lookback_window");
    // An explicit parameter wins over the fitted value: after a fit with 10 and a change to 5, the
    // next transform uses 5.
    if (L) return *L;
    if (auto chosen = zp::try_getattr(self, "lookback_window_"); chosen && !chosen->is_none())
        return chosen->cast<std::int64_t>();
    zp::raise(PyExc_ValueError, zp::class_name_of(self) +
                                    " has no look-back window: give lookback_window or fit the transformer first.");
}

py::object window_fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<WindowParams>(self);
    zp::SmallTable t = zp::small_table(X);
    // The limit itself belongs to the longer window: 5 columns give 30 rows, 6 columns give 20.
    const std::int64_t L = p.lookback_window ? *p.lookback_window : (t.cols > 5 ? 20 : 30);
    self.attr("lookback_window_") = L;
    if (p.cache_last_window_trainset) {
        // Limits the kept rows to what the table has: with L = 30, a table of 100 rows keeps rows
        // 70 to 99, one of 8 rows keeps all 8. A negative L keeps none.
        const py::ssize_t keep = L < t.rows ? std::max<std::int64_t>(L, 0) : t.rows;
        // `numpy.array` copies by default, so later changes to the caller's table do not alter the
        // remembered rows.
        self.attr("X_train_last_window_") =
            zp::lib::numpy().attr("array")(t.source[py::slice(t.rows - keep, t.rows, 1)]);
    }
    return self;
}

// Whether the last rows of `a` are exactly `tail` (missing values equal each other).
bool ends_with(const zp::SmallTable &a, const zp::SmallTable &tail) {
    // The length check also protects the pointer arithmetic below, which would start before the
    // buffer if `tail` were longer. An empty tail of equal width counts as a match.
    if (a.cols != tail.cols || a.rows < tail.rows) return false;
    // Values lie row by row: for 100 rows of 3 columns and a tail of 30 rows, the comparison
    // starts at element 70 * 3 = 210.
    const double *x = a.values.data() + (a.rows - tail.rows) * a.cols;
    const double *y = tail.values.data();
    for (py::ssize_t i = 0; i < tail.rows * tail.cols; ++i)
        if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])))) return false;
    return true;
}

py::object window_transform(py::object self, py::object X) {
    const auto p = zp::read<WindowParams>(self);
    const std::int64_t L = effective_lookback(self);
    zp::SmallTable t = zp::small_table(X);
    // -1 means that no remembered rows were put in front, so the result is returned uncut.
    py::ssize_t keep_last = -1;
    if (p.cache_last_window_trainset) {
        py::object cached = self.attr("X_train_last_window_");
        if (cached.is_none())
            zp::raise(PyExc_ValueError, zp::class_name_of(self) +
                                            " remembers no training rows yet: fit it before transforming.");
        zp::SmallTable c = zp::small_table(cached);
        // a table that ends with the remembered rows (the training table itself) is windowed
        // on its own; any other table follows the training data
        if (!ends_with(t, c)) {
            // Has to be noted before `t` is replaced, because `t.rows` then counts the remembered
            // rows too. A table of another width also gets here, and `vstack` raises on it.
            keep_last = t.rows;
            t = zp::small_table(zp::lib::numpy().attr("vstack")(py::make_tuple(c.source, t.source)));
        }
    }
    py::array out = zp::lag_layout(t, L);
    // Drops the windows of the remembered rows: 30 remembered and 5 new rows give 35 windows, of
    // which 30 to 34 are returned. With L = 30, window 30 covers rows 1 to 30 and so is complete.
    if (keep_last >= 0) out = out[py::slice(t.rows - keep_last, t.rows, 1)];
    return out;
}

// Creates the inner transformer with caching off, so it windows each table on its own and returns
// one row per input row, as the later `hstack` needs.
void exogenous_init(zp::Args &a) {
    py::object self = a.self();
    self.attr("lookahead_window") = 1;
    self.attr("window_transformer") =
        window_class()(py::arg("lookback_window") = a["lookback_window"], py::arg("cache_last_window_trainset") = false);
}

py::object exogenous_fit(py::object self, py::object X, py::object y) {
    // the inner transformer follows the current look-back (also after set_params)
    py::object inner = self.attr("window_transformer");
    py::object L = self.attr("lookback_window");
    // A None look-back is carried over like a number, and the inner `fit` then chooses by column
    // count. Since the values are matched here and not in `transform`, a changed look-back takes
    // effect at the next `fit`.
    if (!py::object(inner.attr("lookback_window")).equal(L)) inner.attr("lookback_window") = L;
    inner.attr("fit")(X, y);
    return self;
}

py::object exogenous_transform(py::object self, py::object X) {
    py::object columns = zp::read<ExogenousParams>(self).lookahead_columns;
    if (columns.is_none())
        zp::raise(PyExc_ValueError, "SmallDataWindowExogenousTransformer needs lookahead_columns to transform.");
    py::object window = self.attr("window_transformer").attr("transform")(X);
    zp::SmallTable t = zp::small_table(X);
    py::object list = columns;
    // A single position is wrapped into a tuple, so that `columns_of` receives a sequence. NumPy
    // integers are not Python ints, hence the second test.
    if (py::isinstance<py::int_>(columns) || zp::lib::numpy().attr("isscalar")(columns).cast<bool>())
        list = py::make_tuple(columns);
    const std::vector<std::int64_t> cols = zp::columns_of(list, t.cols);
    const auto m = static_cast<py::ssize_t>(cols.size());
    zp::f64_array ahead = zp::f64_matrix(t.rows, m);
    {
        const double *x = t.values.data();
        double *o = ahead.mutable_data();
        // Output row r takes its values from row r + 1, so a column 1, 2, 3 becomes 2, 3, NaN. The
        // bound test keeps the last row from reading past the table.
        for (py::ssize_t r = 0; r < t.rows; ++r)
            for (py::ssize_t j = 0; j < m; ++j)
                o[r * m + j] = r + 1 < t.rows ? x[(r + 1) * t.cols + cols[j]] : std::nan("");
    }
    // Window columns come first: L = 2, three table columns and one look-ahead column give 2 * 3 +
    // 1 = 7 columns.
    return zp::lib::numpy().attr("hstack")(py::make_tuple(window, ahead));
}

// Depends only on the horizon parameter, so it works without a fit. With H = 2 and 5 rows, row 3
// holds row 4 followed by NaN.
py::object target_transform(py::object self, py::object X) {
    const auto p = zp::read<TargetParams>(self);
    return zp::lead_layout(zp::small_table(X), p.prediction_horizon);
}

// Gives the target transformer the `fit` that scikit-learn pipelines call, with nothing to learn.
py::object fit_nothing(py::object self, py::object, py::object) { return self; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Lag, look-ahead and target window transformers for short series.";
    // `getLogger` without a name returns the root logger.
    m.attr("logger") = zentra::py::import_module("logging").attr("getLogger")();
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");

    {
        zp::ClassBuilder c(m, "SmallDataWindowTransformer", {base},
                           "Row t of the result holds rows t-L+1 .. t of the table side by side, oldest first "
                           "(NaN where a row lies before the table). With caching on, `fit` remembers the last "
                           "L training rows and a table that follows the training data gets them in front, so "
                           "its first windows are complete.");
        // Starts the cache as None so that `transform` with caching on can tell an object that was
        // not fitted and raise its own message; without the attribute the lookup would fail first.
        c.init<WindowParams>([](zp::Args &a) { a.self().attr("X_train_last_window_") = py::none(); });
        c.def("fit", "(self, X, y=None)", window_fit,
              "Fixes the look-back (`lookback_window_`) and, with caching on, remembers the last L rows "
              "(the whole table when it is shorter).");
        c.def("transform", "(self, X)", window_transform,
              "The n x L*k window rows of X; block b of row t is row t-(L-1-b). With caching on, a table "
              "that does not end with the remembered rows is windowed after them and cut back to its own "
              "rows.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "SmallDataWindowExogenousTransformer", {base},
                           "The lag window of `SmallDataWindowTransformer` followed by the values that the "
                           "`lookahead_columns` take one row ahead (NaN on the last row).");
        c.init<ExogenousParams>(exogenous_init);
        c.def("fit", "(self, X, y=None)", exogenous_fit, "Fits the inner lag transformer; returns self.");
        c.def("transform", "(self, X)", exogenous_transform, "n rows of L*k window values and m look-ahead values.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "SmallDataWindowTargetTransformer", {base},
                           "Row t of the result holds rows t+1 .. t+H of the table side by side (NaN past the "
                           "end of the table).");
        c.init<TargetParams>();
        c.def("fit", "(self, X, y=None)", fit_nothing, "Records nothing; returns self.");
        c.def("transform", "(self, X)", target_transform, "The n x H*k lead rows of X.");
        c.finish();
    }
}
