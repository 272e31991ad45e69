// The trend-to-residual forecaster and its components: a trend model of the target
// against an artificial time axis, and a residual model of the next trend residual
// from the latest residuals and the next-step exogenous values.  The tables around the
// two models (lags, leads, the complete-row filter, the zero guard, the spreads and the
// horizon steps of the sliding prediction) are the kernels of zentra/forecast/trend_residual.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zentra/forecast/trend_residual.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zf = zentra::forecast;

namespace {

const zp::LazyAttr kLinearRegression{"sklearn.linear_model", "LinearRegression"};
const zp::LazyAttr kNorm{"scipy.stats", "norm"};
// Imported by fit_steps only when the look-back is "auto", so a fit with a given look-back does
// not need this module.
constexpr const char *kPeriodModule = "zentra_ts_libs.deps.drell.time_series.utils.season_period_estimation";

// ------------------------------------------------------------------ parameters

struct ColumnParams {
    // The two column choices shared by the parameter structs below, which extend this one. Code
    // that needs nothing else can read ColumnParams from any of the estimators, as the
    // forecaster's own steps do.
    py::object feature_columns, target_columns;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", zp::fresh_list({0}), "Time column positions; stored, not read.")
            .shown_as("list of int");
        d.param("feature_columns", &ColumnParams::feature_columns, zp::fresh_list({0}), "Input column positions.").shown_as("list of int");
        d.param("target_columns", &ColumnParams::target_columns, zp::fresh_list({0}), "Target column positions.").shown_as("list of int");
    }
};

// The estimators fit their regressor in place, so a single default instance would be shared and
// refitted by unrelated estimators. The factory makes a new one when the default is needed.
zp::FreshDefault new_linear_regression() {
    return zp::fresh([] { return kLinearRegression()(); });
}

// A derived struct has to call the base's declare itself; otherwise the column parameters would be
// missing from the estimator.
struct PolyParams : ColumnParams {
    py::object degree;
    template <class D>
    static void declare(D &d) {
        ColumnParams::declare(d);
        d.param("degree", &PolyParams::degree, 2, "Degree of the trend polynomial.").shown_as("int");
    }
};

struct TrendParams : ColumnParams {
    py::object base_model;
    template <class D>
    static void declare(D &d) {
        ColumnParams::declare(d);
        d.param("base_model", &TrendParams::base_model, new_linear_regression(),
                "Regressor fitted in place against time (a new LinearRegression of its own by default).")
            .shown_as("regressor");
    }
};

struct FourierParams : ColumnParams {
    py::object period, terms;
    template <class D>
    static void declare(D &d) {
        // period has no default, so it is declared before the column parameters: in a Python
        // signature a required parameter cannot follow one with a default.
        d.param("period", &FourierParams::period, zp::required, "Length of one season in time steps.").shown_as("number");
        ColumnParams::declare(d);
        d.param("terms", &FourierParams::terms, 3, "Number of harmonics; lowered to `period` by fit when larger.").shown_as("int");
    }
};

struct ResidualParams : ColumnParams {
    py::object model;
    template <class D>
    static void declare(D &d) {
        ColumnParams::declare(d);
        d.param("model", &ResidualParams::model, new_linear_regression(),
                "Base regressor fitted in place (a new LinearRegression of its own by default).")
            .shown_as("regressor");
    }
};

// trend and residual are names, not models. pre_fit_initialize matches them and builds the
// objects, so a new choice has to be added there.
struct ForecasterParams : ColumnParams {
    py::object lookback_win, pred_win, residual, trend;
    template <class D>
    static void declare(D &d) {
        ColumnParams::declare(d);
        d.param("trend", &ForecasterParams::trend, "Linear", "Trend model: \"Linear\", \"Poly\" or \"Mean\".").shown_as("str");
        d.param("residual", &ForecasterParams::residual, "Linear", "Residual model: \"Linear\", \"Difference\" or \"GeneralizedMean\".")
            .shown_as("str");
        d.param("lookback_win", &ForecasterParams::lookback_win, "auto", "Lagged residuals the residual model sees, or \"auto\".")
            .shown_as("int or 'auto'");
        d.param("pred_win", &ForecasterParams::pred_win, 12, "Forecast horizon in steps.").shown_as("int");
    }
};

// ------------------------------------------------------------------ helpers

py::object pd() { return zp::lib::pandas(); }

// The n x 1 integer array of the times first, first + 1, ...
py::array_t<std::int64_t> time_matrix(std::int64_t first, std::int64_t n) {
    // time_matrix(5, 3) gives the rows 5, 6, 7. The second dimension is there because scikit-learn
    // regressors expect their inputs as a matrix, even for one column.
    py::array_t<std::int64_t> t({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(1)});
    std::int64_t *p = t.mutable_data();
    for (std::int64_t i = 0; i < n; ++i) p[i] = first + i;
    return t;
}

// A model's predictions as `expected` float64 values in row order.
zp::f64_array predictions(py::object result, std::size_t expected, const char *what) {
    // A model may return a flat array or an n x 1 one; ravel makes them alike. The count check
    // matters because the callers then loop over the raw buffer up to their own row count.
    zp::f64_array a = zp::as_f64(zp::np().attr("ravel")(result));
    if (static_cast<std::size_t>(a.size()) != expected)
        zp::raise(PyExc_ValueError, std::string("the ") + what + " returned " + std::to_string(a.size()) +
                                        " predictions for " + std::to_string(expected) + " rows");
    return a;
}

// Copies row by row, so the values must lie in row-major order and must not number more than rows
// times cols.
zp::f64_array matrix(const std::vector<double> &values, std::size_t rows, std::size_t cols) {
    zp::f64_array a = zp::new_f64({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
}

// The values are copied into a new array, so the result does not depend on the buffer of the
// caller's vector, which ends with the call.
zp::f64_array vector_of(const double *v, std::size_t n) {
    zp::f64_array a = zp::new_f64({static_cast<py::ssize_t>(n)});
    std::copy(v, v + n, a.mutable_data());
    return a;
}

std::int64_t index_value(py::handle v) {
    // Accepts Python and numpy integers and refuses a float such as 2.0 with the TypeError Python
    // itself uses for an index.
    if (!PyIndex_Check(v.ptr()))
        zp::raise(PyExc_TypeError, "'" + zp::type_name(v) + "' object cannot be interpreted as an integer");
    return py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>();
}

constexpr const char *kForecaster = "TrendToResidualForecaster";

// A look-back as a number of lags, at least 1: a negative integer of any size is one lag, and a
// positive one beyond 64 bits stands for the largest (every table is shorter).
std::int64_t lookback_lags(py::handle v) {
    // Examples: -3 and 0 give 1, 7 gives 7, and 10 to the power 30 gives the largest 64-bit value.
    // The overflow flag tells the sign of a number too big to convert, and that call leaves no
    // Python error behind.
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0) return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : 1;
        return std::max<long long>(x, 1);
    }
    // numpy integers are not Python ints and come here; a float or a text fails in index_value
    // with a TypeError.
    return std::max<std::int64_t>(index_value(v), 1);
}

// The rows a sliding prediction over `newX` keeps: those of newX and the one before them.
double sliding_rows(py::handle newX) {
    // An object without a length, None included, counts as no rows and gives 1. The pending Python
    // error has to be dropped, or it would surface later in a call that has nothing to do with it.
    const Py_ssize_t n = PyObject_Length(newX.ptr());
    if (n < 0) zp::drop_error();  // not sized: the prediction refuses it
    return static_cast<double>(std::max<Py_ssize_t>(n, 0)) + 1.0;
}

// The spreads divide by their count less 2: two values divide by zero ("float division", a
// ZeroDivisionError that is a ValueError too), and fewer than two, whose spread would be no number,
// are refused before they are computed: a fit refuses a table of fewer than two rows before it
// starts (two rows stop at the trend residuals' spread, three at the residual model's).
constexpr std::size_t kSpreadValues = 2;
constexpr std::size_t kFitRows = kSpreadValues;

// sqrt(sum / (count - 2)), of at least kSpreadValues values (the fit refuses fewer first).
double spread(double sum, std::int64_t count, const char *what) {
    if (count < static_cast<std::int64_t>(kSpreadValues))
        zp::raise(PyExc_ValueError, std::string("the spread of the ") + what + " needs at least 3 values, got " +
                                        std::to_string(count));
    if (count == static_cast<std::int64_t>(kSpreadValues)) zp::raise_value_error_also(PyExc_ZeroDivisionError, "float division");
    // At least three values remain here, so the divisor is 1 or more. Four values whose squares
    // sum to 8 give the square root of 8 / 2, which is 2.
    return std::sqrt(1.0 / static_cast<double>(count - 2) * sum);
}

// Rows of `X` restricted to the column positions `cols`, as X[:, cols].
// X[:, cols]; bools are no positions (a mask included), refused before numpy reads them.
py::object columns(py::object X, py::object cols) {
    zp::require_no_bool_position(cols);
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
}

// The target values of new rows: X[:, target_columns], one column.
zp::f64_array target_values(py::object X, py::object target_columns) {
    // The forecaster works on a single target, so a choice of two or more columns is refused, as
    // is a scalar position that gives a flat array. The message reads the shape only as far as the
    // array has dimensions.
    zp::f64_array a = zp::as_f64(columns(X, target_columns));
    if (a.ndim() != 2 || a.shape(1) != 1)
        zp::raise(PyExc_ValueError, "Shape of passed values is (" + std::to_string(a.ndim() ? a.shape(0) : 0) +
                                        ", " + std::to_string(a.ndim() == 2 ? a.shape(1) : 0) +
                                        "), indices imply (" + std::to_string(a.ndim() ? a.shape(0) : 0) +
                                        ", 1)");
    return a;
}

// X[:, idx] as float64 values, column-major (one column per position of idx).
std::vector<double> exogenous_block(py::object X, py::list idx, std::size_t rows) {
    const std::size_t e = static_cast<std::size_t>(py::len(idx));
    std::vector<double> out;
    if (e == 0 || rows == 0) return std::vector<double>(rows * e);
    // Transposing first makes the buffer run column by column. For 3 rows and positions 1 and 4
    // the result is the three values of column 1 followed by the three of column 4, the layout the
    // lag and lead kernels are given.
    zp::f64_array t = zp::as_f64(zp::np().attr("transpose")(columns(X, idx)));
    // Reads rows times e values from the buffer, so rows must be the true row count of X.
    out.assign(t.data(), t.data() + rows * e);
    return out;
}

// ------------------------------------------------------------------ components

py::object mean_fit(py::object self, py::object x, py::object) {
    // z is the mean over all values whatever the shape of x. In the forecaster x is the time
    // column, while the signal is passed as y.
    self.attr("z") = zp::np().attr("mean")(zp::np().attr("asarray")(x));
    return self;
}
py::object mean_predict(py::object self, py::object x) {
    return zp::np().attr("zeros")(zp::length(x)) + self.attr("z");
}

py::object poly_fit(py::object self, py::object x, py::object y) {
    // polyfit takes a flat x, while the forecaster passes its times as an n x 1 matrix.
    py::object xs = zp::np().attr("ravel")(zp::np().attr("asarray")(x));
    py::object degree = zp::read<PolyParams>(self).degree;
    // the least-squares system has a column per power: a degree it cannot hold (or no degree at
    // all, NaN or infinite) is refused before numpy's conversion or allocation fails on it
    zp::require_count_fits(degree, (static_cast<double>(zp::length(xs)) + 1.0) * sizeof(double),
                           zp::Where::parameter_of("PolyEstimator", "degree"),
                           "a degree whose least-squares system fits in memory", PyExc_OverflowError);
    // poly1d makes the coefficients callable, which is how poly_predict evaluates them. The degree
    // is read again at each fit, so a changed parameter applies from the next fit on.
    py::object coef = zp::np().attr("polyfit")(xs, y, degree);
    self.attr("base_model_") = zp::np().attr("poly1d")(coef);
    return self;
}
py::object poly_predict(py::object self, py::object x) {
    return self.attr("base_model_")(zp::np().attr("ravel")(zp::np().attr("asarray")(x)));
}

py::object trend_fit(py::object self, py::object x, py::object y) {
    // The regressor held by the parameter is itself fitted, not a clone. Passing one regressor
    // object to two estimators would let the second fit replace the first.
    zp::read<TrendParams>(self).base_model.attr("fit")(x, y);
    return self;
}
py::object trend_predict(py::object self, py::object x) { return zp::read<TrendParams>(self).base_model.attr("predict")(x); }

// Needs total_dims_, so fourier_fit sets that first. A period of 7 and 4 dimensions give
// Four_S7-0, Four_C7-0, Four_S7-1, Four_C7-1, in the sine and cosine order in which
// fourier_predict appends its columns.
py::list fourier_names(py::object self) {
    const std::int64_t dims = index_value(self.attr("total_dims_"));
    const std::string period = py::str(zp::read<FourierParams>(self).period).cast<std::string>();
    py::list names;
    for (std::int64_t j = 0; j < dims; ++j)
        names.append("Four_" + std::string(j % 2 == 0 ? "S" : "C") + period + "-" + std::to_string(j / 2));
    return names;
}
const zp::Method kFourierNames{"_get_feature_names", "(self)", fourier_names,
                               "The names of the output columns: Four_S<period>-<k>, Four_C<period>-<k>, ..."};

py::object fourier_fit(py::object self, py::object, py::object) {
    py::object period = zp::read<FourierParams>(self).period;
    // The lowered value is written back to the estimator, so the parameter itself changes and is
    // read again on the next line. With period 2 and 3 terms, terms becomes 2.
    if (zp::py_gt(zp::read<FourierParams>(self).terms, period)) self.attr("terms") = period;
    // Frequency k is (k + 1) / period: 3 terms and a period of 7 give 1/7, 2/7 and 3/7.
    py::object p = (zp::np().attr("arange")(zp::read<FourierParams>(self).terms) + py::int_(1)) / period;
    self.attr("p_") = zp::np().attr("asarray")(p, py::arg("dtype") = zp::np().attr("float64"));
    // Each frequency yields a sine and a cosine, hence the factor of 2. This must be set before
    // the names are made, as they are counted from it.
    self.attr("total_dims_") = py::int_(2 * zp::length(self.attr("p_")));
    self.attr("feature_names_") = kFourierNames(self);
    return self;
}
py::object fourier_predict(py::object self, py::object x) {
    py::list cols;
    py::object two_pi = py::float_(M_PI * 2);
    for (py::handle f : self.attr("p_")) {
        py::object arg = two_pi * f;
        arg = arg * x;
        cols.append(zp::np().attr("sin")(arg));
        cols.append(zp::np().attr("cos")(arg));
    }
    // The list holds one entry per output column, so the transpose is needed to get rows by
    // columns: for a flat x of n values, (2 * terms, n) becomes (n, 2 * terms).
    return zp::np().attr("array")(cols).attr("T");
}

// Subtracts from each column the one to its right, so the result has one column less: the row (5,
// 3, 2) becomes (2, 1). The forecaster's lags run from newest to oldest, which makes these the
// latest changes first.
py::object difference_matrix(py::object x) {
    py::object a = zp::np().attr("array")(x);
    py::object all = py::slice(py::none(), py::none(), py::none());
    return a[py::make_tuple(all, py::slice(py::none(), py::int_(-1), py::none()))] -
           a[py::make_tuple(all, py::slice(py::int_(1), py::none(), py::none()))];
}
py::object first_column(py::object x) {
    return zp::np().attr("asarray")(x)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
}
py::object difference_fit(py::object self, py::object x, py::object y) {
    // The model learns the change from column 0 and not the next value itself. For the row (5, 3)
    // with a next value of 6 it sees the difference 2 and the target 1.
    py::object target = y - first_column(x);
    zp::read<ResidualParams>(self).model.attr("fit")(difference_matrix(x), target);
    return self;
}
py::object difference_predict(py::object self, py::object x) {
    // Column 0 is added back to undo the subtraction made in fit; the two must change together. In
    // the example of a newest value 5 and a predicted change of 1, the result is 6.
    return zp::read<ResidualParams>(self).model.attr("predict")(difference_matrix(x)) + first_column(x);
}

// Appends the mean of each row as a last column: (5, 3, 1) becomes (5, 3, 1, 3). Exogenous columns
// in x count towards the mean as well. Fit and predict both go through here, so the model sees the
// same width each time.
py::object mean_matrix(py::object x) {
    py::object a = zp::np().attr("asarray")(x);
    py::object means = a.attr("mean")(py::arg("axis") = 1).attr("reshape")(-1, 1);
    return zp::np().attr("hstack")(py::make_tuple(a, means));
}
py::object gmean_fit(py::object self, py::object x, py::object y) {
    zp::read<ResidualParams>(self).model.attr("fit")(mean_matrix(x), y);
    return self;
}
py::object gmean_predict(py::object self, py::object x) { return zp::read<ResidualParams>(self).model.attr("predict")(mean_matrix(x)); }

// ------------------------------------------------------------------ the forecaster

zp::Persistent g_mean, g_poly, g_trend, g_difference, g_gmean;  // the component classes

// i_lookback_win_ is a working copy of the parameter. fit_steps may replace "auto" in it by a
// number, and since the parameter keeps "auto", the next fit makes a new estimate.
py::object pre_fit_initialize(py::object self) {
    self.attr("i_lookback_win_") = zp::read<ForecasterParams>(self).lookback_win;
    py::object trend = zp::read<ForecasterParams>(self).trend, residual = zp::read<ForecasterParams>(self).residual;
    py::object trend_model, residual_model;
    // The type is tested before the comparison, so an object with its own idea of equality, such
    // as an array, is not compared and ends in the error below.
    if (py::isinstance<py::str>(trend) && zp::py_eq(trend, py::str("Linear")))
        trend_model = g_trend.obj()(py::arg("base_model") = kLinearRegression()());
    else if (py::isinstance<py::str>(trend) && zp::py_eq(trend, py::str("Poly")))
        trend_model = g_poly.obj()(py::arg("degree") = 2);
    else if (py::isinstance<py::str>(trend) && zp::py_eq(trend, py::str("Mean")))
        trend_model = g_mean.obj()();
    else
        zp::raise(PyExc_Exception, "Unsupported trend model : only Linear, Poly and Mean supported.");
    // Stored before the residual name is checked. If that name is then refused during fit, the
    // snapshot taken there puts the earlier trend model back.
    self.attr("trend_model_") = trend_model;
    if (py::isinstance<py::str>(residual) && zp::py_eq(residual, py::str("Linear")))
        residual_model = kLinearRegression()();
    else if (py::isinstance<py::str>(residual) && zp::py_eq(residual, py::str("Difference")))
        residual_model = g_difference.obj()();
    else if (py::isinstance<py::str>(residual) && zp::py_eq(residual, py::str("GeneralizedMean")))
        residual_model = g_gmean.obj()();
    else
        zp::raise(PyExc_Exception, "Unsupported residual model : only Linear, Difference and GeneralizedMean supported.");
    self.attr("residual_model_") = residual_model;
    return py::none();
}
const zp::Method kPreFit{"_pre_fit_initialize", "(self)", pre_fit_initialize,
                         "Resets the look-back window and creates new, unfitted trend and residual models."};

// Adds the columns to the frame held in X_ itself, so X_ must be set before the call and other
// references to that frame see them too. For 100 rows maxT_ is 99, and a forecast from the
// training rows starts at time 100.
py::object add_time_column(py::object self) {
    py::object frame = self.attr("X_");
    const std::int64_t n = zp::length(frame);
    frame.attr("__setitem__")("row_number", zp::np().attr("arange")(n));
    frame.attr("__setitem__")("time", frame.attr("__getitem__")("row_number").attr("copy")());
    self.attr("maxT_") = py::int_(n - 1);
    self.attr("minT_") = py::int_(0);
    self.attr("deltaT_") = py::int_(1);
    return py::none();
}
const zp::Method kAddTime{"_add_artifical_time_column", "(self)", add_time_column,
                          "Appends the columns row_number and time (0 .. n-1) to X_ and sets maxT_, minT_, deltaT_."};

// Three lags give Trend_Res, Trend_Res_1, Trend_Res_2, from newest to oldest. The length of this
// list is stored with the fit and later tells update_steps how many lags the residual model was
// trained on.
py::list residual_names(std::size_t lags) {
    py::list names;
    names.append("Trend_Res");
    for (std::size_t k = 1; k < lags; ++k) names.append("Trend_Res_" + std::to_string(k));
    return names;
}

// The fitted attributes, put back as they were when a fit fails part-way.
const std::initializer_list<const char *> kFitted = {
    "i_lookback_win_", "trend_model_", "residual_model_", "X_",      "data_shape_",  "maxT_",
    "minT_",           "deltaT_",      "eX_idx_",         "eX_name_", "eX_",          "trend_res_stdev",
    "X_col_",          "mdl_eX_name_", "jointX_eX",       "res_res_stdev", "predict_lookup"};

// Fits the trend on the row numbers, subtracts it, then fits the residual model on lagged
// residuals and next-step exogenous values. Attributes are set along the way, so a failure leaves
// a mixture of old and new ones; fit calls this under a snapshot for that reason.
void fit_steps(py::object self, py::object X) {
    kPreFit(self);
    py::object lookback = self.attr("i_lookback_win_");
    if (py::isinstance<py::str>(lookback) && zp::py_eq(lookback, py::str("auto"))) {
        py::object guess = zentra::py::import_module(kPeriodModule).attr("guess_period");
        // The guess is made on the flattened table, so with several columns the values of a row
        // follow one another. A guess of 0 is replaced by a look-back of 5.
        py::object period = guess(X.attr("flatten")());
        self.attr("i_lookback_win_") = zp::py_eq(period, py::int_(0)) ? py::object(py::int_(5)) : period;
    }
    py::object target_columns = zp::read<ColumnParams>(self).target_columns;
    // the target column is selected by position, as X[:, target_columns]: a list fails there with
    // Python's type error, and so does a data frame, whose columns are labels
    if (zp::lib::is_data_frame(X))
        zp::raise(PyExc_TypeError, std::string(kForecaster) +
                                       ".fit(): X must be a two-dimensional array (columns by position), not DataFrame");
    zp::require_no_bool_position(target_columns);
    zp::require_no_bool_position(zp::read<ColumnParams>(self).feature_columns);
    // The column name is spelled this way wherever it is read back, including in update_steps and
    // prepare_predict_X, so it can only be renamed in all places together. Giving a single name
    // also requires target_columns to select exactly one column.
    py::object frame = pd().attr("DataFrame")(columns(X, target_columns), py::arg("columns") = py::make_tuple("Singal"));
    self.attr("X_") = frame;
    self.attr("data_shape_") = frame.attr("shape");
    // Works on X_, which is why the frame is stored first. The local frame is the same object and
    // has the time column afterwards.
    kAddTime(self);
    const std::size_t n = static_cast<std::size_t>(zp::length(frame));

    py::object builtins = zp::lib::builtins();
    // The set difference removes the target from the exogenous columns and drops duplicates, and
    // sorting fixes their order. Features 2, 0, 1, 2 with target 0 give 1 and 2, named e_1 and
    // e_2.
    py::list ex_idx = builtins.attr("sorted")(builtins.attr("set")(zp::read<ColumnParams>(self).feature_columns) -
                                              builtins.attr("set")(target_columns));
    py::list ex_name;
    for (py::handle p : ex_idx) ex_name.append("e_" + py::str(p).cast<std::string>());
    self.attr("eX_idx_") = ex_idx;
    self.attr("eX_name_") = ex_name;

    py::object time = frame.attr("__getitem__")("time").attr("to_numpy")().attr("reshape")(-1, 1);
    py::object signal = frame.attr("__getitem__")("Singal");
    py::object trend_model = self.attr("trend_model_");
    trend_model.attr("fit")(time, signal);
    zp::f64_array trend = predictions(trend_model.attr("predict")(time), n, "trend model");
    zp::f64_array s = zp::as_f64(signal);
    std::vector<double> r(n);
    // The residual is signal minus trend. The predictions add the trend back, so the sign has to
    // stay the same in both places.
    for (std::size_t i = 0; i < n; ++i) r[i] = s.data()[i] - trend.data()[i];
    // No fitted values are passed, so the squares are those of the residuals themselves. A table
    // of two rows stops here.
    self.attr("trend_res_stdev") =
        py::float_(spread(zf::sum_squares(r.data(), nullptr, n), static_cast<std::int64_t>(n), "trend residuals"));

    py::object lookback_given = self.attr("i_lookback_win_");
    // A look-back beyond 64 bits is capped by this call, so the text for the messages is taken
    // from the given value in that case and not from the cap.
    const std::int64_t lookback_rows = lookback_lags(lookback_given);
    const auto lags = static_cast<std::size_t>(lookback_rows);
    // refused before the lag table (one column per lag) is built: a huge look-back would fill
    // the memory for a table without a row
    const std::string lookback_text = lookback_rows == std::numeric_limits<std::int64_t>::max()
                                          ? py::str(lookback_given).cast<std::string>()
                                          : std::to_string(lags);
    // This has to come before the subtraction below: both numbers are unsigned, and n - lags would
    // wrap around to a huge count if lags were the larger.
    if (lags >= n)
        zp::raise(PyExc_ValueError, "lookback_win of " + lookback_text +
                                        " leaves no row to fit the residual model: it must be less than the " +
                                        std::to_string(n) + " rows of X");
    // the residual model trains on the n - lags rows with every lag and a next residual, and its
    // spread divides by their count less 2
    if (n - lags < kSpreadValues)
        zp::raise_value_error_also(PyExc_ZeroDivisionError, std::string(kForecaster) + ".fit(): lookback_win of " + lookback_text + " leaves " +
                                  std::to_string(n - lags) + " of the " + std::to_string(n) +
                                  " rows of X to fit the residual model, whose spread needs at least 3: it must be "
                                  "at most " + std::to_string(static_cast<long long>(n) - 3));
    py::list x_col = residual_names(lags);
    self.attr("X_col_") = x_col;
    py::list mdl_names;
    // The suffix marks the exogenous column shifted to the next row, which is the value known for
    // the step being predicted.
    for (py::handle name : ex_name) mdl_names.append(py::str(name).cast<std::string>() + "_xy");
    self.attr("mdl_eX_name_") = mdl_names;

    const std::size_t e = static_cast<std::size_t>(py::len(ex_idx));
    std::vector<double> ex = exogenous_block(X, ex_idx, n);
    // The table is given pointers into r and ex, so neither vector may be resized or destroyed
    // while it is in use.
    const zf::ResidualRows table{r.data(), n, lags, ex.data(), e};

    // the frames of the fitted state: one float block (column-major) plus the two integer columns
    py::list float_names;
    // The names must follow the order in which the rows of the block are filled below, since the
    // frame matches them by position alone.
    float_names.append("Singal");
    float_names.append("Trend");
    for (std::size_t k = 0; k < lags; ++k) float_names.append(x_col[k]);
    float_names.append("Trend_Res_y");
    for (std::size_t j = 0; j < e; ++j) float_names.append(ex_name[j]);
    for (std::size_t j = 0; j < e; ++j) float_names.append(mdl_names[j]);
    // The 3 stands for Singal, Trend and Trend_Res_y. Five lags and two exogenous columns give a
    // width of 12.
    const std::size_t width = 3 + lags + 2 * e;
    // The block is laid out as width x n, so that each frame column is one contiguous run of n
    // values; the transpose turns it into n rows without moving data.
    zp::f64_array block = zp::new_f64({static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(n)});
    double *out = block.mutable_data();
    std::copy(s.data(), s.data() + n, out);
    std::copy(trend.data(), trend.data() + n, out + n);
    {
        ::zentra::py::WithoutGil nogil;
        // Offsets count whole columns of n values. With 5 lags and 2 exogenous columns, the lags
        // fill columns 2 to 6, the next residual 7, the exogenous values 8 and 9, and their
        // next-row values 10 and 11.
        zf::lag_columns(r.data(), n, lags, out + 2 * n);
        zf::next_columns(r.data(), n, 1, out + (2 + lags) * n);
        std::copy(ex.begin(), ex.end(), out + (3 + lags) * n);
        zf::next_columns(ex.data(), n, e, out + (3 + lags + e) * n);
    }
    py::object index = pd().attr("RangeIndex")(n);
    // With copy set to false the frame can use the block's memory directly, so the block must be
    // complete before this and must not be written to afterwards.
    py::object joint = pd().attr("DataFrame")(block.attr("T"), py::arg("columns") = float_names, py::arg("index") = index,
                                              py::arg("copy") = false);
    // The integer columns are inserted afterwards because the block holds floats only. Positions 1
    // and 2 put them between Singal and Trend.
    joint.attr("insert")(1, "row_number", frame.attr("__getitem__")("row_number").attr("to_numpy")());
    joint.attr("insert")(2, "time", frame.attr("__getitem__")("time").attr("to_numpy")());
    py::list ex_columns;
    for (std::size_t j = 0; j < e; ++j) ex_columns.append(ex_name[j]);
    for (std::size_t j = 0; j < e; ++j) ex_columns.append(mdl_names[j]);
    zp::f64_array ex_block = zp::new_f64({static_cast<py::ssize_t>(2 * e), static_cast<py::ssize_t>(n)});
    // Copies the last 2 * e columns of the block into a buffer of their own, so eX_ does not share
    // memory with jointX_eX.
    std::copy(out + (3 + lags) * n, out + width * n, ex_block.mutable_data());
    self.attr("eX_") = pd().attr("DataFrame")(ex_block.attr("T"), py::arg("columns") = ex_columns, py::arg("index") = index,
                                              py::arg("copy") = false);
    self.attr("jointX_eX") = joint;

    std::vector<std::size_t> train_rows;
    {
        ::zentra::py::WithoutGil nogil;
        // A row is usable when its lags, the next residual and the next exogenous values are
        // known. With 10 rows and 3 lags these are at most rows 2 to 8, which is n - lags = 7.
        train_rows = zf::training_rows(table);
    }
    const std::size_t m = train_rows.size(), w = lags + e;
    // The earlier check counted only the rows lost to the lags. Rows dropped here for an unknown
    // value can bring the number down further.
    if (m < kSpreadValues)
        zp::raise_value_error_also(PyExc_ZeroDivisionError, std::string(kForecaster) + ".fit(): X leaves " + std::to_string(m) +
                           " complete row(s) (every lag, the next residual and the next exogenous values known) to fit "
                           "the residual model, whose spread needs at least 3");
    zp::f64_array inputs = zp::new_f64({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(w)});
    zp::f64_array next_res = zp::new_f64({static_cast<py::ssize_t>(m)});
    {
        // The raw pointers are taken while the interpreter lock is still held; the kernels below
        // then work without it.
        double *xs = inputs.mutable_data(), *ys = next_res.mutable_data();
        ::zentra::py::WithoutGil nogil;
        zf::fill_training_table(table, train_rows, xs, ys);
        // Runs on the filled table and before the fit, so the model and the spread of its errors
        // both use the values it leaves behind.
        zf::zero_guard(xs, ys, m, w);
    }
    py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(m));
    std::copy(train_rows.begin(), train_rows.end(), labels.mutable_data());
    // The series is labelled with the original row numbers of the rows kept. It gets a copy of the
    // values, so next_res stays as it is for the spread computed after the fit.
    py::object target = pd().attr("Series")(next_res, py::arg("index") = labels, py::arg("name") = "Trend_Res_y",
                                            py::arg("copy") = true);
    py::object residual_model = self.attr("residual_model_");
    residual_model.attr("fit")(inputs, target);
    zp::f64_array fitted = predictions(residual_model.attr("predict")(inputs), m, "residual model");
    // Measured on the training rows themselves. predict_interval uses it together with
    // trend_res_stdev, and does not compute either again.
    self.attr("res_res_stdev") = py::float_(
        spread(zf::sum_squares(next_res.data(), fitted.data(), m), static_cast<std::int64_t>(m), "residual errors"));

    py::list lookup;
    // Newest first, matching the order of the lag columns: for 10 rows and 3 lags these are the
    // residuals of rows 9, 8 and 7. A forecast from the end of training starts with this list.
    for (std::size_t k = 0; k < lags; ++k) lookup.append(py::float_(k < n ? r[n - 1 - k] : std::nan("")));
    self.attr("predict_lookup") = lookup;
    py::list only_signal;
    only_signal.append("Singal");
    // The time columns were needed only for the fit, so the stored frame is reduced to the signal,
    // which is what later calls read. jointX_eX keeps both columns.
    self.attr("X_") = frame.attr("__getitem__")(only_signal).attr("copy")();
}

py::object fit(py::object self, py::object X, py::object) {
    // a horizon whose forecast cannot be held is refused before the fit
    zp::require_horizon_fits(zp::read<ForecasterParams>(self).pred_win, 1.0,
                         zp::Where::parameter_of(kForecaster, "pred_win"));
    // so is a table too short for the spreads of the residuals; X of another kind than a
    // two-dimensional array (a list, a data frame, a series) fails in the fit's own steps whatever its
    // length, with the type or attribute error of the step that cannot read it
    if (py::isinstance<py::array>(X)) {
        const py::array table = py::reinterpret_borrow<py::array>(X);
        if (table.ndim() == 2 && static_cast<std::size_t>(table.shape(0)) < kFitRows)
            zp::raise_value_error_also(
                PyExc_ZeroDivisionError,
                std::string(kForecaster) + ".fit(): X has " + std::to_string(table.shape(0)) + " row(s) (shape " +
                    py::str(X.attr("shape")).cast<std::string>() +
                    "); the spreads of the residuals divide by their count less 2, so a fit needs at least 4 rows (3 "
                    "after the first lag)");
    }
    // The snapshot covers the names listed in kFitted. An attribute newly set in fit_steps has to
    // be added to that list, or a failed fit would leave its new value next to the restored old
    // ones.
    zp::AttrSnapshot before(self, kFitted);
    try {
        fit_steps(self, X);
    } catch (py::error_already_set &) {
        // The old attributes are put back first and the same Python error is then passed on, so
        // the caller sees the original cause.
        before.restore();
        throw;
    }
    return self;
}


// ------------------------------------------------------------------ prediction

py::object update_steps(py::object self, py::object newX, py::object horizon_obj) {
    // Appends the M new rows to the H training rows and computes the residuals anew over all N of
    // them with the models already fitted; nothing is refitted and no attribute is set. The
    // sliding forecast then alternates between the residual and the trend model, one step at a
    // time.
    const std::int64_t horizon = index_value(horizon_obj);
    if (horizon < 1)
        zp::raise(PyExc_ValueError, "pred_horizon must be at least 1, got " + std::to_string(horizon));
    py::object stored = zp::fitted_attr(self, "X_");
    zp::f64_array old = zp::as_f64(stored.attr("__getitem__")("Singal"));
    zp::f64_array fresh = target_values(newX, zp::read<ColumnParams>(self).target_columns);
    const std::size_t H = static_cast<std::size_t>(old.size()), M = static_cast<std::size_t>(fresh.shape(0));
    const std::size_t N = H + M;
    std::vector<double> signal(N);
    std::copy(old.data(), old.data() + H, signal.begin());
    std::copy(fresh.data(), fresh.data() + M, signal.begin() + H);

    py::object trend_model = self.attr("trend_model_");
    // Times run on from the training rows: after 100 training rows the first new row has time 100.
    // The new rows must therefore directly follow the training data.
    zp::f64_array trend = predictions(trend_model.attr("predict")(time_matrix(0, N)), N, "trend model");
    std::vector<double> r(N);
    for (std::size_t i = 0; i < N; ++i) r[i] = signal[i] - trend.data()[i];

    py::list names = self.attr("eX_name_");
    py::list idx = self.attr("eX_idx_");
    const std::size_t e = static_cast<std::size_t>(py::len(names));
    // Column by column, each N long, with the H stored values before the M new ones. For H = 100,
    // M = 5 and two columns, the second starts at 105 and its new values at 205.
    std::vector<double> ex(N * e);
    if (e) {
        // Selecting by name leaves out the shifted columns that eX_ also holds. The transpose
        // gives the same column-by-column layout that exogenous_block returns for the new rows.
        zp::f64_array stored_ex = zp::as_f64(self.attr("eX_").attr("__getitem__")(names).attr("to_numpy")().attr("T"));
        std::vector<double> new_ex = exogenous_block(newX, idx, M);
        for (std::size_t j = 0; j < e; ++j) {
            std::copy(stored_ex.data() + j * H, stored_ex.data() + (j + 1) * H, ex.data() + j * N);
            std::copy(new_ex.data() + j * M, new_ex.data() + (j + 1) * M, ex.data() + j * N + H);
        }
    }
    // The lag count comes from the fitted column names and not from lookback_win, so it agrees
    // with the residual model even if the parameter was changed after fit.
    const std::size_t lags = static_cast<std::size_t>(py::len(self.attr("X_col_")));
    const zf::ResidualRows table{r.data(), N, lags, ex.data(), e};
    py::object residual_model = self.attr("residual_model_");
    // Writes the input rows of the current step and asks the residual model for one value per row.
    // The lock is released only while the rows are written, because the model call is Python code.
    auto residual_step = [&](const zf::SlidingForecast &sliding) -> std::vector<double> {
        const std::size_t rows = sliding.input_rows();
        zp::f64_array inputs = zp::new_f64({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(sliding.width())});
        {
            double *to = inputs.mutable_data();
            ::zentra::py::WithoutGil nogil;
            sliding.write_inputs(to);
        }
        zp::f64_array p = predictions(residual_model.attr("predict")(inputs), rows, "residual model");
        return std::vector<double>(p.data(), p.data() + rows);
    };
    // Only the results of the last M rows are returned: they need the last M + 1 complete
    // rows, unless a prediction is NaN (it removes rows), when every row is computed.
    std::optional<zf::SlidingForecast> run;
    {
        ::zentra::py::WithoutGil nogil;
        run.emplace(table, trend.data(), static_cast<std::size_t>(horizon), M + 1);
    }
    std::vector<double> pred = residual_step(*run);
    run->first_step(pred.data());
    if (run->saw_nan()) {
        // The first run was limited to the last M + 1 rows; the 0 in that place asks for every
        // row. The run is rebuilt from the start, and its first step is predicted again.
        run.emplace(table, trend.data(), static_cast<std::size_t>(horizon), 0);
        pred = residual_step(*run);
        run->first_step(pred.data());
    }
    zf::SlidingForecast &sliding = *run;
    // The first step has been made above, so a horizon of 3 goes through this loop twice and a
    // horizon of 1 not at all.
    for (std::int64_t step = 1; step < horizon; ++step) {
        sliding.begin_step();
        // A step may have no input row left. The model is not called then, since scikit-learn
        // regressors refuse an empty table; the same holds for the trend model below.
        std::vector<double> res = sliding.input_rows() ? residual_step(sliding) : std::vector<double>();
        const std::size_t rows = sliding.rows();
        std::vector<double> tr;
        if (rows) {
            py::array_t<std::int64_t> times({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(1)});
            // The trend is evaluated at the times of the rows in the current step, which may lie
            // beyond the last given row when the forecasts reach past it.
            std::copy(sliding.times().begin(), sliding.times().end(), times.mutable_data());
            zp::f64_array t = predictions(trend_model.attr("predict")(times), rows, "trend model");
            tr.assign(t.data(), t.data() + rows);
        }
        // Closes the step that begin_step opened, with one residual and one trend value per row;
        // both are empty when the step has no rows.
        sliding.end_step(res.data(), tr.data());
    }
    std::size_t out_rows = 0;
    std::vector<double> out = sliding.result(M, out_rows);
    // A horizon of 1 gives a flat array and a longer one a table of rows by steps, so callers have
    // to handle both shapes.
    if (horizon == 1) return vector_of(out.data(), out_rows);
    return matrix(out, out_rows, static_cast<std::size_t>(horizon));
}
py::object update_multiple_observations(py::object self, py::object newX, py::object horizon_obj) {
    const zp::Where w = zp::Where::argument("TrendToResidualForecaster.update_multiple_observations", "pred_horizon");
    // The size is estimated before any work is done. An allocation that fails in spite of it is
    // turned into an error about the same argument below.
    zp::require_horizon_fits(horizon_obj, sliding_rows(newX), w);
    try {
        return update_steps(self, newX, horizon_obj);
    } catch (const std::bad_alloc &) {
        zp::raise_wrong_value(w, "a number of steps whose forecasts fit in memory", horizon_obj);
    }
}
const zp::Method kUpdate{"update_multiple_observations", "(self, newX, pred_horizon=1)", update_multiple_observations,
                         "This is a utility for speedup.\n\nIt append multiple observations together and increase "
                         "the speedup. For every row of `newX` (rows that follow the training rows), the "
                         "`pred_horizon` forecasts from that row on, made from the rows before it: a 1-D array for "
                         "a horizon of 1, else one row of `pred_horizon` values per window. The results end at the "
                         "last given row, with or without exogenous columns. A horizon below 1 raises ValueError."};

// Does the first part of update_steps for a plain forecast: it extends the signal by the new rows
// and takes residuals against the fitted trend. It returns only what the recursion starts from and
// leaves the stored state as it was.
py::tuple prepare_predict_X(py::object self, py::object newX) {
    zp::f64_array old = zp::as_f64(zp::fitted_attr(self, "X_").attr("__getitem__")("Singal"));
    zp::f64_array fresh = target_values(newX, zp::read<ColumnParams>(self).target_columns);
    const std::size_t H = static_cast<std::size_t>(old.size()), M = static_cast<std::size_t>(fresh.shape(0));
    const std::size_t N = H + M;
    std::vector<double> signal(N);
    std::copy(old.data(), old.data() + H, signal.begin());
    std::copy(fresh.data(), fresh.data() + M, signal.begin() + H);
    zp::f64_array trend = predictions(self.attr("trend_model_").attr("predict")(time_matrix(0, N)), N, "trend model");
    const auto L = static_cast<std::size_t>(lookback_lags(self.attr("i_lookback_win_")));
    py::list res;
    // Newest first, like predict_lookup. With 105 rows in total and a look-back of 3 these are the
    // residuals of rows 104, 103 and 102, and the time returned is 104. The second condition stops
    // at the first row.
    for (std::size_t k = 0; k < L && k < N; ++k) res.append(py::float_(signal[N - 1 - k] - trend.data()[N - 1 - k]));
    return py::make_tuple(py::int_(static_cast<std::int64_t>(N) - 1), res);
}
const zp::Method kPrepare{"_prepare_predict_X", "(self, newX)", prepare_predict_X,
                          "(T, residuals): the last time of the training rows followed by `newX`, and its last "
                          "look-back residuals, newest first."};

// Starting point of a recursive forecast: the known residuals from newest to oldest, and the time
// of the last known row. The first forecast is for T + 1.
struct Start {
    std::vector<double> lags;
    std::int64_t T;
};

// Without new rows it takes the list and the last time stored by fit; with new rows it computes
// both over training and new rows together. The forecasting loops need not know which case
// applied.
Start start_of(py::object self, py::object X) {
    Start s;
    if (X.is_none()) {
        for (py::handle v : zp::fitted_attr(self, "predict_lookup"))
            s.lags.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
        s.T = index_value(self.attr("maxT_"));
    } else {
        py::tuple p = kPrepare(self, X);
        s.T = p[0].cast<std::int64_t>();
        for (py::handle v : p[1]) s.lags.push_back(v.cast<double>());
    }
    return s;
}

// One step of the recursive forecast: the residual model's prediction for the row
// (lags, extra) and the trend at time t.
std::pair<double, double> forecast_step(py::object residual_model, py::object trend_model,
                                        const std::vector<double> &lags, const double *extra, std::size_t k,
                                        std::int64_t t) {
    // One row with the lags first and the exogenous values after them. Its width must equal that
    // of the table the residual model was trained on.
    zp::f64_array row = zp::new_f64({1, static_cast<py::ssize_t>(lags.size() + k)});
    std::copy(lags.begin(), lags.end(), row.mutable_data());
    if (k) std::copy(extra, extra + k, row.mutable_data() + lags.size());
    const double pred = predictions(residual_model.attr("predict")(row), 1, "residual model").data()[0];
    const double trend = predictions(trend_model.attr("predict")(time_matrix(t, 1)), 1, "trend model").data()[0];
    return {pred, trend};
}

// Drops the oldest lag and puts the new one in front, so the length stays the same: (5, 3, 1) with
// 4 becomes (4, 5, 3).
void shift_in(std::vector<double> &lags, double newest) {
    if (lags.empty()) return;
    lags.pop_back();
    lags.insert(lags.begin(), newest);
}

// Where a horizon comes from: the method's argument, or the parameter when the argument is None.
zp::Where horizon_where(bool given, const char *method) {
    return given ? zp::Where::argument(method, "pred_win") : zp::Where::parameter_of(kForecaster, "pred_win");
}

py::object predict(py::object self, py::object X, py::object B, py::object pred_win, py::object prediction_type) {
    // This must be decided before the next line replaces None by the parameter; afterwards an
    // error could no longer tell which of the two the horizon came from.
    const zp::Where w = horizon_where(!pred_win.is_none(), "TrendToResidualForecaster.predict");
    if (pred_win.is_none()) pred_win = zp::read<ForecasterParams>(self).pred_win;
    const bool sliding = py::isinstance<py::str>(prediction_type) && zp::py_eq(prediction_type, py::str("sliding"));
    zp::require_horizon_fits(pred_win, sliding ? sliding_rows(X) : 1.0, w);
    // The sliding form does not use B. Its exogenous values are read from the columns of X.
    if (sliding) return kUpdate(self, X, pred_win);
    // For a plain forecast a horizon of 0 or less skips the loop and gives an empty array, while
    // the sliding form raises ValueError for it.
    const std::int64_t steps = index_value(pred_win);
    Start s = start_of(self, X);
    zp::f64_array b;
    std::size_t k = 0;
    if (!B.is_none() && steps > 0) {
        b = zp::as_f64(B);
        // A flat B is taken as one exogenous column with a value per step, so 12 values become a
        // 12 x 1 table.
        if (b.ndim() == 1) b = zp::as_f64(b.attr("reshape")(-1, 1));
        if (b.ndim() != 2) zp::raise(PyExc_ValueError, "B must be a two-dimensional array of future exogenous values");
        k = static_cast<std::size_t>(b.shape(1));
        // B needs a row for each step and may have more; the surplus rows are not read.
        if (b.shape(0) < steps)
            zp::raise(PyExc_IndexError, "index " + std::to_string(b.shape(0)) + " is out of bounds for axis 0 with size " +
                                            std::to_string(b.shape(0)));
    }
    py::object residual_model = self.attr("residual_model_"), trend_model = self.attr("trend_model_");
    std::vector<double> ans;
    for (std::int64_t i = 0; i < steps; ++i) {
        // Row i of B starts at i * k in the row-major buffer: with 2 columns, step 3 reads from
        // offset 6. Without B a null pointer goes with a count of 0 and is not read.
        auto [pred, trend] = forecast_step(residual_model, trend_model, s.lags, k ? b.data() + i * k : nullptr, k,
                                           s.T + i + 1);
        ans.push_back(pred + trend);
        // What goes back in is the predicted residual, not the forecast: the model was trained on
        // residuals, and the trend is added only to the output. From the second step on the lags
        // thus contain predictions.
        shift_in(s.lags, pred);
    }
    return vector_of(ans.data(), ans.size());
}

py::object predict_sliding_window(py::object self, py::object X) { return kUpdate(self, X, py::int_(1)); }
py::object predict_multi_step_sliding_window(py::object self, py::object X, py::object pred_win) {
    // The same kind of check is made inside the call below, but there it would name pred_horizon;
    // here the error names this method's own argument.
    zp::require_horizon_fits(pred_win, sliding_rows(X),
                         zp::Where::argument("TrendToResidualForecaster.predict_multi_step_sliding_window", "pred_win"));
    return kUpdate(self, X, pred_win);
}

// Runs the same recursion as predict and puts a band around each step. The half-width is the same
// at every step, as both spreads are fixed at fit time.
py::object predict_interval(py::object self, py::object X, py::object pred_win, py::object percentile) {
    const zp::Where w = horizon_where(!pred_win.is_none(), "TrendToResidualForecaster.predict_interval");
    if (pred_win.is_none()) pred_win = zp::read<ForecasterParams>(self).pred_win;
    zp::require_horizon_fits(pred_win, 2.0, w);  // two bounds a step
    const double pct = zp::as_real(percentile, "percentile");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(pct >= 0.0 && pct <= 100.0))
        zp::raise(PyExc_ValueError, "percentile must lie between 0 and 100, got " + py::repr(percentile).cast<std::string>());
    // The part outside the interval is split evenly between both tails. For 95 the argument is 1 -
    // 0.05 / 2 = 0.975 and zval is about 1.96; 0 gives a width of zero and 100 gives infinite
    // bounds.
    const double zval = kNorm().attr("ppf")(1.0 - ((100.0 - pct) * 0.01) / 2.0).cast<double>();
    const double res_half = zval * zp::fitted_attr(self, "res_res_stdev").cast<double>();
    const double trend_half = zval * self.attr("trend_res_stdev").cast<double>();
    // This method takes no future exogenous values, so a residual model trained with such columns
    // would get a row that is too narrow.
    const std::int64_t exo = zp::length(self.attr("eX_idx_"));
    if (exo > 0)
        zp::raise(PyExc_ValueError, "prediction intervals need a forecaster fitted without exogenous columns; this one "
                                    "was fitted with " + std::to_string(exo));
    const std::int64_t steps = index_value(pred_win);
    if (steps <= 0) return zp::new_f64({0});
    Start s = start_of(self, X);
    py::object residual_model = self.attr("residual_model_"), trend_model = self.attr("trend_model_");
    std::vector<double> bounds;
    for (std::int64_t i = 0; i < steps; ++i) {
        auto [pred, trend] = forecast_step(residual_model, trend_model, s.lags, nullptr, 0, s.T + i + 1);
        // The two half-widths are added, not combined as squares. With spreads of 1 and 2 at 95
        // percent they are about 1.96 and 3.92, so each bound lies about 5.88 from the forecast.
        bounds.push_back((pred - res_half) + (trend - trend_half));
        bounds.push_back((pred + res_half) + (trend + trend_half));
        // The central prediction is fed back and not one of the bounds, so the middle of each
        // interval is the value predict gives for that step.
        shift_in(s.lags, pred);
    }
    return matrix(bounds, static_cast<std::size_t>(steps), 2);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Trend-to-residual forecaster: a trend model against time plus a residual model of the next trend "
              "residual, and its component estimators.";
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");
    py::object state_space = zp::import_attr("zentra_ts_libs.deps.drell.time_series.models.base", "StateSpaceEstimator");

    {
        zp::ClassBuilder c(m, "MeanEstimator", {base}, "This class is to preserve the mean of signal.");
        c.init<ColumnParams>();
        c.def("fit", "(self, x, y=None)", mean_fit, "z = the mean of all values of x (y is ignored); returns self.");
        c.def("predict", "(self, x)", mean_predict, "len(x) copies of z.");
        // The finished class is kept so that pre_fit_initialize can create instances of it. The
        // same holds for the other component classes stored in a g_ variable below.
        g_mean = c.finish();
    }
    {
        zp::ClassBuilder c(m, "PolyEstimator", {base}, "Poly line estimators.");
        c.init<PolyParams>();
        c.def("fit", "(self, x, y)", poly_fit,
              "Least-squares polynomial of degree `degree` from the values of x (row-major) to y, kept as "
              "base_model_ (numpy poly1d); returns self.");
        c.def("predict", "(self, x)", poly_predict, "The polynomial at every value of x, row-major.");
        g_poly = c.finish();
    }
    {
        zp::ClassBuilder c(m, "TrendEstimator", {base}, "Trend line Estimator.");
        c.init<TrendParams>();
        c.def("fit", "(self, x, y)", trend_fit, "Fits base_model in place with x and y; returns self.");
        c.def("predict", "(self, x)", trend_predict, "base_model's predictions for x.");
        g_trend = c.finish();
    }
    {
        zp::ClassBuilder c(m, "FourierTermEstimator", {base}, "FourierTermEstimator Estimator.");
        c.init<FourierParams>();
        c.def("fit", "(self, x=None, y=None)", fourier_fit,
              "Lowers `terms` to `period` when larger, sets p_ (harmonic frequencies (k + 1) / period), "
              "total_dims_ and feature_names_; x and y are ignored. Returns self.");
        c.def("predict", "(self, x)", fourier_predict,
              "sin(2 pi f x), cos(2 pi f x) for every frequency f of p_, stacked and transposed.");
        c.def(kFourierNames);
        // This class is not kept in a variable, because the forecaster does not build it; it is
        // offered to Python code only.
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "GeneralizedDifferenceRegressor", {base}, "GeneralizedDifferenceRegressor.");
        c.init<ResidualParams>();
        c.def("fit", "(self, x, y)", difference_fit,
              "Fits model on the differences of neighbouring columns of x against y minus column 0; returns self.");
        c.def("predict", "(self, x)", difference_predict,
              "model's prediction from the column differences of x, plus column 0 of x.");
        g_difference = c.finish();
    }
    {
        zp::ClassBuilder c(m, "GeneralizedMeanRegressor", {base}, "GeneralizedMeanRegressor.");
        c.init<ResidualParams>();
        c.def("fit", "(self, x, y)", gmean_fit, "Fits model on x plus a column of row means; returns self.");
        c.def("predict", "(self, x)", gmean_predict, "model's prediction for x plus a column of row means.");
        g_gmean = c.finish();
    }
    {
        zp::ClassBuilder c(m, "TrendToResidualForecaster", {base, state_space},
                           "Trend-to-Residual Multi-Step Singal Predictor.\n\nA trend model of the target column "
                           "against the row number (0, 1, ...) and a residual model of the next trend residual "
                           "from the latest `lookback_win` residuals and the next-step exogenous values; forecasts "
                           "add the two step by step.");
        c.init<ForecasterParams>();
        c.def("fit", "(self, X, y=None)", fit,
              "Fits the trend and residual models on the table X (a 2-D array); y is ignored. A fit that fails "
              "leaves the state of the previous fit unchanged. Returns self.");
        // These helper steps are registered as methods and also called directly by the code above,
        // so a changed signature affects both uses.
        c.def(kPreFit);
        c.def(kAddTime);
        c.def(kUpdate);
        c.def("predict", "(self, X=None, B=None, pred_win=None, prediction_type='forecast')", predict,
              "The next `pred_win` values after the training rows (or after the new rows X), with future "
              "exogenous values B (one row per step); prediction_type \"sliding\" gives "
              "update_multiple_observations(X, pred_horizon=pred_win) instead.");
        c.def("predict_sliding_window", "(self, X)", predict_sliding_window,
              "One-step forecasts of every row of X (update_multiple_observations with horizon 1).");
        c.def("predict_multi_step_sliding_window", "(self, X, pred_win)", predict_multi_step_sliding_window,
              "`pred_win`-step forecasts from every row of X.");
        c.def(kPrepare);
        c.def("predict_interval", "(self, X=None, pred_win=None, percentile=95)", predict_interval,
              "Lower and upper bounds of the forecast at a central coverage of `percentile` percent, one row "
              "per step; the half-width adds the two fitted spreads. Needs a forecaster without exogenous "
              "columns; a percentile outside 0..100 raises ValueError.");
        c.finish();
    }
}
