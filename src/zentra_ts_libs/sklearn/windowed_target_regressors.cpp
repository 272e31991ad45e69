// The windowed target regressor for short series: an inner pipeline (or, with row-mean
// centring, an estimator on standardised look-back windows) learns the next value of the
// target columns, and the one-step model is rolled over the prediction horizon, with or
// without exogenous columns.
#include <algorithm>
#include <cmath>
#include <set>

#include "zentra/py/catalogue.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/domain/small_windows.hpp"
#include "zentra/smalldata/kernels.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace sd = zentra::smalldata;

namespace {

// Extends scikit-learn's TransformedTargetRegressor so that a model of the next value can forecast
// several steps. Fit settles the column roles, checks the inner pipeline, keeps the last rows of
// the table, trains through the base class and stores a forecast made from the kept rows.
// Prediction calls put those rows in front of new ones and pass through predict_rowwise_2d, which
// picks one of three ways to feed predictions back: rolling window rows, moving raw table
// segments, or restoring row-centred windows. Their results carry the steps side by side and are
// reshaped by target at the end. Fit must come first, as the prediction roads read the fitted
// pipeline and the kept rows from the object.
zp::Globals G;

const zp::LazyAttr kSimpleImputer{"sklearn.impute", "SimpleImputer"};
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
// Set by the module body before the class is built; the constructor and fit call the base class
// through it.
zp::Persistent kBase;  // TransformedTargetRegressor


struct RegressorParams {
    py::object estimator_prediction_type, feature_columns, regressor, target_columns;
    std::int64_t lookback_window = 10;
    std::int64_t prediction_horizon = 1;
    std::string short_name;
    zp::Truth row_mean_center;
    std::int64_t time_column = -1;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", &RegressorParams::feature_columns, nullptr, "Feature column positions; None or empty: every column but the time column.");
        d.param("target_columns", &RegressorParams::target_columns, nullptr, "Target column positions; given together with the feature columns.");
        d.param("regressor", &RegressorParams::regressor, nullptr,
                "The inner pipeline, read by step position: a window transformer, an imputer, a scaler when "
                "short_name holds \"SVR\", and the estimator last; with row-mean centring a pipeline of one step, "
                "the estimator. It has no working default: fit refuses None, or any regressor that is not such a "
                "pipeline, with a ValueError before any work.")
            .shown_as("Pipeline");
        d.param("lookback_window", &RegressorParams::lookback_window, 10,
                "Rows per look-back window; training rows kept for prediction.");
        d.param("prediction_horizon", &RegressorParams::prediction_horizon, 1, "Steps forecast.");
        d.param("scaling_func", nullptr, "Stored and reported; not read.");
        d.param("inverse_scaling_func", nullptr, "Stored and reported; not read.");
        d.param("check_inverse", false, "Passed to the base transformed-target regressor.");
        d.param("short_name", &RegressorParams::short_name, "",
                "Label of the model; one that contains \"SVR\" marks a scaled inner pipeline.");
        d.param("one_shot", false, "Stored and reported; not read.");
        d.param("row_mean_center", &RegressorParams::row_mean_center, false,
                "Fit and predict on look-back windows standardised row by row.");
        d.param("estimator_prediction_type", &RegressorParams::estimator_prediction_type, "forecast",
                "The prediction type of `predict` when none is given: forecast, rowwise or rowwise_2d.");
        d.param("time_column", &RegressorParams::time_column, -1, "Position of a time column; only -1 (none) is accepted.");
        d.param("random_state", 42, "Seed of the row-mean centring.");
    }
};

// ------------------------------------------------------------------ columns

std::vector<std::int64_t> positions(py::handle list) {
    std::vector<std::int64_t> out;
    // None gives an empty list, so callers can treat a list that was not set and an empty one
    // alike.
    if (list.is_none()) return out;
    // Every entry goes through Python's int, so numpy integers end up as plain 64-bit values.
    for (py::handle v : py::iter(list)) out.push_back(py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>());
    return out;
}

bool empty_list(py::handle list) { return list.is_none() || zp::length(list) == 0; }

// The indices count within the selected feature table and not within the caller's full table,
// because the prediction roads work after the column selection.
struct Roles {
    std::vector<std::int64_t> target_indices;  // positions in feature_columns of the target columns
    std::vector<std::int64_t> exogenous_indices;
    std::int64_t num_features = 0;
};

// Splits the features by role. With features 2, 5, 7 and target 5, the target index is 1, the
// exogenous indices are 0 and 2, and one time step holds 3 values.
Roles roles_of(py::handle self) {
    const auto p = zp::read<RegressorParams>(self);
    const auto features = positions(p.feature_columns);
    const auto targets = positions(p.target_columns);
    // A set answers the membership test below and makes repeated target entries harmless.
    const std::set<std::int64_t> tset(targets.begin(), targets.end());
    Roles r;
    r.num_features = static_cast<std::int64_t>(features.size());
    for (std::size_t i = 0; i < features.size(); ++i)
        (tset.count(features[i]) ? r.target_indices : r.exogenous_indices).push_back(static_cast<std::int64_t>(i));
    return r;
}

// Shared by the feature and the target selection; the attribute name decides which list is
// applied.
py::object select_columns(py::handle self, const char *attr, py::object X) {
    auto cols = zp::try_getattr(self, attr);
    // A missing attribute, None and an empty list all mean no selection, and X is then returned
    // itself, not a copy.
    if (!cols || empty_list(*cols)) return X;
    py::object a = zp::np().attr("asarray")(X);
    // Indexing with a list keeps the listed order and creates a new array, so later changes to the
    // selection do not reach the caller's table.
    return a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::list(*cols))];
}

py::object input_transformation(py::object self, py::object X) { return select_columns(self, "feature_columns", X); }
py::object output_transformation(py::object self, py::object X) { return select_columns(self, "target_columns", X); }

const zp::Method kInput{"_input_data_transformation", "(self, X)", input_transformation,
                        "The feature columns of X, in the listed order (X itself when none are listed)."};
const zp::Method kOutput{"_output_data_transformation", "(self, X)", output_transformation,
                         "The target columns of X, in the listed order (X itself when none are listed)."};

// Fills in both lists when neither is given. It writes to the object's own parameters, so it has
// to run before anything reads the columns.
void check_features_targets(py::object self, py::object X) {
    const auto p = zp::read<RegressorParams>(self);
    const bool no_features = empty_list(p.feature_columns);
    const bool no_targets = empty_list(p.target_columns);
    // True when exactly one of the two lists is empty.
    if (no_features != no_targets)
        zp::raise(PyExc_ValueError, "If one of feature or target columns is specified, they must both be specified.");
    // Both lists are given at this point, so the shape of X is not looked at.
    if (!no_features) return;
    const py::ssize_t ncols = py::tuple(zp::np().attr("shape")(X))[1].cast<py::ssize_t>();
    const auto time_column = zp::read_param<std::int64_t>(self, "time_column");
    py::list features, targets;
    // With 3 columns and a time column of -1 no position is skipped, and both lists become 0, 1,
    // 2.
    for (py::ssize_t i = 0; i < ncols; ++i)
        if (i != time_column) {
            features.append(i);
            targets.append(i);
        }
    self.attr("feature_columns") = features;
    self.attr("target_columns") = targets;
}
const zp::Method kCheckFeaturesTargets{"_check_features_targets", "(self, X)", check_features_targets,
                                       "Both column lists default to every column but the time column; one list "
                                       "without the other is a ValueError."};

// Row-mean centring restores and feeds back prediction column j through lag block j, so
// the targets must be the feature columns in their order.
void require_aligned_columns(py::handle self) {
    const auto p = zp::read<RegressorParams>(self);
    // The order is compared as well: features 0, 1 with targets 1, 0 are refused although the
    // columns are the same.
    if (positions(p.feature_columns) != positions(p.target_columns))
        zp::raise(PyExc_ValueError,
                  "Row-mean centring needs the target columns to be the feature columns in the same order.");
}

// The prediction roads read the fitted regressor as a pipeline by step position (step 0 the
// window transformer, step 1 the imputer, step 2 the scaler of an "SVR" model, the last step
// the estimator; with row-mean centring its one step is the estimator), so fit refuses, before
// any work, a regressor they could not read: None (the base would fit a bare linear model), a
// bare estimator, too few steps, a transform step that does not transform, a last step that
// does not predict.
std::string pipeline_shape(bool row_mean, bool scaled) {
    // Supplies the wording for the error message; the checks themselves are in the next function.
    if (row_mean) return "a pipeline whose one step is the estimator (row_mean_center windows the rows itself)";
    return std::string("a pipeline of a window transformer, an imputer") +
           (scaled ? ", a scaler (short_name holds \"SVR\")" : "") + " and the estimator as its last step";
}

// Checks the regressor by its structure and its methods and trains nothing. It has to agree with
// the functions that later pick steps by position.
void require_pipeline_regressor(const RegressorParams &p) {
    const bool row_mean = p.row_mean_center;
    const bool scaled = p.short_name.find("SVR") != std::string::npos;
    const zp::Where w = zp::Where::parameter_of("ZentraWindowTransformedTargetRegressor", "regressor");
    // Always raises, so the lines after a call can rely on the condition that was tested. The
    // dereference of the steps below depends on this.
    auto refuse = [&] { zp::raise_wrong_value(w, pipeline_shape(row_mean, scaled), p.regressor); };
    // None is sorted out first, so that the attribute lookup is not tried on it.
    auto steps_attr = p.regressor.is_none() ? std::nullopt : zp::try_getattr(p.regressor, "steps");
    if (!steps_attr || !(PyList_Check(steps_attr->ptr()) || PyTuple_Check(steps_attr->ptr()))) refuse();
    std::vector<py::object> steps;
    for (py::handle pair : *steps_attr) {
        // A step is a pair of a name and an object. Its size is tested because the next line takes
        // element 1.
        if (!(PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr())) || PySequence_Size(pair.ptr()) != 2) refuse();
        steps.push_back(py::reinterpret_borrow<py::sequence>(pair)[1]);
    }
    // row-mean prediction needs exactly one step: none or several get the catalogue's text
    if (row_mean && steps.size() != 1) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0013E", py::tuple());
    // The estimator comes on top of this count, so a scaled model needs at least 4 steps, an
    // unscaled one 3 and a row-centred one exactly 1.
    const std::size_t read = row_mean ? 0 : (scaled ? 3 : 2);  // transform steps read by position
    if (steps.size() < read + 1) refuse();
    // The steps before the estimator are called with transform during prediction, so a missing
    // method is reported here and not after training.
    for (std::size_t i = 0; i < read; ++i)
        if (!zp::has_attr(steps[i], "transform")) refuse();
    if (!zp::has_attr(steps.back(), "fit") || !zp::has_attr(steps.back(), "predict")) refuse();
}

// ------------------------------------------------------------------ future exogenous rows

py::object future_exogenous_input(py::object imputer, py::object supporting_features, py::object X,
                                  py::object exogenous_indices, std::int64_t prediction_horizon) {
    const std::vector<std::int64_t> idx = positions(exogenous_indices);
    const auto k = static_cast<py::ssize_t>(idx.size());
    // A negative horizon counts as 0, which keeps the allocation and the copies below within
    // range.
    const py::ssize_t h = std::max<std::int64_t>(prediction_horizon, 0);
    zp::f64_array x = zp::f64_2d(X);
    const py::ssize_t n = x.shape(0), m = x.shape(1);
    // Past rows come first, future rows after them. With 4 past rows, a horizon of 2 and one
    // exogenous column this is a 6 by 1 table.
    zp::f64_array stacked = zp::f64_matrix(n + h, k);
    double *out = stacked.mutable_data();
    for (py::ssize_t r = 0; r < n; ++r)
        for (py::ssize_t j = 0; j < k; ++j) {
            // Negative positions count from the end as in Python: -1 in a table of 3 columns means
            // column 2. Positions that are still outside are refused before the raw read below.
            std::int64_t c = idx[j] < 0 ? idx[j] + m : idx[j];
            if (c < 0 || c >= m)
                zp::raise_index_out_of_bounds(idx[j], 1, m);
            out[r * k + j] = x.data()[r * m + c];
        }
    // The future part starts as NaN, so whatever the caller does not supply is left for the
    // imputer.
    std::fill(out + n * k, out + (n + h) * k, std::nan(""));
    if (!supporting_features.is_none()) {
        py::array sf = zp::np().attr("asarray")(supporting_features);
        // The copy below assumes k values per row, so another width would shift values into the
        // wrong columns.
        if (sf.ndim() != 2 || sf.shape(1) != k)
            zp::raise(PyExc_AssertionError, "supporting_features provided, but supporting_features.shape[1] is incorrect");
        zp::f64_array v = zp::as_f64(sf);
        // With a horizon of 3, a block of 2 rows fills the first two future rows and leaves the
        // third to the imputer.
        const py::ssize_t take = std::min<py::ssize_t>(v.shape(0), h);  // surplus rows go, missing rows stay NaN
        std::copy(v.data(), v.data() + take * k, out + n * k);
    }
    // The past rows go in together with the future ones, so an imputer that looks at earlier rows
    // finds them directly above.
    py::object filled = imputer.attr("transform")(stacked);
    const py::ssize_t rows = zp::length(filled);
    // The slice is counted from the end of the imputer's own result. Giving both ends also makes a
    // horizon of 0 an empty table, where a start of -0 would return everything.
    return filled[py::slice(rows - h, rows, 1)];
}

// Tells whether a future block can be used as it stands. A wrong type is an error, while a wrong
// shape is just reported and lets the forecast go on without the block.
bool check_future_exogenous(py::object self, py::object Z) {
    if (!py::isinstance<py::array>(Z)) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0090E", py::tuple());
    const auto p = zp::read<RegressorParams>(self);
    const auto features = positions(p.feature_columns);
    const auto targets = positions(p.target_columns);
    // The exogenous columns are the features that are not targets. The set counts a repeated
    // column once.
    std::set<std::int64_t> exog(features.begin(), features.end());
    for (auto t : targets) exog.erase(t);
    const auto h = zp::read_param<std::int64_t>(self, "prediction_horizon");
    py::array z = py::reinterpret_borrow<py::array>(Z);
    // a block that is not a table of h rows and one column per exogenous column is not used
    const bool fits = z.ndim() == 2 && z.shape(0) == h && z.shape(1) == static_cast<py::ssize_t>(exog.size());
    if (!fits) {
        // The message names the expected rows and columns. The callers then pass None instead of
        // the block, and the values are filled by the imputer.
        G("LOGGER").attr("warning")(
            zp::catalogue_text("VERERIVEZIRU0008W", self.attr("prediction_horizon"), exog.size()));
        return false;
    }
    return true;
}
const zp::Method kCheckFuture{"_check_future_exogenous", "(self, Z)", check_future_exogenous,
                              "True for a numpy table of prediction_horizon rows and one column per exogenous "
                              "column; otherwise a logged warning and False. Not an array: ValueError."};

// A missing attribute counts as false, so objects that lack the flag are handled without an error.
bool truthy_attr(py::handle self, const char *name) {
    auto v = zp::try_getattr(self, name);
    return v && zp::py_truth(*v);
}

// ------------------------------------------------------------------ rolling prediction

struct Pipeline {
    py::object window, imputer, scaler, estimator;
};

// Reads the steps of regressor_, the copy trained by the base class, and not the regressor
// parameter, which stays untrained.
Pipeline components(py::handle self, bool scaled) {
    py::list steps = py::list(zp::fitted_attr(self, "regressor_").attr("steps"));
    // Negative positions count from the end, and a position outside the list raises the error a
    // Python list would give.
    auto at = [&](py::ssize_t i) -> py::object {
        if (i < 0) i += static_cast<py::ssize_t>(steps.size());
        if (i < 0 || i >= static_cast<py::ssize_t>(steps.size())) zp::raise(PyExc_IndexError, "list index out of range");
        return py::tuple(steps[i])[1];
    };
    // Without a scaler position 2 is not read and the field is None, so that field may be used
    // only when the model is scaled.
    Pipeline p{at(0), at(1), scaled ? at(2) : py::none(), at(-1)};
    return p;
}

// Must stay the same test as in require_pipeline_regressor, otherwise the step taken as the scaler
// would not be the one that was checked.
bool is_scaled(py::handle self) {
    return zp::read_param<std::string>(self, "short_name").find("SVR") != std::string::npos;
}

// Estimators with one target often return a vector; turning it into a column gives the code that
// follows one shape to handle.
zp::f64_array predict_2d(const py::object &estimator, const py::object &X) {
    py::array yt = zp::np().attr("asarray")(estimator.attr("predict")(X));
    if (yt.ndim() == 1) yt = yt.attr("reshape")(-1, 1);
    return zp::as_f64(yt);
}

// Run before predictions are fed back, because the kernels read them through raw pointers with
// these sizes.
void check_prediction_width(const zp::f64_array &yt, std::size_t targets, py::ssize_t rows) {
    if (yt.shape(0) != rows) zp::raise(PyExc_ValueError, "The estimator gave another number of predictions than rows.");
    const py::ssize_t p = yt.shape(1);
    // A single column is accepted for several targets, as numpy would spread one value over the
    // row; 2 columns for 3 targets are refused.
    if (targets > 0 && p != static_cast<py::ssize_t>(targets) && p != 1)
        zp::raise(PyExc_ValueError, "could not broadcast input array from shape (" + std::to_string(yt.shape(0)) + "," +
                                        std::to_string(p) + ") into shape (" + std::to_string(yt.shape(0)) + "," +
                                        std::to_string(targets) + ")");
}

// The future exogenous rows of a rolling prediction (None when there are no exogenous columns).
py::object future_rows(py::handle self, const Roles &r, py::object X, py::object supporting_features) {
    if (r.exogenous_indices.empty()) return py::none();
    // X is the selected feature table here, so the exogenous indices point at its columns
    // directly.
    zp::f64_array rows = zp::f64_2d(G("get_future_exogenous_input")(
        self.attr("exogenous_imputer"), supporting_features, X, zp::int_list(r.exogenous_indices),
        self.attr("prediction_horizon")));
    const auto h = zp::read_param<std::int64_t>(self, "prediction_horizon");
    // The rolling loops step through this table with pointer arithmetic, one row per horizon step,
    // so a short or narrow table must be refused here.
    if (rows.shape(0) < h || rows.shape(1) != static_cast<py::ssize_t>(r.exogenous_indices.size()))
        zp::raise(PyExc_ValueError, "The future exogenous rows need prediction_horizon rows and one column per "
                                    "exogenous column.");
    return rows;
}

void print_roles(py::handle self, const Roles &r) {
    if (!truthy_attr(self, "debug")) return;
    py::print("targets:", zp::int_list(r.target_indices));
    py::print("exogenous:", zp::int_list(r.exogenous_indices));
}

// Places the step tables next to each other. With targets a and b the columns read a1, b1, a2, b2,
// and the later reshape by target count depends on this order. No steps give None.
py::object join_steps(const py::list &steps) {
    if (steps.empty()) return py::none();
    return zp::np().attr("concatenate")(steps, py::arg("axis") = 1);
}

// Rolls finished window rows without returning to the raw table. A prediction enters each row as
// the newest time step, so the row always holds the values the next step needs.
py::object predict_rolling(py::object self, py::object X, py::object supporting_features) {
    const Roles r = roles_of(self);
    py::object future = future_rows(self, r, X, supporting_features);
    print_roles(self, r);
    const bool scaled = is_scaled(self);
    const Pipeline p = components(self, scaled);
    const auto h = zp::read_param<std::int64_t>(self, "prediction_horizon");
    const bool debug = truthy_attr(self, "debug");
    // The scaler is left out on purpose: these rows stay in the units of the data, because
    // predictions and exogenous values are written into them in those units.
    zp::f64_array Xt = zp::as_f64(p.imputer.attr("transform")(p.window.attr("transform")(X)));
    const py::ssize_t rows = Xt.shape(0), width = Xt.ndim() == 2 ? Xt.shape(1) : 0;
    const py::ssize_t q = r.num_features;
    // A roll replaces a whole time step of q values, so a narrower row cannot take it. With a
    // horizon of 1 nothing is rolled and the test is not needed.
    if (h > 1 && width < q)
        zp::raise(PyExc_ValueError, "The window rows hold fewer values than one time step of the feature columns.");
    py::list steps;
    for (std::int64_t k = 0; k < h; ++k) {
        // Scaling is repeated for every step from the unscaled rows. Rolling scaled rows would mix
        // scaled and unscaled values.
        py::object input = scaled ? p.scaler.attr("transform")(Xt) : py::object(Xt);
        zp::f64_array yt = predict_2d(p.estimator, input);
        if (debug) {
            py::print("Xt:", input.attr("shape"));
            py::print("Xt:", input);
            py::print("yt", yt.attr("shape"));
        }
        steps.append(yt);
        // The last prediction is not fed back, so a horizon of h needs h - 1 rolls.
        if (k == h - 1) break;
        check_prediction_width(yt, r.target_indices.size(), rows);
        // Step k takes row k of the future table, the exogenous values of the time step that was
        // just predicted. With 2 exogenous columns, step 1 starts at offset 2.
        const double *fut = future.is_none() ? nullptr : zp::f64_array(future).data() + k * r.exogenous_indices.size();
        // The rolled rows go into a new matrix, since the old one is still being read while they
        // are written.
        zp::f64_array next = zp::f64_matrix(rows, width);
        sd::roll_blocks(Xt.data(), rows, width, q, yt.data(), yt.shape(1), r.target_indices, r.exogenous_indices, fut,
                        next.mutable_data());
        Xt = next;
    }
    return join_steps(steps);
}

// Serves pipelines whose window features cannot simply be shifted. It keeps a short piece of the
// raw table for every row, appends the prediction to that piece and runs the pipeline's transforms
// again.
py::object predict_rolling_exog(py::object self, py::object X, py::object supporting_features) {
    const Roles r = roles_of(self);
    py::object future = future_rows(self, r, X, supporting_features);
    print_roles(self, r);
    const bool scaled = is_scaled(self);
    const Pipeline p = components(self, scaled);
    const auto h = zp::read_param<std::int64_t>(self, "prediction_horizon");
    const auto L = zp::read_param<std::int64_t>(self, "lookback_window");
    const bool debug = truthy_attr(self, "debug");

    // This pass over the whole table settles the shape of the window matrix; its rows are replaced
    // from the segments before the first prediction.
    py::object first = p.imputer.attr("transform")(p.window.attr("transform")(X));
    if (scaled) first = p.scaler.attr("transform")(first);
    // np.array makes a copy, so the rows can be overwritten below without touching what a
    // transformer returned.
    zp::f64_array Xt = zp::f64_array(zp::np().attr("array")(first, py::arg("dtype") = "float64"));
    std::int64_t lookahead = 0;
    // The window transformer may look ahead of the current row; without the attribute the value is
    // 0.
    if (auto la = zp::try_getattr(p.window, "lookahead_window")) lookahead = la->cast<std::int64_t>();
    // One step ahead just one future row of exogenous values is placed in advance, so a longer
    // lookahead could not be served.
    if (lookahead > 1)
        zp::raise(PyExc_ValueError, "Features based on lookahead greater than one is not supported for one step ahead models.");
    zp::f64_array x = zp::f64_2d(X);
    const py::ssize_t n = x.shape(0), m = x.shape(1);
    // Rows per segment: the lookback, the current row and the lookahead. A lookback of 10 with a
    // lookahead of 1 gives 12.
    const py::ssize_t maxwin = L + 1 + lookahead;
    // This is the case when the lookback is negative, caught before the size is used for an
    // allocation.
    if (maxwin < 1 + lookahead) zp::raise(PyExc_ValueError, "lookback_window must not be negative.");
    // One segment of raw rows per table row, so the memory grows with rows times segment length
    // times columns.
    zp::f64_array seg(std::vector<py::ssize_t>{n, maxwin, m});
    sd::fill_segments(x.data(), n, m, maxwin, lookahead, seg.mutable_data());
    const std::size_t ne = r.exogenous_indices.size();
    // The last segment looks one row beyond the table when there is a lookahead. That row takes
    // the first future exogenous values; the earlier segments find theirs inside the table.
    if (ne > 0 && lookahead > 0 && n > 0 && h > 0) {
        // Start of the last row of the last segment. With 3 segments of 4 rows and 2 columns this
        // is (2 * 4 + 3) * 2 = 22, the last two of 24 values.
        double *last = seg.mutable_data() + ((n - 1) * maxwin + (maxwin - 1)) * m;
        const double *fut0 = zp::f64_array(future).data();
        for (std::size_t e = 0; e < ne; ++e) last[r.exogenous_indices[e]] = fut0[e];
    }
    // Position of the row being predicted from, inside a segment. For 12 rows with a lookahead of
    // 1 it is 10, which leaves row 11 for the lookahead.
    const py::ssize_t current = maxwin - 1 - lookahead;
    // the window rows of every segment, built with the pipeline's own transforms
    auto make_Xt_from_Xseg = [&]() {
        // The transforms run once per segment and again for each step, so the cost grows with rows
        // times horizon.
        for (py::ssize_t j = 0; j < n; ++j) {
            // Indexing the array gives a view of segment j, so the values written by the last move
            // are seen here without a copy.
            py::object tmp = p.window.attr("transform")(seg[py::int_(j)]);
            tmp = p.imputer.attr("transform")(tmp);
            if (scaled) tmp = p.scaler.attr("transform")(tmp);
            // The transformers return a row for every row of the segment, but just the current one
            // has its full history and is needed.
            Xt.attr("__setitem__")(j, tmp[py::int_(current)]);
        }
    };
    make_Xt_from_Xseg();
    py::list steps;
    for (std::int64_t k = 0; k < h; ++k) {
        zp::f64_array yt = predict_2d(p.estimator, Xt);
        if (debug) {
            py::print("Xt:", Xt.attr("shape"));
            py::print("Xt:", Xt);
            py::print("yt", yt.attr("shape"));
            py::print("yt:", yt);
        }
        steps.append(yt);
        if (k == h - 1) break;
        check_prediction_width(yt, r.target_indices.size(), n);
        // With a lookahead of 1 future row 0 is already in place, so step k brings in row k + 1.
        // The largest k that gets here is h - 2, which keeps the read inside the h rows.
        const double *fut = ne > 0 ? zp::f64_array(future).data() + (k + lookahead) * ne : nullptr;
        // The segments are changed in place, so the window rows have to be rebuilt before the next
        // prediction.
        sd::move_segments(seg.mutable_data(), n, maxwin, m, lookahead, yt.data(), yt.shape(1), r.target_indices,
                          r.exogenous_indices, fut);
        make_Xt_from_Xseg();
    }
    return join_steps(steps);
}

const zp::Method kPredictRolling{"_predict_rolling", "(self, X, supporting_features=None)", predict_rolling,
                                 "Predictions of every horizon step for every window row, step-major: the window "
                                 "rows are rolled by one time-step block per step (predicted targets, next "
                                 "exogenous values)."};
const zp::Method kPredictRollingExog{"_predict_rolling_exog", "(self, X, supporting_features=None)",
                                     predict_rolling_exog,
                                     "Predictions of every horizon step for every table row, step-major: raw "
                                     "segments of the table are moved by one row per step and windowed again "
                                     "with the pipeline's window transformer, imputer and scaler."};

// Works on lag blocks in the units of the data. The statistics of a row change as predictions
// enter it, so every step standardises anew, predicts, and restores the result before feeding it
// back.
py::object predict_rolling_recursive(py::object self, py::object X, py::object model,
                                     std::int64_t remaining_prediction_horizon) {
    const auto L = zp::read_param<std::int64_t>(self, "lookback_window");
    py::object random_state = py::none();
    if (auto rs = zp::try_getattr(self, "random_state")) random_state = *rs;
    py::object centre_class = G("StandardRowMeanCenterMTS");
    zp::f64_array window = zp::as_f64(X);
    if (window.ndim() != 2) zp::raise(PyExc_ValueError, "The window matrix must be two-dimensional.");
    py::list steps;
    // The loop has no condition of its own and tests at its end, so a count of 0 or 1 gives one
    // step and a count of 3 gives three.
    for (std::int64_t remaining = remaining_prediction_horizon;; --remaining) {
        // A new object for every step with the same seed, so the noise that replaces flat rows
        // does not depend on how many steps ran before.
        py::object centre = centre_class(py::arg("lookback_window") = L, py::arg("random_state") = random_state);
        // Element 0 is the standardised matrix; element 1 would be the target, which is absent
        // here.
        py::object standardised = py::tuple(centre.attr("fit_transform")(py::arg("X") = window))[0];
        py::array pred = zp::np().attr("asarray")(model.attr("predict")(standardised));
        if (pred.ndim() == 1) pred = pred.attr("reshape")(-1, 1);
        // The same object must be used, since it holds the row statistics of exactly this window
        // matrix.
        zp::f64_array P = zp::f64_2d(centre.attr("inverse_transform")(pred));
        steps.append(P);
        if (remaining <= 1) break;
        const py::ssize_t rows = window.shape(0), width = window.shape(1), mcols = P.shape(1);
        // Column j of the predictions goes to lag block j, so the matrix must hold at least one
        // block of L columns per prediction column. The kernel works on raw pointers with these
        // sizes.
        if (L <= 0 || mcols * L > width || mcols < 1 || P.shape(0) != rows)
            zp::raise(PyExc_ValueError, "The step predictions need one column per lag block of the window matrix.");
        zp::f64_array next = zp::f64_matrix(rows, width);
        // Each block loses its oldest value and gains the prediction: with L = 3 the block 1, 2, 3
        // and the prediction 4 become 2, 3, 4.
        sd::advance_lag_blocks(window.mutable_data(), rows, width, L, P.data(), mcols, next.mutable_data());
        window = next;
    }
    return join_steps(steps);
}
const zp::Method kPredictRecursive{"_predict_rolling_recursive",
                                   "(self, X, model=None, remaining_prediction_horizon=0)", predict_rolling_recursive,
                                   "Row-mean continuation: standardise the window matrix block by block, predict, "
                                   "restore, advance every lag block by the prediction of its series, repeat; the "
                                   "steps side by side (at least one)."};

// Chooses the road for the prediction. X is the full table, because the feature selection is
// applied here; a table that was already selected would be cut a second time.
py::object predict_rowwise_2d(py::object self, py::object X, py::object supporting_features) {
    bool has_future = false;
    // A block of the wrong shape leaves the flag false, and the exogenous road then runs on filled
    // values.
    if (!supporting_features.is_none()) has_future = kCheckFuture(self, supporting_features);
    X = kInput(self, X);
    if (zp::read_param<zp::Truth>(self, "row_mean_center")) {
        py::list steps = py::list(zp::fitted_attr(self, "regressor_").attr("steps"));
        if (steps.size() != 1) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0013E", py::tuple());
        // Fit has checked this too, but the column lists are plain attributes that can be changed
        // between fit and predict.
        require_aligned_columns(self);
        py::object lag = G("WindowTransformerMTS")(py::arg("lookback_window") = self.attr("lookback_window"));
        // Without a target no row is dropped, so the result has one window per row of X, with
        // early gaps filled by column means.
        py::object window = py::tuple(lag.attr("fit_transform")(X))[0];
        py::object model = py::tuple(steps[steps.size() - 1])[1];
        // The raw windows are handed over unscaled, since the recursion standardises them itself
        // at every step.
        return kPredictRecursive(self, window, model, zp::read_param<std::int64_t>(self, "prediction_horizon"));
    }
    // The flag was set at construction from the two column lists and decides between the segment
    // road and the plain one.
    if (truthy_attr(self, "is_exogenous_pipeline_"))
        return kPredictRollingExog(self, X, has_future ? supporting_features : py::none());
    return kPredictRolling(self, X, py::none());
}
const zp::Method kPredictRowwise2d{"predict_rowwise_2d", "(self, X, supporting_features=None)", predict_rowwise_2d,
                                   "Predictions of every horizon step for every window of X (all columns of the "
                                   "series table), step-major, by the row-mean, exogenous or plain road."};

// ------------------------------------------------------------------ entry points

py::object target_function(py::object self, py::object y) {
    // With row centring fit has already paired the windows with the next values, and a second
    // shift would move the target one step too far.
    if (zp::read_param<zp::Truth>(self, "row_mean_center")) return y;
    py::object ahead = zp::import_attr("zentra_ts_libs.sklearn.compact_window_transformers",
                                       "SmallDataWindowTargetTransformer")(py::arg("prediction_horizon") = 1)
                           .attr("transform")(py::arg("X") = y);
    // The last row has no next value. For y = 1, 2, 3 the shifted column is 2, 3, NaN, and the gap
    // takes the mean 2.5. This keeps the target as long as X.
    return kSimpleImputer()().attr("fit_transform")(ahead);
}

// The shift changes which row a target belongs to and not its scale, so a prediction needs no
// conversion. The two functions are not inverses of each other, which matters when check_inverse
// is turned on.
py::object inverse_function(py::object, py::object y) { return y; }

// Refuses combinations of parameters that no prediction road handles. It reads the exogenous flag,
// so the flag must be set beforehand.
void check_args(py::object self) {
    if (zp::read_param<std::int64_t>(self, "time_column") != -1)
        zp::raise_catalogue_of(PyExc_Exception, "VERERIVEZIRU0058E", py::tuple());
    if (zp::read_param<zp::Truth>(self, "row_mean_center") && truthy_attr(self, "is_exogenous_pipeline_"))
        zp::raise(PyExc_RuntimeError, "Row mean center is not supported for exogenous use cases.");
}
const zp::Method kCheckArgs{"_check_args", "(self)", check_args,
                            "A time column other than -1 is refused (VERERIVEZIRU0058E), and so is row-mean "
                            "centring of an exogenous model (RuntimeError)."};

// Sets the state that prediction and fit expect to find, then initialises the base class with this
// object's own target functions.
void init_regressor(zp::Args &a) {
    py::object self = a.self();
    self.attr("cached_last_window_train_set_") = py::none();
    self.attr("forecasts_") = py::none();
    bool exogenous = false;
    if (!empty_list(a["feature_columns"]) && !empty_list(a["target_columns"])) {
        const auto f = positions(a["feature_columns"]), t = positions(a["target_columns"]);
        // Compared as sets, so the same columns in another order do not make the model exogenous.
        // Features 0, 1, 2 with target 0 do.
        exogenous = std::set<std::int64_t>(f.begin(), f.end()) != std::set<std::int64_t>(t.begin(), t.end());
    }
    self.attr("is_exogenous_pipeline_") = exogenous;
    self.attr("debug") = false;
    self.attr("exogenous_imputer") = py::none();
    self.attr("use_target_columns_") = true;
    // The base receives the bound methods of this object, so its fit calls back into the target
    // function defined here.
    kBase.obj().attr("__init__")(self, py::arg("regressor") = a["regressor"], py::arg("transformer") = py::none(),
                                 py::arg("func") = self.attr("function"),
                                 py::arg("inverse_func") = self.attr("inverse_function"),
                                 py::arg("check_inverse") = a["check_inverse"]);
    // Comes last because the check reads the exogenous flag set above.
    kCheckArgs(self);
}

py::object native_order(py::object a) {
    if (a.is_none() || !py::isinstance<py::array>(a)) return a;
    py::dtype dt = py::reinterpret_borrow<py::array>(a).dtype();
    // An array already in the machine's byte order is returned itself; the conversion below makes
    // a copy.
    if (dt.attr("isnative").cast<bool>()) return a;
    return a.attr("astype")(dt.attr("newbyteorder")("="));
}

// The steps of the last prediction row, one row per step (no rows for a horizon of 0).
py::object last_row_steps(py::object pred, py::ssize_t num_ts) {
    // None stands for a horizon without steps; the empty table still has one column per target.
    if (pred.is_none()) return zp::np().attr("empty")(py::make_tuple(0, num_ts));
    // Takes the last row as a one-row table and folds it by target. Six values for 2 targets
    // become 3 steps of 2 values.
    return pred[py::slice(py::int_(-1), py::none(), py::none())].attr("reshape")(-1, num_ts);
}

// Whether y holds the values of the target columns (in any shape of the same size).
bool same_values(py::handle y, py::handle table) {
    try {
        // Both sides are flattened, so a vector and a one-column table compare equal, and NaN
        // matches NaN at the same place.
        return zp::np().attr("array_equal")(zp::np().attr("ravel")(y), zp::np().attr("ravel")(table), py::arg("equal_nan") = true)
            .cast<bool>();
    } catch (py::error_already_set &e) {
        // Ordinary errors, such as values that cannot be compared, count as different. Others,
        // such as an interrupt, are passed on.
        if (!zp::is_exception(e)) throw;
        return false;
    }
}

py::object fit(py::object self, py::object X, py::object y) {
    // Names the attributes that this function or the base's fit may write. A new attribute
    // assigned during fit has to be added here, or a failed fit would leave it changed.
    zp::AttrSnapshot undo(self, {"feature_columns", "target_columns", "cached_last_window_train_set_", "forecasts_",
                                 "exogenous_imputer", "regressor_", "transformer_", "_training_dim"});
    try {
        // Runs first because the target count and the column selections below need both lists
        // filled in.
        kCheckFeaturesTargets(self, X);
        require_pipeline_regressor(zp::read<RegressorParams>(self));
        py::object random_state = py::none();
        if (auto rs = zp::try_getattr(self, "random_state")) random_state = *rs;
        // Read after the column check, so that the defaults it stored are seen here.
        const auto p = zp::read<RegressorParams>(self);
        const py::ssize_t num_ts = zp::length(p.target_columns);
        const py::ssize_t n = zp::length(X);
        // The full-width rows are kept, before any column selection, because prediction selects
        // the columns itself. With 100 rows and a window of 10 these are rows 90 to 99; a table of
        // 10 rows or fewer is kept whole.
        self.attr("cached_last_window_train_set_") =
            n > p.lookback_window ? py::object(X[py::slice(n - p.lookback_window, n, 1)]) : X;
        auto use_targets = zp::try_getattr(self, "use_target_columns_");
        if (!use_targets || zp::py_truth(*use_targets)) {
            // Must come before X is cut down to its features, as the target positions refer to the
            // full table.
            py::object from_table = kOutput(self, X);
            if (!y.is_none() && !same_values(y, from_table))
                zentra::py::import_module("warnings")
                    .attr("warn")("fit takes the target from the target columns of X; the given y is not used.");
            y = from_table;
        }
        // From here on X has the feature columns, and the indices from roles_of apply to it.
        X = kInput(self, X);
        if (p.row_mean_center) {
            require_aligned_columns(self);
            // The windows are built here and not in the inner pipeline, which consists of the
            // estimator alone in this mode.
            py::object lag = G("WindowTransformerMTS")(py::arg("lookback_window") = p.lookback_window);
            py::object centre = G("StandardRowMeanCenterMTS")(py::arg("lookback_window") = p.lookback_window,
                                                              py::arg("random_state") = random_state);
            if (py::isinstance<py::array>(X) && !py::reinterpret_borrow<py::array>(X).dtype().attr("isnative").cast<bool>()) {
                X = native_order(X);
                y = native_order(y);
            }
            // Pairs each window with its next value and drops the incomplete pairs, so X and y
            // become shorter together.
            py::tuple windows = lag.attr("fit_transform")(X, y);
            // The target is put into the units of its window row, which is what the estimator
            // learns and what the recursion later restores.
            py::tuple centred = centre.attr("fit_transform")(windows[0], windows[1]);
            X = centred[0];
            y = centred[1];
        }
        // The base trains a clone of the regressor on the transformed target and stores it as
        // regressor_; the prediction below needs it.
        kBase.obj().attr("fit")(self, X, y);
        py::object future = py::none();
        if (truthy_attr(self, "is_exogenous_pipeline_")) {
            py::object imputer = kSimpleImputer()();
            py::list idx = zp::int_list(roles_of(self).exogenous_indices);
            py::object table = zp::np().attr("asarray")(X);
            // Fitted on the exogenous columns of the training table, so later gaps are filled with
            // the training means.
            imputer.attr("fit")(table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)]);
            self.attr("exogenous_imputer") = imputer;
            // No future values are known at fit, so the whole block is filled by the imputer: a
            // training mean of 4 gives 4 at every step.
            future = G("get_future_exogenous_input")(imputer, py::none(), X, idx, p.prediction_horizon);
        }
        // Forecasts from the kept rows at once, so that a later call without new rows can answer
        // from the stored result.
        py::object pred = kPredictRowwise2d(self, self.attr("cached_last_window_train_set_"), future);
        self.attr("forecasts_") = last_row_steps(pred, num_ts);
    } catch (...) {
        undo.restore();  // a failed fit leaves the earlier fitted state as it was
        throw;
    }
    return self;
}

// None is answered with false before the shape check, so no warning is logged when the caller
// passed nothing.
bool future_usable(py::handle self, py::object supporting_features) {
    return !supporting_features.is_none() && kCheckFuture(self, supporting_features);
}

py::object copy_or_none(py::handle a) {
    return a.is_none() ? py::none() : zp::np().attr("array")(a);
}

// The callers make sure that the object is fitted first, since the target list may still be None
// before that.
py::ssize_t series_count(py::handle self, py::handle X) {
    if (auto t = zp::try_getattr(self, "target_columns")) return zp::length(*t);
    return py::tuple(X.attr("shape"))[1].cast<py::ssize_t>();
}

py::object call_2d(py::handle self, py::object X, bool has_future, py::object supporting_features) {
    return kPredictRowwise2d(self, X, has_future ? supporting_features : py::none());
}

// Returns the steps after the last known row. It uses the stored forecast when nothing new is
// given and runs the prediction again for new rows or, in an exogenous model, for supporting
// features.
py::object predict_forecast(py::object self, py::object X, py::object supporting_features) {
    const bool has_future = future_usable(self, supporting_features);
    if (X.is_none() && (supporting_features.is_none() || !truthy_attr(self, "is_exogenous_pipeline_")))
        return copy_or_none(self.attr("forecasts_"));  // a copy: the caller may change it
    py::ssize_t num_ts = 0;
    py::object joined;
    try {
        zp::require_fitted(self, "cached_last_window_train_set_");  // no window to join before fit
        num_ts = series_count(self, X);
        py::object cached = self.attr("cached_last_window_train_set_");
        // The kept rows go above the new ones, so the newest window has its history even when few
        // new rows are given.
        joined = X.is_none() ? cached : zp::np().attr("concatenate")(py::make_tuple(cached, X), py::arg("axis") = 0);
    } catch (py::error_already_set &e) {
        // Ordinary Python errors are reported under one catalogue code with their text included;
        // others, such as an interrupt, pass through unchanged.
        if (!zp::is_exception(e)) throw;
        zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0055E", py::make_tuple(py::str(e.value())));
    }
    const auto L = zp::read_param<std::int64_t>(self, "lookback_window");
    const py::ssize_t n = zp::length(joined);
    // One window is enough because only the last row is used: 10 kept rows and 3 new ones make 13,
    // of which rows 3 to 12 stay.
    if (n > L) joined = joined[py::slice(n - L, n, 1)];
    py::object pred = call_2d(self, joined, has_future, supporting_features);
    return last_row_steps(pred, num_ts);
}

// Gives a forecast for every row of X, whereas predict_forecast keeps the last one.
py::object predict_rowwise(py::object self, py::object X, py::object supporting_features) {
    const bool has_future = future_usable(self, supporting_features);
    if (X.is_none()) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0012E", py::tuple());
    zp::require_fitted(self, "cached_last_window_train_set_");
    const py::ssize_t num_ts = series_count(self, X);
    py::object cached = self.attr("cached_last_window_train_set_");
    // Without the kept rows the first new rows would have no earlier values in their windows.
    py::object joined = zp::np().attr("concatenate")(py::make_tuple(cached, X), py::arg("axis") = 0);
    py::object pred = call_2d(self, joined, has_future, supporting_features);
    // The rows in front are history, and their predictions are cut off again: with 10 kept and 4
    // new rows, the last 4 of 14 predictions remain.
    const py::ssize_t k = zp::length(cached);
    if (pred.is_none())  // no horizon step
        return zp::np().attr("empty")(py::make_tuple(zp::length(joined) - k, 0, num_ts));
    pred = pred[py::slice(py::int_(k), py::none(), py::none())];
    // Splits the columns into steps and targets. Four rows of 6 values with 2 targets become 4 by
    // 3 by 2.
    return pred.attr("reshape")(zp::length(pred), -1, num_ts);
}

// Checks the input and passes it to the method named by the prediction type; the forecasting
// itself is done there.
py::object predict(py::object self, py::object X, py::object prediction_type, py::object supporting_features) {
    if (!zp::has_attr(self, "debug")) self.attr("debug") = false;
    const bool has_future = future_usable(self, supporting_features);
    if (!X.is_none()) {
        // The finite check is switched off so that NaN reaches the test below, which has its own
        // error. Vectors and empty tables pass as well.
        X = kCheckArray()(X, py::arg("dtype") = zp::np().attr("float64"), py::arg("force_all_finite") = false,
                          py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
        if (zp::np().attr("count_nonzero")(zp::np().attr("isnan")(X)).cast<py::ssize_t>() > 0)
            zp::raise_catalogue_of(PyExc_Exception, "VERERIVEZIRU0067E", py::tuple());
    }
    if (prediction_type.is_none()) prediction_type = zp::read<RegressorParams>(self).estimator_prediction_type;
    // The type is the tail of a method name, so "rowwise" calls predict_rowwise. A further type
    // needs just a method with this prefix.
    const std::string name = "predict_" + py::str(prediction_type).cast<std::string>();
    py::object method = zp::callable_attr_or_null(self, name.c_str());
    // Covers a name that does not exist and an attribute that is there but cannot be called.
    if (!method || !zp::py_truth(method)) {
        py::set types;  // an unhashable type raises the TypeError of the set
        zp::set_add(types, prediction_type);
        zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0011E", py::make_tuple(types));
    }
    // The block is passed on when its shape fits. Otherwise the argument is left out and the
    // method uses its default of None.
    if (has_future) return method(py::arg("X") = X, py::arg("supporting_features") = supporting_features);
    return method(py::arg("X") = X);
}

py::object repr(py::object self) { return py::repr(zp::read<RegressorParams>(self).regressor); }

py::list get_estimators(py::object self) {
    py::list one;
    auto r = zp::try_getattr(self, "regressor");
    // The list always has one entry, which is None when the parameter is missing.
    one.append(r ? *r : py::none());
    return one;
}

// Replaces the two lists and nothing more; the exogenous flag keeps the value it was given at
// construction.
void adjust_indices(py::object self, py::object target_columns, py::object feature_columns) {
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed target regressor for short series.";
    // Lookups through G go by name in this module, so the names that fit and the prediction roads
    // ask for are registered below.
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // These two classes are fetched by name in fit and in the row-centred prediction.
    zp::import_names(m, "zentra_ts_libs.sklearn.row_centering_transformers",
                     {"WindowTransformerMTS", "StandardRowMeanCenterMTS"});
    zp::import_names(m, "zentra_ts_libs.sklearn.compact_window_transformers", {"SmallDataWindowTargetTransformer"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    // Registered on the module because fit and future_rows call it by its Python name.
    zp::def(m, "get_future_exogenous_input",
            "(imputer, supporting_features, X, exogenous_indices, prediction_horizon)", future_exogenous_input,
            "Exactly prediction_horizon rows of future exogenous values: the given rows (missing rows added as "
            "NaN, surplus rows dropped) filled by `imputer` with the past exogenous columns of X stacked above "
            "them. A block whose column count is not that of exogenous_indices raises AssertionError.");

    // Has to be imported before the class is built, since it is the parent class.
    kBase = zp::import_attr("sklearn.compose", "TransformedTargetRegressor");
    zp::ClassBuilder c(m, "ZentraWindowTransformedTargetRegressor", {kBase.obj()},
                       "A forecaster for short series: its inner pipeline learns the next value of the target "
                       "columns from the feature columns (the target function shifts the targets up by one "
                       "row), and the one-step model is rolled over `prediction_horizon` steps past the data. "
                       "`fit` keeps the last `lookback_window` rows and computes the forecast once; `predict()` "
                       "returns it. The inner pipeline is the `regressor` parameter, which the caller builds: "
                       "a window transformer, an imputer, a scaler for an \"SVR\" short_name, and the "
                       "estimator last (with row_mean_center, the estimator alone). The default None does not "
                       "fit: fit refuses it, and a bare estimator, with a ValueError that says so.");
    c.init<RegressorParams>(init_regressor);
    c.def(kCheckArgs);
    c.def("__repr__", "(self)", repr, "The repr of `regressor`.");
    // The constructor reads this method and the inverse as attributes of the object and passes
    // them to the base, so both must be registered under these names.
    c.def("function", "(self, y)", target_function,
          "The target function: y moved up by one row, the last row filled with the column means (y itself "
          "with row-mean centring).");
    c.def("inverse_function", "(self, y)", inverse_function, "y itself.");
    c.def(kInput);
    c.def(kOutput);
    c.def("_adjust_indices", "(self, target_columns=[], feature_columns=[])", adjust_indices,
          "Stores both column lists (an omitted one as an empty list).");
    c.def(kCheckFeaturesTargets);
    c.def(kCheckFuture);
    c.def("fit", "(self, X, y)", fit,
          "Trains on the table X (the target columns of X are the target), keeps its last `lookback_window` rows "
          "and stores the forecast in `forecasts_`. A failed fit leaves the earlier state.");
    c.def("predict", "(self, X=None, prediction_type=None, supporting_features=None)", predict,
          "Checks X (NaN raises VERERIVEZIRU0067E) and runs predict_<prediction_type>.");
    c.def("predict_forecast", "(self, X=None, supporting_features=None)", predict_forecast,
          "The horizon x targets forecast after the known data (a copy of the stored one without new rows).");
    c.def("predict_rowwise", "(self, X, supporting_features=None)", predict_rowwise,
          "rows x steps x targets predictions, one horizon per row of X.");
    c.def(kPredictRowwise2d);
    c.def(kPredictRecursive);
    c.def(kPredictRolling);
    c.def(kPredictRollingExog);
    c.property("get_estimators", get_estimators, "A list holding the `regressor` parameter.");
    c.finish();
}
