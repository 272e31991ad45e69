// Utilities of the engine forecaster: series train/test splits, forecast error metrics,
// and the initial training sizes and season lengths of engine models.  The engine client
// is imported only when a season search needs it, so that the class loads without
// starting the engine.
#include <string>

#include "zentra/py/builder.hpp"
#include "zentra/domain/forecast_metrics.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/morva/engine_utils.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// The helpers below look up np, logger and the scikit-learn names here when they run, so
// define_forecast_tools must bind it to the module before one of them is called.
zp::Globals G;

// Uses Python equality, so -1 and -1.0 both match while a list such as [0] does not. A comparison
// that raises is passed on instead of being read as "not equal".
bool is_minus_one(py::handle v) {
    const int r = PyObject_RichCompareBool(v.ptr(), py::int_(-1).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// [[p] for p in positions]
py::list one_element_rows(py::handle values) {
    py::list out;
    for (py::handle v : values) {
        py::list row;
        row.append(v);
        out.append(row);
    }
    return out;
}

// Both ends are inclusive, hence b + 1: first 3 and last 5 slice [3:6]. One slice can stand for a
// whole fold because TimeSeriesSplit yields unbroken runs of row positions.
py::object rows(py::handle table, py::handle first, py::handle last) {
    const auto a = py::reinterpret_borrow<py::object>(first).cast<py::ssize_t>();
    const auto b = py::reinterpret_borrow<py::object>(last).cast<py::ssize_t>();
    return py::reinterpret_borrow<py::object>(table)[py::slice(a, b + 1, 1)];
}

// Going through a NumPy array lets a list of rows and a data frame be indexed alike as [:,
// ts_loc]; tolist then gives plain Python values.
py::object time_column(py::handle block, py::handle ts_loc) {
    py::object np = G("np");
    py::object arr = np.attr("array")(block);
    return arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ts_loc)].attr("tolist")();
}

// The unnamed third parameter is the caller's y. X takes its place in the split, so y_test still
// holds the full test rows when X_test is replaced by positions or time stamps.
py::object split(py::object cls, py::object X, py::object, py::object ts_icol_loc, py::object test_size,
                 py::object random_state) {
    py::object np = G("np");
    // Without shuffling the test part is the tail of the series, which the position count below
    // relies on: 10 rows at test_size 0.2 give rows 0 to 7 and rows 8 to 9.
    py::tuple parts = G("train_test_split")(X, X, py::arg("test_size") = test_size, py::arg("shuffle") = false,
                                            py::arg("random_state") = random_state);
    py::object X_train = parts[0], X_test = parts[1], y_train = parts[2], y_test = parts[3];
    if (is_minus_one(ts_icol_loc)) {
        // Positions go on from the training rows: 8 training rows and 2 test rows give [[8], [9]].
        const py::ssize_t n_train = zp::length(X_train), n_test = zp::length(X_test);
        py::list positions;
        for (py::ssize_t i = n_train; i < n_train + n_test; ++i) positions.append(i);
        X_test = one_element_rows(positions);
    } else {
        // ts_icol_loc is a sequence here and its first entry alone is used.
        py::object ts_loc = ts_icol_loc[py::int_(0)];
        X_test = one_element_rows(time_column(X_test, ts_loc));
        // The stamps have been read from X_test by now; the column is cut from y_test only, so
        // X_train and y_train still contain it.
        y_test = np.attr("delete")(np.attr("array")(y_test), ts_loc, py::arg("axis") = 1);
    }
    return py::make_tuple(X_train, X_test, y_train, y_test);
}

// Entry k of each of the four lists belongs to fold k. With 6 rows and n_splits 2 the folds are
// train 0 to 1 with test 2 to 3, then train 0 to 3 with test 4 to 5.
py::object splits(py::object cls, py::object X, py::object y, py::object ts_icol_loc, py::object n_splits) {
    py::object np = G("np");
    if (y.is_none()) y = X;
    py::list X_train_ary, y_train_ary, X_test_ary, y_test_ary;
    py::object splitter = G("TimeSeriesSplit")(py::arg("n_splits") = n_splits);
    // Decided once before the loop, since the choice between positions and time stamps holds for
    // all folds.
    const bool no_time = is_minus_one(ts_icol_loc);
    for (py::handle fold : splitter.attr("split")(X)) {
        py::object train = fold[py::int_(0)], test = fold[py::int_(1)];
        if (zp::py_truth(cls.attr("debug"))) {
            py::print("TRAIN:", train, "TEST:", test);
            std::string text = "TRAIN: " + py::str(train).cast<std::string>() + " TEST: " + py::str(test).cast<std::string>();
            G("logger").attr("debug")(text);
        }
        // The first and last index describe the whole fold, because its indices are consecutive
        // and ascending.
        py::object first_train = train[py::int_(0)], last_train = train[py::int_(-1)];
        py::object first_test = test[py::int_(0)], last_test = test[py::int_(-1)];
        py::object X_train = rows(X, first_train, last_train), X_test = rows(X, first_test, last_test);
        py::object y_train = rows(y, first_train, last_train), y_test = rows(y, first_test, last_test);
        if (no_time) {
            // The fold's indices already count from the start of the series, so no offset is added
            // as in the single split.
            X_test = one_element_rows(test);
            y_test_ary.append(y_test);
        } else {
            py::object ts_loc = ts_icol_loc[py::int_(0)];
            X_test = one_element_rows(time_column(X_test, ts_loc));
            // ts_loc is applied to y as well, so a y passed separately needs the time column at
            // the same index as X. This branch stores nested lists, while the branch without a
            // time column keeps the type that slicing y gives.
            y_test_ary.append(np.attr("delete")(np.attr("array")(y_test), ts_loc, py::arg("axis") = 1).attr("tolist")());
        }
        X_train_ary.append(X_train);
        y_train_ary.append(y_train);
        X_test_ary.append(X_test);
    }
    return py::make_tuple(X_train_ary, X_test_ary, y_train_ary, y_test_ary);
}

// Runs a metric and turns a Python Exception into None with a debug message. KeyboardInterrupt and
// SystemExit do not derive from Exception and still reach the caller.
template <class F>
py::object or_none(const char *message, F &&f) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        G("logger").attr("debug")(message);
        return py::none();
    }
}

// For t = [100, 200] and p = [110, 180] the ratios are 0.1 and 0.1, so the result is 10. A zero in
// y_true gives inf or NaN, which carries into the mean; that is a numeric result, not the None of
// a failed computation.
py::object mape(py::object, py::object y_true, py::object y_pred) {
    return or_none("== Error in computing mean_absolute_percentage_error", [&]() -> py::object {
        py::object np = G("np");
        py::object t = np.attr("array")(y_true), p = np.attr("array")(y_pred);
        // Division by zero is an expected input here, so NumPy's warnings are silenced for this
        // computation only.
        py::object guard = np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
        guard.attr("__enter__")();
        py::object r;
        try {
            py::object ratio = (t - p).attr("__truediv__")(t);
            r = np.attr("mean")(np.attr("abs")(ratio)) * py::int_(100);
        } catch (...) {
            // The previous NumPy error state has to come back on failure too; the exception then
            // travels on to or_none.
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return r;
    });
}

// Flattening first keeps a (3, 1) column and a (3,) vector from broadcasting into a 3 by 3
// difference. For t = [100] and p = [50] the term is 50 / 150, so the result is about 66.7. A
// position where both values are 0 yields NaN and makes the whole mean NaN.
py::object plain_smape(py::object, py::object y_true, py::object y_pred) {
    return or_none("== Error in computing smape", [&]() -> py::object {
        py::object np = G("np");
        py::object t = np.attr("array")(y_true).attr("flatten")(), p = np.attr("array")(y_pred).attr("flatten")();
        py::object guard = np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
        guard.attr("__enter__")();
        py::object r;
        try {
            py::object terms = np.attr("abs")(t - p).attr("__truediv__")(np.attr("abs")(t) + np.attr("abs")(p));
            r = (np.attr("mean")(terms) * py::int_(2)) * py::int_(100);
        } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return r;
    });
}

// Failures end in a warning and an ordinary return, so callers must test for the season -1. The
// second item is None when the search itself failed, but an empty list when the search returned
// one: reading its last entry raises after seasons was assigned.
py::object season_periodicity(py::object, py::object X, py::object kx_context, py::object delta, py::object max_num) {
    py::object season = py::int_(-1), seasons = py::none();
    try {
        if (kx_context.equal(py::none())) {
            const char *path = "zentra_ts_libs.deps.morva";
            auto attempt = [&]() {
                // Set before the import, so that the package can see the variable while it loads.
                zentra::py::import_module("os").attr("environ")["MORVA_LAZY_JVM"] = "true";
                return py::object(zentra::py::import_module(path));
            };
            try {
                kx_context = attempt();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::print("Exception importing zentra_ts_libs.deps.morva");
                // One more attempt follows a failed import. After a second failure the context is
                // None, the attribute read on it below raises, and the outer handler turns that
                // into the warning and (-1, None).
                try {
                    kx_context = attempt();
                } catch (py::error_already_set &e2) {
                    if (!e2.matches(PyExc_Exception)) throw;
                    py::print("Exception importing zentra_ts_libs.deps.morva twice");
                    kx_context = py::none();
                }
            }
        }
        py::object sel = kx_context.attr("forecasters").attr("season_selector")(delta);
        seasons = sel.attr("get_multi_season_length")(max_num, X);
        // Ascending order puts the longest season last: [24, 7] becomes [7, 24] and season is 24.
        // The sort works in place on the list that is returned.
        seasons.attr("sort")();
        season = seasons[py::int_(-1)];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        G("logger").attr("warning")("Cannot find seasons");
    }
    return py::make_tuple(season, seasons);
}

}  // namespace

namespace zentra::py::morva {

void define_forecast_tools(py::module_ &m) {
    // Comes first because the methods registered below resolve their names through G.
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"TimeSeriesSplit", "sklearn.model_selection", "TimeSeriesSplit"},
                         {"train_test_split", "sklearn.model_selection", "train_test_split"},
                         {"mean_squared_error", "sklearn.metrics", "mean_squared_error"},
                         {"mean_absolute_error", "sklearn.metrics", "mean_absolute_error"},
                         {"r2_score", "sklearn.metrics", "r2_score"}});
    for (const char *name : {"logging", "math", "os"}) m.attr(name) = zentra::py::import_module(name);
    // The logger name is a fixed text, not the module's own name, so messages appear under it
    // whatever module the class is defined on.
    py::object logger =
        m.attr("logging").attr("getLogger")("zentra_ts_libs.deps.morva.sklearn_wrappers.utils.engine_forecast_tools");
    // At this level the debug messages of or_none and of the fold report are dropped unless
    // someone lowers it.
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;

    zp::ClassBuilder c(m, "TarvoUtils", {},
                       "Class-level utilities of the engine forecaster.  Never instantiated; `debug` (a class "
                       "attribute) makes ts_train_test_splits report every fold.");
    c.attr("PREDICT_SLIDING_WINDOW", py::str("sliding_window"));
    c.attr("PREDICT_FORECAST", py::str("forecast"));
    // ts_train_test_splits reads this from the class it is called on, once per fold, so a subclass
    // can switch the report on for itself.
    c.attr("debug", py::bool_(false));
    c.def_classmethod("ts_train_test_split", "(cls, X, y, ts_icol_loc=-1, test_size=0.2, random_state=None)", split,
                      "(X_train, X_test, y_train, y_test) of one split of X against itself (y is not used): the "
                      "last rows by test_size are the test part; X_test holds the test rows' positions, or their "
                      "time stamps when ts_icol_loc names the time column (which y_test then lacks).");
    c.def_classmethod("ts_train_test_splits", "(cls, X, y=None, ts_icol_loc=-1, n_splits=2)", splits,
                      "Forward-chaining folds of X and y (X when y is None): four lists with one entry per fold.");
    c.def_classmethod("mean_absolute_percentage_error", "(cls, y_true, y_pred)", mape,
                      "mean(|(t - p) / t|) * 100 with array broadcasting; None when the inputs do not combine.");
    // Differs from smape below in its treatment of zeros: a position where both values are 0
    // counts as 0 here, while there it turns the result into NaN.
    c.def_classmethod(
        "adjusted_smape", "(cls, y_true, y_pred)",
        [](py::object, py::object t, py::object p) { return zp::adjusted_smape(t, p, G("logger")); },
        "The SMAPE of both inputs flattened, in percent: 2|t - p| / (|t| + |p|) with denominators below 1e-12 "
        "counted as 1, NaN terms skipped; None when the element counts differ.");
    c.def_classmethod("smape", "(cls, y_true, y_pred)", plain_smape,
                      "mean(|t - p| / (|t| + |p|)) * 200 of both inputs flattened; None when they do not combine.");
    c.def_classmethod(
        "compute_metrics", "(cls, y_true, y_pred, verbose=False)",
        [](py::object, py::object y_true, py::object y_pred, bool verbose) {
            return zp::compute_forecast_metrics(y_true, y_pred, verbose, G("logger"));
        },
        "The tuple (MAE, MSE, R2, SMAPE) of `y_pred` against `y_true`, both flattened. Positions where "
        "either value is NaN are dropped first; R2 is 1.0 when the predictions match to within 1e-12; "
        "SMAPE is adjusted_smape. A None input or inputs of different sizes log a warning and give four None; "
        "a failure of the computation (such as no position left) is printed and gives four None.");
    // The base limit 2200 and the cap 300000 are this class's fixed settings; the calculation is
    // shared with the detector utilities.
    c.def_classmethod(
        "get_bats_init_samples", "(cls, num_data_samples, all_seasson_lens)",
        [](py::object, py::object n, py::object seasons) { return zm::bats_init_samples(n, seasons, 2200, 300000); },
        "The BATS initial-sample count of num_data_samples samples and the season list (sorted in place).");
    // cls is handed on because the season search and the BATS count are taken from it, so a
    // subclass that overrides either one changes this result.
    c.def_classmethod(
        "get_init_samples", "(cls, X, kx_context=None, init_perc=0.25, upper_limit=300, lower_limit=10)",
        [](py::object cls, py::object X, py::object kx, py::object perc, py::object upper, py::object lower) {
            return zm::init_samples(cls, X, kx, perc, upper, lower);
        },
        "(initial samples, half of them, BATS count, season length) of the series X.");
    c.def_classmethod("get_regular_season_periodicity",
                      "(cls, X, kx_context=None, sub_season_percent_delta=0.0, max_num_seasons=2)", season_periodicity,
                      "(longest season length, sorted season list) of the engine's season selector, reached through "
                      "kx_context (the engine client, imported on demand when None); (-1, ...) with a warning when "
                      "none is found.");
    c.def_classmethod(
        "get_arima_init_size", "(cls, trial_ind, data_len)",
        [](py::object, py::object trial, py::object len) { return zm::arima_init_size(trial, len); },
        "The minimum training size of ARIMA attempt trial_ind (0 to 4) on data_len rows.");
    c.finish();
}

}  // namespace zentra::py::morva
