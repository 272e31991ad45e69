// Lag windows of several series and their standardisation row by row: every window
// centred on its own mean and scaled by its own spread, the targets in the same units,
// and predictions mapped back with the statistics of the last transformed rows.
#include <optional>

#include "zentra/py/catalogue.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/small_windows.hpp"
#include "zentra/smalldata/kernels.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace sd = zentra::smalldata;

namespace {

// Turns tables into rows of lagged values and rescales those rows, in classes for one series and
// for several. The classes for several series hold one transformer per series, cut the input into
// columns or column blocks, call the per-series object and join the results side by side in series
// order. Statistics are taken when rows are transformed and stay on the per-row object, so an
// inverse call belongs to the rows of the latest transform. Incomplete rows are dropped when a
// target is given and filled with column means otherwise. Random draws come from a generator kept
// on the Python object, which makes results depend on the order of calls.
const zp::LazyAttr kSimpleImputer{"sklearn.impute", "SimpleImputer"};
constexpr const char *kModule = "zentra_ts_libs.sklearn.row_centering_transformers";
constexpr std::int64_t kSeedBound = 1000000;

py::slice full_slice() { return py::slice(py::none(), py::none(), py::none()); }
// The classes are Python objects that exist once the module body has run, so the functions reach
// them by name at call time.
py::object module_class(const char *name) { return zp::import_attr(kModule, name); }

// One uniform seed in [0, 1000000) from the object's generator.
py::object draw_seed(py::handle self) { return self.attr("rng").attr("integers")(kSeedBound); }

// The generator is created at construction and then keeps advancing. A second fit on the same
// object therefore draws other seeds than the first, while two new objects with the same integer
// random_state draw the same ones.
void set_rng(zp::Args &a) {
    a.self().attr("rng") = zp::lib::numpy_random().attr("default_rng")(a["random_state"]);
}

// Scans the values as one flat run and stops at the first NaN; an empty array gives false.
bool any_nan(const zp::f64_array &a) {
    const double *x = a.data();
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (std::isnan(x[i])) return true;
    return false;
}

// SimpleImputer() fitted and applied at once: the mean of each column (columns without
// any value are dropped by the imputer).
zp::f64_array impute_means(const zp::f64_array &a) {
    // A new imputer per call, so no means are carried over from earlier data. A lag column of NaN,
    // 1, 3 becomes 2, 1, 3.
    return zp::as_f64(kSimpleImputer()().attr("fit_transform")(py::arg("X") = a));
}

// The rows of `a` whose flag is set.
zp::f64_array rows_kept(const zp::f64_array &a, const std::vector<char> &keep) {
    // The kept rows are counted first because the result is allocated at its exact size before
    // take_rows writes into it.
    py::ssize_t count = 0;
    for (char k : keep) count += k ? 1 : 0;
    // A one-dimensional array is treated as a single column.
    const py::ssize_t w = a.ndim() == 2 ? a.shape(1) : 1;
    zp::f64_array out = zp::f64_matrix(count, w);
    sd::take_rows(a.data(), a.shape(0), w, keep, out.mutable_data());
    return out;
}

// Joins blocks from left to right. A single block is handed back as it is, without a copy.
py::object concat_columns(const py::list &parts) {
    // An empty list becomes None, which is how a transform without a target ends up with None as
    // the second half of its pair.
    if (parts.empty()) return py::none();
    if (parts.size() == 1) return parts[0];
    return zp::np().attr("concatenate")(parts, py::arg("axis") = 1);
}

// numpy's text for an (r1, c1) table against statistics of r2 rows that do not broadcast.
std::string broadcast_text(py::ssize_t r1, py::ssize_t c1, py::ssize_t r2) {
    // For a table of 5 rows and 10 columns against statistics of 3 rows the text ends in "shapes
    // (5,10) (3,1) ", with the trailing space.
    return "operands could not be broadcast together with shapes (" + std::to_string(r1) + "," + std::to_string(c1) +
           ") (" + std::to_string(r2) + ",1) ";
}

// ------------------------------------------------------------------ WindowTransformerMTS

struct LagParams {
    // Optional so that None can be told apart from a number; the functions that need a value
    // refuse None when they read it.
    std::optional<std::int64_t> lookback_window;
    std::int64_t prediction_horizon = 1;
    template <class D>
    static void declare(D &d) {
        d.param("lookback_window", &LagParams::lookback_window, nullptr,
                "Values of a series per window, the current one included (below 1 counts as 1).");
        d.param("prediction_horizon", &LagParams::prediction_horizon, 1,
                "Future values per series that `transform_target_` gathers.");
    }
};

// The parameter is read from the object at the time of the call, so a value changed after
// construction is the one used here.
py::object lag_feature(py::object self, py::object X) {
    const auto L = zp::read_param<std::optional<std::int64_t>>(self, "lookback_window");
    // Refused before the layout is built, because the number of lag blocks cannot be derived
    // without a value.
    if (!L) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0008E", py::tuple());
    return zp::lag_layout(zp::small_table(X), *L);
}

py::object lag_target(py::object self, py::object X) {
    const auto H = zp::read_param<std::int64_t>(self, "prediction_horizon");
    return zp::lead_layout(zp::small_table(X), H);
}

const zp::Method kLagFeature{"transform_feature_", "(self, X)", lag_feature,
                             "The lag array of X: n rows, L blocks of its columns, oldest first (NaN before the "
                             "table)."};
const zp::Method kLagTarget{"transform_target_", "(self, X)", lag_target,
                            "The horizon array of X: n rows, H blocks of its columns, the next row first (NaN "
                            "past the table)."};

// Builds one lag block per column of X and joins them. With a target, rows with a gap are removed
// from windows and targets alike: for a gapless series of 5 values and L = 3, rows 0 and 1 lack
// earlier values and row 4 has no next value, so rows 2 and 3 remain.
py::tuple lag_transform(py::object self, py::object X, py::object y) {
    py::array Xa = zp::np().attr("asarray")(X);
    if (Xa.ndim() != 2) zp::raise(PyExc_ValueError, "WindowTransformerMTS.transform needs a two-dimensional X.");
    const py::ssize_t k = Xa.shape(1);
    // No columns means no series, and there would be nothing to concatenate.
    if (k == 0) return py::make_tuple(py::none(), py::none());
    const bool with_target = !y.is_none();
    py::array ya;
    // The target of series i is read from column i of y, so y needs two dimensions and at least as
    // many columns as X.
    if (with_target) ya = zp::np().attr("asarray")(y);
    py::list blocks, targets;
    // One vector of flags shared by the series: the marking calls below all receive it, so a gap
    // in one series removes that time step from the others too.
    std::vector<char> keep;
    const py::ssize_t n = Xa.shape(0);
    for (py::ssize_t i = 0; i < k; ++i) {
        py::object column = Xa[py::make_tuple(full_slice(), i)];
        // The column is windowed alone, giving n rows whose L values belong to one series. Later
        // steps rely on such contiguous blocks per series.
        zp::f64_array lag = zp::f64_2d(kLagFeature(self, column));
        if (with_target) {
            py::object ycol = ya[py::make_tuple(full_slice(), i)];
            zp::f64_array lead = zp::f64_2d(kLagTarget(self, ycol));
            // One window is paired with one value. A wider horizon block would put several target
            // columns on a series and break the match between column number and series.
            if (lead.shape(1) != 1)
                zp::raise(PyExc_ValueError,
                          "WindowTransformerMTS pairs each window with the next value of its series: a target "
                          "needs prediction_horizon 1.");
            // The flags are kept per row, so windows and targets must have the same number of rows
            // before both are marked.
            if (lead.shape(0) != lag.shape(0))
                zp::raise(PyExc_ValueError, "Length of values (" + std::to_string(lead.shape(0)) +
                                                ") does not match length of index (" + std::to_string(lag.shape(0)) +
                                                ")");
            // a row goes when any series misses a value of its window or target, so the
            // series keep the same time steps
            sd::mark_complete(lag.data(), lag.shape(0), lag.shape(1), keep);
            sd::mark_complete(lead.data(), lead.shape(0), 1, keep);
            targets.append(lead);
        } else if (any_nan(lag)) {
            // Without a target the rows must all stay, because a caller expects one window per row
            // of X. The gaps at the head of the table are therefore filled instead of dropped.
            lag = impute_means(lag);
        }
        blocks.append(lag);
    }
    zp::f64_array joined = zp::as_f64(concat_columns(blocks));
    if (!with_target) return py::make_tuple(joined, py::none());
    // The row selection below goes by one flag per row of X; entries added here count as kept.
    keep.resize(static_cast<std::size_t>(n), 1);
    // The same flags select from both matrices, so row r of the windows still belongs to row r of
    // the targets.
    return py::make_tuple(rows_kept(joined, keep), rows_kept(zp::as_f64(concat_columns(targets)), keep));
}

// ------------------------------------------------------------------ StandardRowMeanCenter

struct RowParams {
    zp::Truth add_noise;
    double noise_var = 1e-05;
    template <class D>
    static void declare(D &d) {
        d.param("add_noise", &RowParams::add_noise, true, "Replace the rows without spread by noise.");
        d.param("noise_var", &RowParams::noise_var, 1e-05, "Standard deviation of that noise.");
        d.param("random_state", 42, "Seed of `rng`.");
    }
};

// Measures the rows and stores the result; y is not looked at. The row 1, 2, 3 gives mean 2 and
// deviation 0.816, while 4, 4, 4 gives mean 4, a stored deviation of 1 and an entry in the list of
// flat rows.
py::object row_fit(py::object self, py::object X, py::object) {
    zp::f64_array x = zp::f64_2d(X);
    const py::ssize_t n = x.shape(0), k = x.shape(1);
    zp::f64_array mu = zp::f64_matrix(n, 1), s = zp::f64_matrix(n, 1);
    std::vector<std::int64_t> zero;
    {
        ::zentra::py::WithoutGil nogil;
        // The interpreter lock is released for this block, so the kernel gets raw pointers and a
        // plain C++ vector and no Python object may be touched inside.
        sd::row_stats(x.data(), n, k, mu.mutable_data(), s.mutable_data(), zero);
    }
    // The positions are copied into a numpy array only after the lock is held again, since
    // creating the array needs the interpreter.
    py::array_t<std::int64_t> idx(static_cast<py::ssize_t>(zero.size()));
    std::copy(zero.begin(), zero.end(), idx.mutable_data());
    // These three attributes describe the same rows and are replaced together. Entry r of the
    // means and deviations belongs to row r of the fitted matrix, which is why later calls must
    // pass rows in the same order.
    self.attr("X_mu") = mu;
    self.attr("X_std") = s;
    self.attr("zero_std_idx") = idx;
    return self;
}

// Means and deviations of the fitted rows, one of each per row, with their count held for the
// broadcast check.
struct Stats {
    zp::f64_array mu, sd;
    py::ssize_t rows;
};
Stats stats_of(py::handle self) {
    Stats st{zp::as_f64(self.attr("X_mu")), zp::as_f64(self.attr("X_std")), 0};
    // Taken from the array after it is converted, so the count always matches the means that the
    // kernels read.
    st.rows = st.mu.size();
    return st;
}

// Subtracts the row's mean and divides by its deviation. With mean 2 and deviation 0.816 a target
// of 5 becomes about 3.674.
zp::f64_array standardised(const Stats &st, const zp::f64_array &x) {
    const py::ssize_t xr = x.shape(0), k = x.shape(1);
    const py::ssize_t rows = sd::broadcast_rows(xr, st.rows);
    // A negative count signals row numbers that do not fit together. This must be caught before
    // the output is allocated and the kernel walks the rows.
    if (rows < 0) zp::raise(PyExc_ValueError, broadcast_text(xr, k, st.rows));
    zp::f64_array out = zp::f64_matrix(rows, k);
    sd::standardise(x.data(), xr, k, st.mu.data(), st.sd.data(), st.rows, rows, out.mutable_data());
    return out;
}

// Uses the statistics stored by the last fit and does not measure X again. Rows other than the
// fitted ones would be scaled with values that belong to something else, so fit_transform is the
// usual way in.
py::tuple row_transform(py::object self, py::object X, py::object y) {
    const auto p = zp::read<RowParams>(self);
    const Stats st = stats_of(self);
    zp::f64_array out = standardised(st, zp::f64_2d(X));
    py::array zero = self.attr("zero_std_idx");
    // Nothing is drawn when there are no flat rows, so the generator then stays where it was.
    if (p.add_noise && zero.size() > 0) {
        // One draw per cell of the flat rows: 2 such rows of 10 columns take a 2 by 10 block from
        // the generator.
        py::object noise = self.attr("rng").attr("normal")(
            0, self.attr("noise_var"), py::arg("size") = py::make_tuple(zero.size(), out.shape(1)));
        // Indexing with an array of positions overwrites whole rows. The positions come from fit,
        // so they must exist in the rows being transformed.
        out.attr("__setitem__")(zero, noise);
    }
    if (y.is_none()) return py::make_tuple(out, py::none());
    // The target takes the row's own mean and deviation but never the noise. After the flat row 4,
    // 4, 4 a target of 6 becomes (6 - 4) / 1 = 2.
    return py::make_tuple(out, standardised(st, zp::f64_2d(y)));
}

const zp::Method kRowFit{"fit", "(self, X, y=None)", row_fit,
                         "Row means `X_mu`, population deviations `X_std` (exact zeros become 1) and the "
                         "positions `zero_std_idx` of the rows without spread."};
const zp::Method kRowTransform{"transform", "(self, X, y=None)", row_transform,
                               "(standardised rows, standardised target or None); rows without spread become "
                               "noise when `add_noise` is on."};

// The fit must come first, since the transform reads the statistics it leaves behind. The target
// goes to the transform alone because the fit ignores it.
py::tuple row_fit_transform(py::object self, py::object X, py::object y) {
    kRowFit(self, X, py::none());
    return kRowTransform(self, X, y).cast<py::tuple>();
}

// Undoes the scaling of a target: 3.674 on a row with mean 2 and deviation 0.816 comes back as 5.
// Value i is restored with the statistics of row i.
py::object row_inverse(py::object self, py::object y) {
    const Stats st = stats_of(self);
    // Flattening lets a plain vector and a one-column table be treated alike, as the estimators
    // may return either.
    zp::f64_array v = zp::as_f64(zp::np().attr("ravel")(zp::np().attr("asarray")(y, py::arg("dtype") = "float64")));
    const py::ssize_t m = v.size();
    const py::ssize_t rows = sd::broadcast_rows(m, st.rows);
    if (rows < 0) zp::raise(PyExc_ValueError, broadcast_text(m, 1, st.rows));
    zp::f64_array out = zp::f64_matrix(rows, 1);
    sd::unstandardise(v.data(), m, st.mu.data(), st.sd.data(), st.rows, rows, out.mutable_data());
    return out;
}

// ------------------------------------------------------------------ StandardRowMeanCenterMTS

struct BlockParams {
    std::optional<std::int64_t> lookback_window;
    template <class D>
    static void declare(D &d) {
        d.param("lookback_window", &BlockParams::lookback_window, nullptr, "Columns of one series in a window row.");
        d.param("random_state", 42, "Seed of `rng`, which draws the per-series seeds.");
    }
};

// Number of whole series blocks in a window row: 30 columns with a window of 10 are 3 series.
// Blocks are found by position, so the columns of a series must lie next to each other.
py::ssize_t series_count(py::handle self, py::ssize_t cols) {
    const auto L = zp::read_param<std::optional<std::int64_t>>(self, "lookback_window");
    if (!L) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0008E", py::tuple());
    // Tested before the division below, where zero would give an infinite value that cannot be
    // cast to an integer.
    if (*L == 0)
        zp::raise_value_error_also(PyExc_ZeroDivisionError,
                                   "StandardRowMeanCenterMTS: lookback_window must not be 0 (the columns are "
                                   "divided into series of lookback_window columns), got 0");
    // The cast cuts off the fraction, so 25 columns with a window of 10 count as 2 series. A
    // negative window gives a negative quotient, which the next line turns into 0.
    const auto n = static_cast<py::ssize_t>(static_cast<double>(cols) / static_cast<double>(*L));
    return std::max<py::ssize_t>(n, 0);
}

// Prepares one empty worker per series. No statistics are taken here; the workers are fitted on
// their blocks during the transform.
py::object block_fit(py::object self, py::object X, py::object) {
    py::array x = zp::np().attr("asarray")(X);
    // An input that is not two-dimensional counts as a single column.
    const py::ssize_t num_ts = series_count(self, x.ndim() == 2 ? x.shape(1) : 1);
    py::object worker = module_class("StandardRowMeanCenter");
    py::list transformers;  // a refit replaces the per-series transformers
    // The draws follow the series order, so a fixed random_state gives series i the same seed on
    // every new object.
    for (py::ssize_t i = 0; i < num_ts; ++i) transformers.append(worker(py::arg("random_state") = draw_seed(self)));
    self.attr("transformers") = transformers;
    return self;
}

py::list fitted_transformers(py::handle self) {
    py::object t = self.attr("transformers");
    // The constructor leaves an empty list, so an empty list as well as None means that there is
    // nothing to transform with.
    if (t.is_none() || zp::length(t) == 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0009E", py::tuple());
    return t.cast<py::list>();
}

// Cuts the window matrix into blocks and lets worker i fit and transform block i. The workers keep
// the statistics of these rows for the inverse call.
py::tuple block_transform(py::object self, py::object X, py::object y) {
    zp::f64_array x = zp::f64_2d(X);
    const py::ssize_t num_ts = series_count(self, x.shape(1));
    // Comes before the check for fitted workers, so an input with no whole block gives (None,
    // None) even on an object that was not fitted.
    if (num_ts == 0) return py::make_tuple(py::none(), py::none());
    const py::list transformers = fitted_transformers(self);
    // The dereference cannot meet None here, because series_count has already refused it.
    const auto L = static_cast<py::ssize_t>(*zp::read_param<std::optional<std::int64_t>>(self, "lookback_window"));
    py::array ya;
    if (!y.is_none()) ya = zp::np().attr("asarray")(y);
    py::list xs, ys;
    const py::slice all = full_slice();
    for (py::ssize_t i = 0; i < num_ts; ++i) {
        // More blocks than at fit time leave some without a worker; this raises the error a Python
        // list would give.
        if (i >= static_cast<py::ssize_t>(transformers.size()))
            zp::raise(PyExc_IndexError, "list index out of range");
        // With a window of 10, series 1 takes columns 10 to 19.
        py::object block = x[py::make_tuple(all, py::slice(i * L, (i + 1) * L, 1))];
        // fit_transform and not transform: the statistics belong to individual rows, so new rows
        // need new ones. This overwrites those of the previous call. The target column is reshaped
        // to one column because the worker expects a table.
        py::tuple pair = y.is_none()
                             ? transformers[i].attr("fit_transform")(py::arg("X") = block).cast<py::tuple>()
                             : transformers[i]
                                   .attr("fit_transform")(py::arg("X") = block,
                                                          py::arg("y") = ya[py::make_tuple(all, i)].attr("reshape")(-1, 1))
                                   .cast<py::tuple>();
        xs.append(pair[0]);
        if (!pair[1].is_none()) ys.append(pair[1]);
    }
    return py::make_tuple(concat_columns(xs), concat_columns(ys));
}

py::tuple block_fit_transform(py::object self, py::object X, py::object y);

// Column i of y is handed to worker i. There may be fewer columns than workers, but not more, and
// the row count must fit the last transform.
py::object block_inverse(py::object self, py::object y) {
    py::object t = self.attr("transformers");
    if (t.is_none() || zp::length(t) == 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0009E", py::tuple());
    if (y.is_none()) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0010E", py::tuple());
    const py::list transformers = t.cast<py::list>();
    py::array v = zp::np().attr("asarray")(y);
    // A plain vector is taken as the predictions of series 0.
    if (v.ndim() == 1) v = v.attr("reshape")(-1, 1);
    py::list parts;
    const py::slice all = full_slice();
    for (py::ssize_t i = 0; i < v.shape(1); ++i) {
        if (i >= static_cast<py::ssize_t>(transformers.size()))
            zp::raise(PyExc_IndexError, "list index out of range");
        parts.append(transformers[i].attr("inverse_transform")(py::arg("y") = v[py::make_tuple(all, i)]));
    }
    return concat_columns(parts);
}

const zp::Method kBlockFit{"fit", "(self, X, y=None)", block_fit,
                           "One `StandardRowMeanCenter` per series (columns // lookback_window), each seeded "
                           "with a draw of `rng` below 1,000,000, in series order."};
const zp::Method kBlockTransform{"transform", "(self, X, y=None)", block_transform,
                                 "(standardised blocks, standardised targets or None), block by block."};

// The new workers replace the old ones before the transform asks for them, so no statistics from
// an earlier window matrix survive.
py::tuple block_fit_transform(py::object self, py::object X, py::object y) {
    kBlockFit(self, X, py::none());
    return kBlockTransform(self, X, y).cast<py::tuple>();
}

// ------------------------------------------------------------------ WindowStandardRowMeanCenterUTS / MTS

struct SeriesParams {
    // This parameter set serves both the single-series class and the one for several columns,
    // which passes its values on to the per-column objects.
    std::int64_t lookback_window = 10;
    std::int64_t prediction_horizon = 1;
    template <class D>
    static void declare(D &d) {
        d.param("lookback_window", &SeriesParams::lookback_window, 10, "Time points per window row.");
        d.param("prediction_horizon", &SeriesParams::prediction_horizon, 1,
                "Future points of the horizon block (a target takes 1).");
        d.param("random_state", 42, "Seed of the row standardisation.");
    }
};

py::object uts_window(py::object self, py::object X) {
    return zp::lag_layout(zp::small_table(X), zp::read_param<std::int64_t>(self, "lookback_window"));
}
py::object uts_target(py::object self, py::object X) {
    return zp::lead_layout(zp::small_table(X), zp::read_param<std::int64_t>(self, "prediction_horizon"));
}
const zp::Method kUtsWindow{"transform_", "(self, X)", uts_window,
                            "The raw look-back rows of X: row t holds X[t-L+1] .. X[t] (NaN before the table)."};
const zp::Method kUtsTarget{"transform_target_", "(self, X)", uts_target,
                            "The raw horizon block of X: row t holds X[t+1] .. X[t+H] (NaN past the table)."};

// The window rows and one-column target of a series with a target, before standardising.
struct SeriesRows {
    zp::f64_array inputs;
    zp::f64_array target;
    // One flag per time step of the original series, before rows are removed. Comparing these
    // flags is how several series are checked for matching rows.
    std::vector<char> keep;
};
// Windows the series, pairs each row with the next value and drops incomplete pairs. For X = y =
// 1, 2, 3, 4, 5 with a window of 3 the flags are 0, 0, 1, 1, 0, leaving 1, 2, 3 with 4 and 2, 3, 4
// with 5.
SeriesRows series_rows(py::object self, py::object X, py::object y) {
    SeriesRows s;
    zp::f64_array window = zp::f64_2d(kUtsWindow(self, X));
    zp::f64_array lead = zp::f64_2d(kUtsTarget(self, y));
    if (lead.shape(1) != 1)
        zp::raise(PyExc_ValueError,
                  "WindowStandardRowMeanCenterUTS pairs each window with one next value: a target needs one "
                  "column and prediction_horizon 1.");
    // X and y are separate arguments and may differ in length; unequal lengths would misalign the
    // flags.
    if (lead.shape(0) != window.shape(0))
        zp::raise(PyExc_ValueError, "Length of values (" + std::to_string(lead.shape(0)) +
                                        ") does not match length of index (" + std::to_string(window.shape(0)) + ")");
    // Both calls work on the same flags, so a row survives when its window and its target are both
    // complete.
    sd::mark_complete(window.data(), window.shape(0), window.shape(1), s.keep);
    sd::mark_complete(lead.data(), lead.shape(0), 1, s.keep);
    s.inputs = rows_kept(window, s.keep);
    s.target = rows_kept(lead, s.keep);
    return s;
}

// Produces raw window rows and hands them to the row transformer, which fits itself on exactly
// these rows. Its statistics are what the inverse call uses afterwards.
py::tuple uts_transform(py::object self, py::object X, py::object y) {
    py::object rt = self.attr("row_transformer");
    if (!y.is_none()) {
        SeriesRows s = series_rows(self, X, y);
        return rt.attr("fit_transform")(py::arg("X") = s.inputs, py::arg("y") = s.target).cast<py::tuple>();
    }
    // Forecasting needs the newest rows, which have no next value yet, so this road keeps every
    // row and fills the early gaps.
    zp::f64_array inputs = zp::f64_2d(kUtsWindow(self, X));
    if (any_nan(inputs)) inputs = impute_means(inputs);
    return rt.attr("fit_transform")(py::arg("X") = inputs, py::arg("y") = py::none()).cast<py::tuple>();
}

const zp::Method kUtsTransform{"transform", "(self, X, y=None)", uts_transform,
                               "(standardised window rows, standardised next values or None). With a target "
                               "the incomplete rows go; without one the missing lags take column means."};

py::tuple uts_fit_transform(py::object self, py::object X, py::object y) {
    return kUtsTransform(self, X, y).cast<py::tuple>();
}

// Needs no knowledge of the windows, because the row transformer still holds the means and
// deviations of the last transformed rows.
py::object uts_inverse(py::object self, py::object y) {
    return self.attr("row_transformer").attr("inverse_transform")(py::arg("y") = y);
}

// Returns None so that a caller can print the message and return its result in one statement.
py::object stdout_line(const char *text) {
    py::print(text);
    return py::none();
}

// The per-series transformers, or the "ERROR:" line and NotFittedError.
py::list series_transformers(py::handle self) {
    py::object t = self.attr("row_transformers");
    // None is the mark the constructor sets. The line goes to standard output first, and then the
    // exception is raised.
    if (t.is_none()) {
        stdout_line("ERROR: row_transformers is None");
        py::object err = zp::import_attr("sklearn.exceptions", "NotFittedError");
        zp::raise(err.ptr(), "This WindowStandardRowMeanCenterMTS instance is not fitted yet: call fit before "
                             "transform or inverse_transform.");
    }
    return t.cast<py::list>();
}

// Turns a vector into a one-column table, so that a single series can go through the loops over
// columns.
py::array as_columns(py::handle a) {
    py::array v = zp::np().attr("asarray")(a);
    if (v.ndim() == 1) v = v.attr("reshape")(-1, 1);
    return v;
}

// The values of X do not matter here, just its number of columns: one transformer is built per
// column, and windows and statistics follow at the transform.
py::object mts_fit(py::object self, py::object X, py::object) {
    py::array x = as_columns(X);
    py::object uts = module_class("WindowStandardRowMeanCenterUTS");
    py::list list;
    for (py::ssize_t i = 0; i < x.shape(1); ++i)
        list.append(uts(py::arg("lookback_window") = self.attr("lookback_window"),
                        py::arg("prediction_horizon") = self.attr("prediction_horizon"),
                        py::arg("random_state") = draw_seed(self)));
    self.attr("row_transformers") = list;
    return self;
}

// Column i goes through transformer i. The results are joined by row position, which is correct as
// long as the series keep the same time steps.
py::tuple mts_transform(py::object self, py::object X, py::object y) {
    const py::list transformers = series_transformers(self);
    py::array x = as_columns(X);
    py::array ya;
    if (!y.is_none()) ya = as_columns(y);
    const py::slice all = full_slice();
    py::list xs, ys;
    std::vector<char> first_keep;
    for (py::ssize_t i = 0; i < x.shape(1); ++i) {
        if (i >= static_cast<py::ssize_t>(transformers.size()))
            zp::raise(PyExc_IndexError, "list index out of range");
        py::object col = x[py::make_tuple(all, i)];
        py::object rt = transformers[i];
        py::tuple pair;
        if (y.is_none()) {
            // No row is dropped without a target, so the series line up without a check.
            pair = rt.attr("fit_transform")(py::arg("X") = col).cast<py::tuple>();
        } else {
            py::object ycol = ya[py::make_tuple(all, i)];
            // the series must keep the same time steps for their rows to line up
            SeriesRows s = series_rows(rt, col, ycol);
            // The first series sets the pattern that the others are compared with. Equal row
            // counts would not be enough, as different time steps could be missing.
            if (i == 0)
                first_keep = s.keep;
            else if (s.keep != first_keep)
                zp::raise(PyExc_ValueError,
                          "The series miss values at different time steps, so their window rows do not line up: "
                          "fill the gaps before transforming.");
            // The transformer builds its windows again from the raw column; the rows computed
            // above served the comparison of flags.
            pair = rt.attr("fit_transform")(py::arg("X") = col, py::arg("y") = ycol).cast<py::tuple>();
        }
        xs.append(pair[0]);
        if (!pair[1].is_none()) ys.append(pair[1]);
    }
    return py::make_tuple(concat_columns(xs), concat_columns(ys));
}

const zp::Method kMtsFit{"fit", "(self, X, y=None)", mts_fit,
                         "A new list of one `WindowStandardRowMeanCenterUTS` per column, seeded by draws of "
                         "`rng` below 1,000,000."};
const zp::Method kMtsTransform{"transform", "(self, X, y=None)", mts_transform,
                               "The per-series pairs joined side by side, series 0 leftmost."};

py::tuple mts_fit_transform(py::object self, py::object X, py::object y) {
    kMtsFit(self, X, py::none());
    return kMtsTransform(self, X, y).cast<py::tuple>();
}

// The check for fitted transformers comes first, so an unfitted object raises even when y is None.
py::object mts_inverse(py::object self, py::object y) {
    const py::list transformers = series_transformers(self);
    // A missing y prints a line and gives None here, whereas the block-wise class raises for it.
    if (y.is_none()) return stdout_line("ERROR: y is None");
    py::array v = as_columns(y);
    const py::slice all = full_slice();
    py::list parts;
    for (py::ssize_t i = 0; i < v.shape(1); ++i) {
        if (i >= static_cast<py::ssize_t>(transformers.size()))
            zp::raise(PyExc_IndexError, "list index out of range");
        parts.append(transformers[i].attr("inverse_transform")(py::arg("y") = v[py::make_tuple(all, i)]));
    }
    return concat_columns(parts);
}

// Serves as fit for the classes that take nothing from the data; returning self allows chained
// calls.
py::object fit_nothing(py::object self, py::object, py::object) { return self; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Lag windows of several series and their row-by-row standardisation.";
    // getLogger without a name returns the root logger.
    m.attr("logger") = zentra::py::import_module("logging").attr("getLogger")();
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");

    {
        zp::ClassBuilder c(m, "WindowTransformerMTS", {base},
                           "Per series, the last `lookback_window` values up to each time step (one lag block "
                           "per series, oldest first) and, with a target, the next value of each target series. "
                           "With a target the time steps whose window or target misses a value go; without "
                           "one, missing lags take the mean of their lag column.");
        c.init<LagParams>();
        c.def("fit", "(self, X, y=None)", fit_nothing, "Records nothing; returns self.");
        c.def(kLagFeature);
        c.def(kLagTarget);
        c.def("transform", "(self, X, y=None)", lag_transform, "(window rows, next values or None).");
        c.def("fit_transform", "(self, X, y=None)",
              [](py::object self, py::object X, py::object y) {
                  // Both calls go through the Python attributes, so a subclass that overrides fit
                  // or transform is respected.
                  self.attr("fit")(X);
                  return self.attr("transform")(X, y);
              },
              "`fit` with X, then `transform` with X and y.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "StandardRowMeanCenter", {base},
                           "Every row centred on its own mean and divided by its own population standard "
                           "deviation; a target in the same per-row units. Rows without spread stay unscaled "
                           "and, with `add_noise`, become normal noise of scale `noise_var` drawn from `rng`.");
        c.init<RowParams>(set_rng);
        c.def(kRowFit);
        c.def(kRowTransform);
        c.def("fit_transform", "(self, X, y=None)", row_fit_transform, "`fit` on X, then `transform` of X and y.");
        c.def("inverse_transform", "(self, y)", row_inverse,
              "One value per fitted row back on the row's scale: y * X_std + X_mu, as a column.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "StandardRowMeanCenterMTS", {base},
                           "Window rows of several series (blocks of `lookback_window` columns) standardised "
                           "block by block on their row means, one `StandardRowMeanCenter` per series; "
                           "`inverse_transform` maps per-series predictions back with the statistics of the "
                           "last `transform`.");
        // The empty list marks the object as not fitted. A window of None is refused already at
        // construction, since the columns could not be divided into series.
        c.init<BlockParams>([](zp::Args &a) {
            py::object self = a.self();
            self.attr("transformers") = py::list();
            if (a["lookback_window"].is_none())
                zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0008E", py::tuple());
            set_rng(a);
        });
        c.def(kBlockFit);
        c.def(kBlockTransform);
        c.def("fit_transform", "(self, X, y=None)", block_fit_transform, "`fit` on X, then `transform` of X and y.");
        c.def("inverse_transform", "(self, y)", block_inverse,
              "Column i of y restored with the statistics of series i of the last `transform`.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "WindowStandardRowMeanCenterUTS", {base},
                           "One series as look-back window rows, each paired with the next value when a target "
                           "is given, standardised row by row by its `row_transformer`.");
        // The row transformer is built once with the object, so its seed is fixed here and its
        // generator runs on from one transform to the next.
        c.init<SeriesParams>([](zp::Args &a) {
            a.self().attr("row_transformer") =
                module_class("StandardRowMeanCenter")(py::arg("random_state") = a["random_state"]);
        });
        c.def("fit", "(self, X, y=None)", fit_nothing, "Records nothing; returns self.");
        c.def(kUtsWindow);
        c.def(kUtsTarget);
        c.def(kUtsTransform);
        c.def("fit_transform", "(self, X, y=None)", uts_fit_transform, "The same pair as `transform`.");
        c.def("inverse_transform", "(self, y)", uts_inverse,
              "Predictions of the last transformed rows back on the series' scale, as a column.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "WindowStandardRowMeanCenterMTS", {base},
                           "Every column windowed and standardised by its own `WindowStandardRowMeanCenterUTS` "
                           "(built at `fit`), the results joined side by side.");
        // None marks the object as not fitted. The generator made here supplies the seeds of the
        // per-column transformers at fit.
        c.init<SeriesParams>([](zp::Args &a) {
            a.self().attr("row_transformers") = py::none();
            set_rng(a);
        });
        c.def(kMtsFit);
        c.def(kMtsTransform);
        c.def("fit_transform", "(self, X, y=None)", mts_fit_transform, "`fit` on X, then `transform` of X and y.");
        c.def("inverse_transform", "(self, y)", mts_inverse,
              "Column i of y restored by series i's transformer, joined side by side.");
        c.finish();
    }
}
