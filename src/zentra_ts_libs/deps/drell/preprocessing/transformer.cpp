// Series transformers: the role markers the windowed pipelines test steps for.
#include <cmath>
#include <vector>

#include "transformer/transformer.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns a data frame or array into a two-dimensional float64 array. asarray does not copy an input
// that is already float64, so the result may share memory with X and must not be written to; fit
// and transform below only compute new arrays from it.
py::object float_table(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X, np.attr("float64"));
    if (a.attr("ndim").cast<int>() != 2) zp::raise(PyExc_ValueError, "TSStandardScaler expects a 2-D table.");
    return a;
}

// Uses mean_ as the sign of a fitted scaler; scikit-learn's check raises NotFittedError when it is
// absent.
void check_fitted(py::object self) { zp::import_attr("sklearn.utils.validation", "check_is_fitted")(self, "mean_"); }

// ------------------------------------------------------------------ stationarizer

const zp::LazyAttr kAdfTest{"zentra_ts_libs.deps.drell.utils.series_analysis_tools", "adf_stationarity_test"};
const zp::LazyAttr kIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// Columns shorter than this are never tested: the unit-root test's lag search needs more rows.
constexpr py::ssize_t kMinTestedRows = 12;
constexpr double kUnitRootAlpha = 0.05;

// Only target_columns has a field, because fit reads nothing else. feature_columns is declared by
// name alone and has no effect on the computation in this transformer.
struct StationarizerParams {
    py::object target_columns;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", nullptr, "Feature column positions; kept for the pipelines that push them.")
            .shown_as("list of int or None");
        d.param("target_columns", &StationarizerParams::target_columns, nullptr, "Column positions tested and differenced; None: every column.")
            .shown_as("list of int or None");
    }
};

// Gives the float64 table that fit and transform read through a raw pointer as row * width +
// column, so they rely on its rows lying one after another in memory. One-dimensional input is
// refused.
zp::f64_array stationarizer_table(py::object X) {
    zp::f64_array a = zp::as_f64(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X);
    if (a.ndim() != 2) zp::raise(PyExc_ValueError, "DataStationarizer expects a 2-D table, got " +
                                                       std::to_string(a.ndim()) + " dimension(s).");
    return a;
}

// Resolves the target list to positions from 0 to width - 1, in the given order. Repeats stay in:
// for a width of 4, [3, -1] gives 3 twice, and fit drops the second when it records columns.
std::vector<py::ssize_t> tested_columns(py::object targets, py::ssize_t width) {
    std::vector<py::ssize_t> cols;
    if (targets.is_none()) {
        for (py::ssize_t j = 0; j < width; ++j) cols.push_back(j);
        return cols;
    }
    for (py::handle t : targets) {
        // The type is checked before the conversion, since int() would also take values such as
        // 2.7 or "2" and quietly turn them into positions.
        if (!zp::is_column_position(t))
            zp::raise(PyExc_TypeError, "target_columns must hold column positions, got " + py::repr(t).cast<std::string>());
        py::ssize_t j = py::int_(py::reinterpret_borrow<py::object>(t)).cast<py::ssize_t>();
        // Negative positions count from the end: for a width of 4, -1 becomes 3, while -5 becomes
        // -1 and is refused below.
        if (j < 0) j += width;
        if (j < 0 || j >= width)
            zp::raise(PyExc_IndexError, "target column " + py::repr(t).cast<std::string>() + " is out of range for a table of " +
                                            std::to_string(width) + " columns");
        cols.push_back(j);
    }
    return cols;
}

// Tests each target column by itself and stores the positions to difference. The attributes are
// set after the loop, so a fit that raises leaves the result of an earlier one in place.
py::object stationarizer_fit(py::object self, py::object X, py::object) {
    zp::f64_array a = stationarizer_table(X);
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    auto np = zp::lib::numpy();
    py::list differenced;
    for (py::ssize_t j : tested_columns(zp::read<StationarizerParams>(self).target_columns, w)) {
        std::vector<double> col;
        col.reserve(static_cast<std::size_t>(n));
        // Non-finite values are dropped and the remaining ones close up, so the test sees the
        // values on both sides of a gap as neighbours.
        for (py::ssize_t i = 0; i < n; ++i)
            if (std::isfinite(a.data()[i * w + j])) col.push_back(a.data()[i * w + j]);
        if (static_cast<py::ssize_t>(col.size()) < kMinTestedRows) continue;
        // A column that holds one repeated value is skipped before the test: it has no trend to
        // remove, and differencing would only turn it into zeros.
        bool constant = true;
        for (double v : col) constant = constant && v == col.front();
        if (constant) continue;
        py::object series = np.attr("array")(py::cast(col));
        // A true answer from the test is what marks a column. The membership check keeps a
        // position that was listed twice, for example as 1 and as -3 in a table of 4 columns, from
        // being recorded twice.
        if (zp::py_truth(kAdfTest()(series, kUnitRootAlpha)) && !differenced.contains(py::int_(j)))
            differenced.append(j);
    }
    self.attr("differenced_columns_") = differenced;
    self.attr("n_features_in_") = w;
    return self;
}

// Applies the choice made by fit and runs no test, so new data is differenced in the same columns
// as the training table.
py::object stationarizer_transform(py::object self, py::object X) {
    kIsFitted()(self, "differenced_columns_");
    zp::f64_array a = stationarizer_table(X);
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    const auto fitted = py::int_(self.attr("n_features_in_")).cast<py::ssize_t>();
    // The stored positions index raw memory below, so a table of another width has to be refused
    // first.
    if (w != fitted)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(w) + " features, but DataStationarizer is expecting " +
                                        std::to_string(fitted) + " features as input.");
    // Copied out of the Python list now, because Python objects may not be touched once the GIL is
    // released.
    std::vector<py::ssize_t> cols;
    for (py::handle j : self.attr("differenced_columns_")) cols.push_back(j.cast<py::ssize_t>());
    zp::f64_array out = zp::new_f64({n, w});
    {
        ::zentra::py::WithoutGil nogil;
        const double *src = a.data();
        double *dst = out.mutable_data();
        // The whole table is copied first, so unmarked columns are finished here and the loop only
        // overwrites marked ones.
        std::copy(src, src + n * w, dst);
        for (py::ssize_t j : cols) {
            // The guard covers a table without rows, which has no first row to write.
            if (n > 0) dst[j] = 0.0;
            // Differences are read from src and not from dst, so a value already overwritten is
            // not used again: 5, 7, 4 becomes 0, 2, -3. A NaN below the first row makes its own
            // row and the next one NaN.
            for (py::ssize_t i = n - 1; i > 0; --i) dst[i * w + j] = src[i * w + j] - src[(i - 1) * w + j];
        }
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Series transformers and the markers of their roles in the windowed pipelines.";
    // This class and the next are markers without methods of their own; other classes take them as
    // bases, so that a type test can tell their role.
    zp::ClassBuilder xy(m, "XYScaler", {},
                        "Marker of a step that transforms the table and the target together: without "
                        "`fit_transform` it is fitted with (X, y) and applied with (X, y); at prediction with X.");
    xy.finish();
    zp::ClassBuilder dual(m, "DualTransformer", {},
                          "Marker of a step whose `inverse_transform` maps predictions back to the target's scale.");
    py::object dual_cls = dual.finish();

    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder sc(m, "TSStandardScaler", {base.attr("BaseEstimator"), base.attr("TransformerMixin"), dual_cls},
                        "Standardises every column with its training mean and standard deviation (0 read as 1). "
                        "`target_columns` (set by the pipeline that runs it) says which columns forecasts belong "
                        "to: `inverse_transform` maps a forecast table of P blocks of T target columns back, "
                        "column j with the scale of target j mod T.");
    sc.init("(self)");
    // A class-level default, since the constructor takes no arguments; a pipeline assigns the real
    // positions to the instance.
    sc.attr("target_columns", py::none());
    sc.def("fit", "(self, X, y=None)",
           [](py::object self, py::object X, py::object y) {
               auto np = zp::lib::numpy();
               py::object a = float_table(X);
               // NaN values are ignored and the deviation is that of the population (division by
               // n): 1 and 3 give mean 2 and deviation 1.
               py::object sd = np.attr("nanstd")(a, py::arg("axis") = 0);
               self.attr("mean_") = np.attr("nanmean")(a, py::arg("axis") = 0);
               // The comparison is false for 0 and for NaN, so constant columns and columns
               // without values both get a scale of 1. A constant 7 then maps to (7 - 7) / 1 = 0
               // and not to 0 / 0.
               self.attr("scale_") = np.attr("where")(np.attr("greater")(sd, 0), sd, 1.0);
               self.attr("n_features_in_") = a.attr("shape")[py::int_(1)];
               return self;
           },
           "Keeps the column means in `mean_` and standard deviations in `scale_`.");
    sc.def("transform", "(self, X)",
           [](py::object self, py::object X) {
               check_fitted(self);
               py::object a = float_table(X);
               return (a - self.attr("mean_")) / self.attr("scale_");
           },
           "(X - mean_) / scale_, as a new array.");
    sc.def("inverse_transform", "(self, X)",
           [](py::object self, py::object X) {
               check_fitted(self);
               auto np = zp::lib::numpy();
               py::object a = np.attr("asarray")(X, np.attr("float64"));
               const bool flat = a.attr("ndim").cast<int>() == 1;
               // One-dimensional forecasts become a single column, which takes the scale of the
               // first target; the result is flattened again at the end.
               if (flat) a = a.attr("reshape")(-1, 1);
               py::object targets = self.attr("target_columns");
               // Without targets every training column counts as one. The explicit intp type keeps
               // an empty list an integer array, so that it reaches the check on T.
               py::object cols = targets.is_none() ? np.attr("arange")(zp::length(self.attr("mean_")))
                                                   : np.attr("asarray")(targets, np.attr("intp"));
               const auto T = zp::length(cols);
               const auto width = a.attr("shape")[py::int_(1)].cast<py::ssize_t>();
               // Has to come before the remainder by T below.
               if (T == 0) zp::raise(PyExc_ValueError, "TSStandardScaler has no target columns to map back to.");
               // With targets [0, 2] and 4 forecast columns, the remainders are 0, 1, 0, 1 and the
               // statistics come from training columns 0, 2, 0, 2.
               py::object which = cols[np.attr("mod")(np.attr("arange")(width), T)];
               py::object out = a * self.attr("scale_")[which] + self.attr("mean_")[which];
               return flat ? out.attr("ravel")() : out;
           },
           "Forecasts back to the targets' scale: column j takes the mean and scale of target j mod T.");
    sc.finish();

    // Neither derives from DualTransformer nor defines inverse_transform, so forecasts of
    // differenced columns are not turned back into levels by this class.
    zp::ClassBuilder st(m, "DataStationarizer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                        "Differences the columns that need it. `fit` runs the augmented Dickey-Fuller test (lags "
                        "by AIC, level 0.05) on every target column (every column when `target_columns` is None) "
                        "with at least 12 finite values and marks those whose unit root it cannot reject; "
                        "`transform` replaces each marked column by its first difference, the first row by 0 "
                        "(no change), so the table keeps its rows and columns. The other columns pass unchanged; "
                        "the result is a float64 array.");
    st.init<StationarizerParams>();
    st.def("fit", "(self, X, y=None)", stationarizer_fit,
           "Marks the columns to difference in `differenced_columns_`; returns self.");
    st.def("transform", "(self, X)", stationarizer_transform,
           "The table with every marked column differenced (first row 0), as a new float64 array.");
    st.finish();

    // Must come after the two marker classes, because it fetches both from the module to use them
    // as bases.
    define_series_transforms(m);
}
