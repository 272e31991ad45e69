// The bases of the lag-matrix series imputers: the estimator protocol, the lag views (a
// table as its lag matrix, and back), and the decomposition and flattening imputers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/domain/lag_views.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kClone{"sklearn.base", "clone"};

// Parameters of the base class alone; the two concrete imputers declare their own full sets, with
// the same three names among them.
struct ImputerParams {
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Position of the time column, -1 for none.");
        d.param("missing_values", kNaN, "The marker of a missing cell.");
        d.param("enable_fillna", true, "Whether the imputer fills what is left missing at the edges.");
    }
};

// Only the parameters tied to a member arrive through zp::read. The numeric ones are fetched by
// name with read_param, and `base_imputer` and `missing_values` by plain attribute access. The
// members stay Python objects so that None can be told apart and `enable_fillna` is judged by its
// truth value.
struct DecompositionParams {
    py::object enable_fillna, decomposer, scaler;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Position of the time column (kept unchanged, not imputed); -1 for none.");
        d.param("missing_values", kNaN, "The marker of a missing cell (NaN cells are missing too).");
        d.param("enable_fillna", &DecompositionParams::enable_fillna, true,
                "Whether the cells of lag columns without any value after the base fill are imputed too "
                "(started from 0); otherwise they stay NaN. Other cells the base imputer leaves missing start "
                "from their lag column's mean.");
        d.param("order", -1, "Window length of the lag matrix (below 1: one row; capped at the table's rows).");
        d.param("base_imputer", nullptr, "The first fill (a clone of it is fitted on every table).");
        d.param("scaler", &DecompositionParams::scaler, nullptr, "A scaler (cloned) applied to the lag matrix around the decomposition, or None.");
        d.param("decomposer", &DecompositionParams::decomposer, nullptr,
                "An unfitted decomposition with inverse_transform (cloned at every iteration); a component count "
                "above what the lag matrix allows is lowered to that limit.");
        d.param("max_iter", 10, "Largest number of decomposition rounds.");
        d.param("tol", 0.001, "The rounds stop once the relative change of the imputed cells is below tol.");
    }
};

// Same scheme as DecompositionParams: the two members come through zp::read, the other parameters
// by name where they are needed.
struct FlattenParams {
    py::object enable_fillna, model_imputer;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Position of the time column (kept unchanged, not imputed); -1 for none.");
        d.param("missing_values", kNaN, "The marker of a missing cell (NaN cells are missing too).");
        d.param("enable_fillna", &FlattenParams::enable_fillna, true,
                "Whether the cells that neither the model nor the base imputer fill take 0 (otherwise NaN).");
        d.param("order", -1, "Window length of the lag matrix (below 1: one row; capped at the table's rows).");
        d.param("base_imputer", nullptr, "The seed fill (a clone of it is fitted on every table).");
        d.param("model_imputer", &FlattenParams::model_imputer, nullptr, "The imputer (cloned) that fills the flattened lag matrix.");
    }
};

// The value counts by its Python truth, so skip_fit=0 or None behaves like an absent key.
bool skip(const py::dict &fit_params) {
    return fit_params.contains("skip_fit") && py::bool_(fit_params["skip_fit"]);
}

// The table as a two-dimensional float64 copy with the marker's cells set to NaN.
zp::f64_array prepared(py::handle self, py::handle X) {
    // NaN passes the check but infinity is refused, so the observed cells are finite from here on.
    // Zero rows are let through because the transforms return an empty table early.
    py::object np = zp::lib::numpy();
    py::object checked = kCheckArray()(X, py::arg("dtype") = np.attr("float64"),
                                       py::arg("force_all_finite") = "allow-nan", py::arg("ensure_2d") = false,
                                       py::arg("ensure_min_samples") = 0);
    // check_array may hand back the caller's own array. This copy is what allows the marker loop
    // below and merge_time to write in place.
    zp::f64_array table(np.attr("array")(checked, py::arg("dtype") = np.attr("float64")));
    // A plain series of n values becomes a table of n rows and one column.
    if (table.ndim() == 1) table = zp::f64_array(table.attr("reshape")(-1, 1));
    if (table.ndim() != 2)
        zp::raise(PyExc_ValueError, "the imputer needs a table of one or two dimensions, got " +
                                        std::to_string(table.ndim()) + " dimensions");
    py::object marker = py::reinterpret_borrow<py::object>(self).attr("missing_values");
    // A NaN marker needs no replacing, and the equality test below could not find it anyway, since
    // NaN equals nothing. With marker -1 the cells 3, -1, NaN become 3, NaN, NaN.
    if (!marker.is_none() && !py::bool_(np.attr("isnan")(marker))) {
        const double mv = py::float_(marker).cast<double>();
        double *v = table.mutable_data();
        for (py::ssize_t i = 0; i < table.size(); ++i)
            if (v[i] == mv) v[i] = kNaN;
    }
    return table;
}

// The value columns (all but the time column) of a table, and where they go back.
struct Split {
    // Without a time column this is the table's own array rather than a copy, so writing to it
    // would write to the table too.
    zp::f64_array values;
    // -1 means nothing was split off, and the transforms then return the filled values directly
    // without calling merge_time.
    py::ssize_t time = -1;
};

Split split_time(py::handle self, const zp::f64_array &table) {
    const auto tc = zp::read_param<std::int64_t>(self, "time_column");
    const py::ssize_t c = table.shape(1);
    Split s;
    // A position outside the table is not an error: with 3 columns, time_column 3 makes all three
    // value columns. A single column is never split off, as no value column would remain.
    if (tc < 0 || tc >= c || c < 2) {
        s.values = table;
        return s;
    }
    s.time = static_cast<py::ssize_t>(tc);
    s.values = zp::new_f64({table.shape(0), c - 1});
    const double *src = table.data();
    // The output pointer moves only on value cells, so the rows are packed without a gap: with
    // time column 0, the row t, a, b is stored as a, b.
    double *dst = s.values.mutable_data();
    for (py::ssize_t r = 0; r < table.shape(0); ++r)
        for (py::ssize_t j = 0; j < c; ++j)
            if (j != s.time) *dst++ = src[r * c + j];
    return s;
}

// Writes the imputed value columns back into the table (the time column unchanged).
void merge_time(zp::f64_array &table, const Split &s, const zp::f64_array &filled) {
    // Needs a split with a real time column, so that w is c - 1. `k` counts value columns while
    // `j` counts table columns: with time column 1 of 3, filled columns 0 and 1 go to table
    // columns 0 and 2.
    const py::ssize_t c = table.shape(1), w = filled.shape(1);
    double *dst = table.mutable_data();
    const double *src = filled.data();
    for (py::ssize_t r = 0; r < table.shape(0); ++r) {
        py::ssize_t k = 0;
        for (py::ssize_t j = 0; j < c; ++j) {
            if (j == s.time) continue;
            dst[r * c + j] = src[r * w + k++];
        }
    }
}

// Decides whether a transform has any work to do. It is asked about the value columns only, so a
// gap in the time column alone starts no imputation.
bool any_nan(const zp::f64_array &a) {
    const double *v = a.data();
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (std::isnan(v[i])) return true;
    return false;
}

// Order 5 on a table of 3 rows gives 3, and the default -1 gives 1. The upper cap keeps at least
// one full window in the table, so the lag matrix is never without rows for a table that has some.
std::int64_t window(py::handle self, py::ssize_t rows) {
    const auto order = zp::read_param<std::int64_t>(self, "order");
    return std::max<std::int64_t>(1, std::min<std::int64_t>(order, rows));
}

// The base imputer's fill of `values` (a clone fitted on them), as a float64 copy of that shape.
zp::f64_array base_fill(py::handle self, const zp::f64_array &values) {
    py::object base = py::reinterpret_borrow<py::object>(self).attr("base_imputer");
    // With no base imputer the gaps stay NaN in the copy. The decomposition then starts them from
    // start_unfilled, and the flattening has no seed value for them.
    if (base.is_none()) {
        zp::f64_array copy(zp::lib::numpy().attr("array")(values));
        return copy;
    }
    // Fitting a clone keeps the user's object unfitted and lets no state pass from one table to
    // the next.
    py::object fitted = kClone()(base);
    zp::f64_array out(zp::lib::numpy().attr("array")(fitted.attr("fit_transform")(values),
                                                     py::arg("dtype") = "float64"));
    if (out.ndim() == 1 && values.shape(1) == 1) out = zp::f64_array(out.attr("reshape")(-1, 1));
    // Later code pairs cells of the fill and the table by position, so the shapes must agree
    // exactly. An imputer that drops columns without any value, as SimpleImputer does by default,
    // is refused here for a table that has such a column.
    if (out.ndim() != 2 || out.shape(0) != values.shape(0) || out.shape(1) != values.shape(1))
        zp::raise(PyExc_ValueError, "the base imputer's fill does not have the shape of the table (" +
                                        std::to_string(values.shape(0)) + " x " + std::to_string(values.shape(1)) +
                                        ")");
    return out;
}

// Cells of `a` that are not finite take the mean of the finite cells of their column (0
// when none); returns the mask of the cells of columns without any finite cell.
std::vector<char> start_unfilled(zp::f64_array &a) {
    // Works in place, column by column. The column 1, NaN, 3 becomes 1, 2, 3 with no mark, while a
    // column of NaN only becomes zeros with every cell marked.
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    double *v = a.mutable_data();
    std::vector<char> unfilled(static_cast<std::size_t>(n * w), 0);
    for (py::ssize_t j = 0; j < w; ++j) {
        double sum = 0.0;
        py::ssize_t count = 0;
        for (py::ssize_t r = 0; r < n; ++r)
            if (std::isfinite(v[r * w + j])) sum += v[r * w + j], ++count;
        // The mean is complete before any cell of the column is written, so filled cells never
        // feed into it. The count test avoids 0 / 0, which would put NaN back.
        const double mean = count ? sum / static_cast<double>(count) : 0.0;
        for (py::ssize_t r = 0; r < n; ++r)
            if (!std::isfinite(v[r * w + j])) v[r * w + j] = mean, unfilled[r * w + j] = count == 0;
    }
    return unfilled;
}

// The table of `values` with its missing cells taken from `rebuilt`; the cells marked in
// `unfilled` become NaN unless `fill` is true.
void fill_missing(zp::f64_array &values, const zp::f64_array &rebuilt, const std::vector<char> &unfilled, bool fill) {
    // The three inputs share one row-major layout, so a single index addresses the same cell in
    // each; `unfilled` must have been made for a table of this shape.
    double *v = values.mutable_data();
    const double *r = rebuilt.data();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        // Observed cells are skipped, so rounding from scaling, decomposition or averaging never
        // reaches them.
        if (!std::isnan(v[i])) continue;
        v[i] = (!fill && unfilled[static_cast<std::size_t>(i)]) ? kNaN : r[i];
    }
}

// A clone of the decomposer whose component count fits a matrix of rows x width.
py::object sized_decomposer(py::handle self, py::ssize_t rows, py::ssize_t width) {
    py::object d = py::reinterpret_borrow<py::object>(self).attr("decomposer");
    if (d.is_none()) zp::raise(PyExc_ValueError, "the imputer has no decomposer");
    py::object fresh = kClone()(d);
    py::dict params = fresh.attr("get_params")(py::arg("deep") = false);
    if (!params.contains("n_components")) return fresh;
    py::object k = params["n_components"];
    // Only a true integer count is compared with the limit. None, a fraction such as 0.95 or a
    // word such as "mle" is left to the decomposer, and bool is excluded by name because Python
    // treats it as an int.
    if (!PyLong_Check(k.ptr()) || PyBool_Check(k.ptr())) return fresh;
    // For a lag matrix of 8 rows by 4 columns, a request for 10 components becomes 4, or 3 for
    // TruncatedSVD, whose ARPACK solver needs fewer components than columns.
    std::int64_t limit = std::min<std::int64_t>(rows, width);
    const std::string kind = py::str(py::type::handle_of(fresh).attr("__name__"));
    if (kind == "TruncatedSVD") limit = std::min<std::int64_t>(limit, width - 1);
    // A matrix of width 1 would give TruncatedSVD a limit of 0, which is no valid count.
    limit = std::max<std::int64_t>(limit, 1);
    if (k.cast<std::int64_t>() > limit) fresh.attr("set_params")(py::arg("n_components") = limit);
    return fresh;
}

// ------------------------------------------------------------ DecompositionImputer

py::object decomposition_transform(py::object self, py::object X) {
    if (X.is_none()) return X;
    py::object np = zp::lib::numpy();
    zp::f64_array table = prepared(self, X);
    Split s = split_time(self, table);
    // The early return gives the prepared copy, not the caller's object, so a table without gaps
    // also comes back as float64.
    if (table.shape(0) == 0 || !any_nan(s.values)) return table;
    zp::f64_array values = s.values;
    const py::ssize_t n = values.shape(0);
    const std::int64_t k = window(self, n);
    const bool fillna = py::bool_(zp::read<DecompositionParams>(self).enable_fillna);

    // The filled start is a separate array. `values` keeps its NaN cells, which remain the record
    // of what may be replaced.
    zp::f64_array start = base_fill(self, values);
    const std::vector<char> unfilled = start_unfilled(start);
    zp::lag_table(self, values);  // records the shape get_TS rebuilds
    // Both matrices have the same layout, so index i means the same cell copy in each: `lags`
    // holds the numbers to work on and `holes` shows by NaN which are imputed. A table of 5 rows
    // and 2 columns with window 3 gives 3 rows by 6 columns.
    zp::f64_array lags(zp::lag_matrix_of(start, py::int_(k)));
    zp::f64_array holes(zp::lag_matrix_of(values, py::int_(k)));
    const py::ssize_t rows = lags.shape(0), width = lags.shape(1);

    const auto p = zp::read<DecompositionParams>(self);
    py::object scaler = p.scaler;
    py::object fitted_scaler = py::none();
    zp::f64_array W = lags;
    if (!scaler.is_none()) {
        // The scaler is fitted once, on the starting fill, and the rounds stay in its scaled
        // space. The same fitted object must undo the scaling after the loop.
        fitted_scaler = kClone()(scaler);
        W = zp::f64_array(np.attr("array")(fitted_scaler.attr("fit_transform")(lags), py::arg("dtype") = "float64"));
    } else {
        W = zp::f64_array(np.attr("array")(lags));
    }
    const auto max_iter = zp::read_param<std::int64_t>(self, "max_iter");
    const auto tol = zp::read_param<double>(self, "tol");
    const double *h = holes.data();
    // KernelPCA's inverse is a regression without intercept: it sees the matrix centred.
    py::object given = p.decomposer;
    // The test is on the exact class name, so a subclass under another name is not centred.
    const bool centred = !given.is_none() && std::string(py::str(py::type::handle_of(given).attr("__name__"))) == "KernelPCA";
    std::vector<double> means(static_cast<std::size_t>(width), 0.0);
    // With max_iter 0 the gaps simply take the starting fill.
    for (std::int64_t it = 0; it < max_iter; ++it) {
        // Each round needs a newly fitted decomposition, because the imputed cells in W have moved
        // since the last one.
        py::object d = sized_decomposer(self, rows, width);
        zp::f64_array input = W;
        if (centred) {
            const double *w = W.data();
            std::fill(means.begin(), means.end(), 0.0);
            for (py::ssize_t r = 0; r < rows; ++r)
                for (py::ssize_t j = 0; j < width; ++j) means[j] += w[r * width + j];
            for (auto &v : means) v /= static_cast<double>(rows);
            // Centring goes to a buffer of its own: W must keep its uncentred values, which the
            // convergence measure below compares with the reconstruction.
            input = zp::new_f64({rows, width});
            double *c = input.mutable_data();
            for (py::ssize_t r = 0; r < rows; ++r)
                for (py::ssize_t j = 0; j < width; ++j) c[r * width + j] = w[r * width + j] - means[j];
        }
        zp::f64_array R(np.attr("array")(d.attr("inverse_transform")(d.attr("fit_transform")(input)),
                                         py::arg("dtype") = "float64"));
        // `i % width` is the column of cell i only if the result really has this width, so a wrong
        // shape is left alone here and refused just below.
        if (centred && R.ndim() == 2 && R.shape(1) == width) {
            double *r = R.mutable_data();
            for (py::ssize_t i = 0; i < R.size(); ++i) r[i] += means[static_cast<std::size_t>(i % width)];
        }
        if (R.ndim() != 2 || R.shape(0) != rows || R.shape(1) != width)
            zp::raise(PyExc_ValueError, "the decomposer's inverse does not have the shape of the lag matrix");
        double change = 0.0, size = 0.0;
        {
            // The pointers are taken while the GIL is still held, and the loop touches only plain
            // doubles. The braces end the release before the next Python call.
            double *w = W.mutable_data();
            const double *r = R.data();
            ::zentra::py::WithoutGil unlocked;
            for (py::ssize_t i = 0; i < W.size(); ++i) {
                // Observed cells keep their scaled values in W, so every round is anchored to the
                // data. A reconstruction that is not finite leaves the cell at its previous value.
                if (!std::isnan(h[i]) || !std::isfinite(r[i])) continue;
                // Both sums read the old value, so they must come before the overwrite.
                change += (r[i] - w[i]) * (r[i] - w[i]);
                size += w[i] * w[i];
                w[i] = r[i];
            }
        }
        // If the imputed cells move from 3, 4 to 3, 4.004, the change is 0.004 against a size of
        // 5; with tol 0.001 the bound is 0.005 and the rounds stop, with the new values already
        // stored. The floor 1e-12 keeps the bound above 0 for a positive tol when all imputed
        // cells were 0.
        if (std::sqrt(change) <= tol * std::max(std::sqrt(size), 1e-12)) break;
    }
    zp::f64_array back = W;
    // Back to the units of the table before averaging, since each lag column may have been scaled
    // differently.
    if (!fitted_scaler.is_none())
        back = zp::f64_array(np.attr("array")(fitted_scaler.attr("inverse_transform")(W), py::arg("dtype") = "float64"));
    // The copies of one missing cell sit in different windows and can get different values: copies
    // of 2 and 4 give the cell 3.
    zp::f64_array rebuilt(zp::lag_series(self, back));
    zp::f64_array out(np.attr("array")(values));
    fill_missing(out, rebuilt, unfilled, fillna);
    if (s.time < 0) return out;
    merge_time(table, s, out);
    return table;
}

// ------------------------------------------------------------ FlattenImputer

py::object flatten_transform(py::object self, py::object X) {
    if (X.is_none()) return X;
    py::object np = zp::lib::numpy();
    zp::f64_array table = prepared(self, X);
    Split s = split_time(self, table);
    if (table.shape(0) == 0 || !any_nan(s.values)) return table;
    zp::f64_array values = s.values;
    const py::ssize_t n = values.shape(0);
    const std::int64_t k = window(self, n);
    const bool fillna = py::bool_(zp::read<FlattenParams>(self).enable_fillna);

    zp::f64_array seed = base_fill(self, values);
    // Records the table's shape on the imputer, which lag_series needs further down to rebuild it.
    zp::lag_table(self, values);
    // The model sees the gaps themselves. The seed fill is laid out separately and is used only
    // for cells the model gives no finite value.
    zp::f64_array holes(zp::lag_matrix_of(values, py::int_(k)));
    zp::f64_array seeded(zp::lag_matrix_of(seed, py::int_(k)));
    const py::ssize_t rows = holes.shape(0), width = holes.shape(1);

    py::object model = zp::read<FlattenParams>(self).model_imputer;
    if (model.is_none()) zp::raise(PyExc_ValueError, "the imputer has no model_imputer");
    py::object fitted = kClone()(model);
    zp::f64_array filled(np.attr("array")(fitted.attr("fit_transform")(holes), py::arg("dtype") = "float64"));
    // Fewer columns than the lag matrix are accepted for now and explained below; more columns or
    // another row count are refused at once.
    if (filled.ndim() != 2 || filled.shape(0) != rows || filled.shape(1) > width)
        zp::raise(PyExc_ValueError, "the model imputer's fill does not have the shape of the lag matrix");
    // A model that drops the lag columns without any known value (scikit-learn's imputers
    // do) gives fewer columns: those take the seed fill.
    std::vector<char> empty(static_cast<std::size_t>(width), 0);
    py::ssize_t kept = width;
    if (filled.shape(1) < width) {
        // The dropped columns are inferred, not reported by the model: they are taken to be the
        // lag columns that are NaN in every row. If columns 1 and 4 of 6 are such, the fill must
        // have exactly 4 columns, otherwise its columns could not be matched to lag columns.
        const double *hv = holes.data();
        kept = 0;
        for (py::ssize_t j = 0; j < width; ++j) {
            bool all = true;
            for (py::ssize_t r = 0; r < rows && all; ++r) all = std::isnan(hv[r * width + j]);
            empty[j] = all;
            kept += !all;
        }
        if (kept != filled.shape(1))
            zp::raise(PyExc_ValueError, "the model imputer's fill does not have the shape of the lag matrix");
    }
    zp::f64_array lags = zp::new_f64({rows, width});
    {
        const double *f = filled.data(), *sd = seeded.data();
        double *o = lags.mutable_data();
        const py::ssize_t fw = filled.shape(1);
        for (py::ssize_t r = 0; r < rows; ++r) {
            // `q` walks the model's columns and moves only past kept ones. With columns 1 and 4 of
            // 6 empty, lag columns 0, 2, 3, 5 read model columns 0, 1, 2, 3; with nothing dropped,
            // q equals j.
            py::ssize_t q = 0;
            for (py::ssize_t j = 0; j < width; ++j) {
                double v = empty[j] ? kNaN : f[r * fw + q++];
                // The seed can itself be NaN, for example without a base imputer. That NaN then
                // travels on, and one NaN copy is enough to make the rebuilt cell NaN.
                if (!std::isfinite(v)) v = sd[r * width + j];
                o[r * width + j] = v;
            }
        }
    }
    zp::f64_array rebuilt(zp::lag_series(self, lags));
    zp::f64_array out(np.attr("array")(values));
    // An all-zero mask with fill true takes every missing cell from the rebuilt table, even as
    // NaN; the loop below settles those.
    std::vector<char> none(static_cast<std::size_t>(out.size()), 0);
    fill_missing(out, rebuilt, none, true);
    {
        // Only formerly missing cells can be non-finite here, as prepared lets no infinity in, so
        // observed values are not touched by this pass.
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < out.size(); ++i)
            if (!std::isfinite(o[i])) o[i] = fillna ? 0.0 : kNaN;
    }
    if (s.time < 0) return out;
    merge_time(table, s, out);
    return table;
}

// Shared by both concrete imputers. With skip_fit true the table is not even checked, and in the
// other case the prepared copy is thrown away, so fit stores nothing on the imputer.
py::object checked_fit(py::object self, py::object X, py::object, py::dict fit_params) {
    if (skip(fit_params)) return self;
    prepared(self, X);  // a table that cannot be imputed is refused at fit
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The bases of the series imputers that work on lag matrices.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "TSImputer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                       "Series imputer: fills the missing cells of a table of series (rows in time order). "
                       "`get_X` lays every window of `order` consecutive rows side by side (the lag matrix, NaN "
                       "exactly at the copies of missing cells); `get_TS` rebuilds the table of the last `get_X` "
                       "from such a matrix, each cell the mean of its copies. Subclasses define `transform`.");
    c.init<ImputerParams>();
    c.def(
        "fit", "(self, X, y=None, **fit_params)", [](py::object self, py::object, py::object, py::dict) { return self; },
        "Returns the imputer; the base learns nothing.");
    c.def(
        "get_X", "(self, X, order)",
        [](py::object self, py::object X, py::object order) {
            return zp::lag_matrix_of(zp::lag_table(self, X), order);
        },
        "The lag matrix of the table X (two-dimensional, NaN allowed) for window length `order`: n - order + 1 "
        "rows, row r holding table rows r to r + order - 1, oldest first; an empty one-dimensional array when the "
        "table has fewer rows than `order`. Records the table's shape as `original_shape`.");
    c.def(
        "get_TS", "(self, X, order=None)", [](py::object self, py::object X, py::object) { return zp::lag_series(self, X); },
        "The table of `original_shape` rebuilt from the lag matrix X: each cell the mean of its copies (a NaN copy "
        "gives NaN). The window length is the width of X divided by the number of columns; `order` is not read.");
    // The finished class object is the base of the two classes below, which take get_X and get_TS
    // from it, so it has to be completed before their builders are made.
    py::object ts_imputer = c.finish();

    const char *fit_doc =
        "Checks the table and returns the imputer (at once when skip_fit is true). Every table is imputed from "
        "its own structure at transform, by clones of the given objects, which are never fitted themselves.";

    zp::ClassBuilder d(m, "DecompositionImputer", {ts_imputer},
                       "Matrix-factorisation imputer: the value columns (all but the time column) are filled by a "
                       "clone of `base_imputer`, laid out as their lag matrix of window `order` (scaled by a clone "
                       "of `scaler` when given), and for at most `max_iter` rounds a fresh clone of `decomposer` is "
                       "fitted and inverted, its reconstruction replacing only the missing cells, until their "
                       "relative change is below `tol`. The table is rebuilt from the lag matrix (each missing cell "
                       "the mean of its copies); observed cells keep their values.");
    d.init<DecompositionParams>();
    d.def("fit", "(self, X, y=None, **fit_params)", checked_fit, fit_doc);
    d.def("transform", "(self, X)", decomposition_transform,
          "The table (float64, same shape) with every gap filled (None for None); the caller's table is not changed.");
    d.finish();

    zp::ClassBuilder f(m, "FlattenImputer", {ts_imputer},
                       "Window-flattening imputer: the value columns (all but the time column) are laid out as "
                       "their lag matrix of window `order`, which a clone of `model_imputer` fills; the cells it "
                       "leaves missing take the fill of a clone of `base_imputer`. The table is rebuilt from the "
                       "lag matrix (each missing cell the mean of its copies); observed cells keep their values.");
    f.init<FlattenParams>();
    f.def("fit", "(self, X, y=None, **fit_params)", checked_fit, fit_doc);
    f.def("transform", "(self, X)", flatten_transform,
          "The table (float64, same shape) with every gap filled (None for None); the caller's table is not changed.");
    f.finish();
}
