// Shared steps of the forecast-interval anomaly detectors (the windowed residual and the
// pointwise bounded detector): the fitted and input checks, the row time stamps, the
// value columns, one target judged over all rows through the engine's batch paths (or
// point by point through the client when an object offers no batch path), the skip
// lines, the vote and the training feed of a residual detector.
//
// The per-target work reproduces the per-row walk exactly: a cell that does not convert
// to a number, a time stamp that does not convert to an integer, an engine refusal or a
// failing target object skips that target for that row; the skips are printed in row
// order afterwards, two lines each, as the walk prints them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "zentra/py/function.hpp"

namespace zentra::py::morva::intervals {

namespace py = pybind11;

// ---- small Python-semantics helpers ------------------------------------------------

// -1 (and not a list) or an empty sized collection: no time column.
bool no_time_column(py::handle ts_icol_loc);
// The time column of the detector's `ts_icol_loc`: -1 for none, else its first entry.
py::object time_column(py::handle self);
// The text of a caught error (str of the exception value).
py::object error_text(const py::error_already_set &e);
// Logs the two training warnings (all_args, then "Failed to train Model.") and raises a
// general Exception with the caught error's text, chained to it.
[[noreturn]] void training_failed(py::error_already_set &e, py::handle self, py::handle logger);
// `print(*args)` through the interpreter's print (sys.stdout).
void print_line(py::handle a);

py::object add(py::handle a, py::handle b);

// ---- parameters ----------------------------------------------------------------------

// The steps of a construction that the forecast-interval and the windowed residual
// detectors take alike, each run at its place in the constructor (the attributes are set in
// the order listed, as the instance's dict keeps them):
// ts_icol_loc (`time_column`), target_column_indices, feature_column_indices,
// exog_column_indices [] and debug False;
void construct_columns(py::handle self, Args &a, py::handle time_column);
// model_family, the algorithm's names (set_algorithm), algorithm_type, confidence_interval
// and update_with_anomaly;
void construct_model_settings(py::handle self, Args &a, const char *family);
// all_args (a copy of the extra keywords with `algorithm`), _passed_params (the arguments
// named in `passed`, as given) and _extra_params (another copy of the extra keywords).
void construct_records(py::handle self, Args &a, py::handle algorithm, std::initializer_list<const char *> passed);

// model_name (model_family + "_" + algorithm), model_description and algorithm.
void set_algorithm(py::handle self, py::handle algorithm);
// get_params: the attributes of the constructor's parameters, with the arguments given
// where the constructor stores something else (`_passed_params`), and the extra
// keywords given (`_extra_params`).
py::object given_params(py::object self, py::object deep);
// set_params by the constructor's rules: ts_icol_loc (an empty list when
// `empty_time_column`, else as given) and log_transform (False) are recorded as given;
// algorithm renames the model and goes to all_args; other names of the signature are
// stored; any other keyword is an extra one (all_args too); nested keys go to
// scikit-learn's set_params.
py::object set_params_by_rules(py::object self, py::dict params, bool empty_time_column);

// n_targets_ as a count (a negative value counts no target, as range() does).
std::size_t target_count(py::handle self);

// ---- checks ------------------------------------------------------------------------

// scikit-learn's check_is_fitted(self, "is_fitted_", msg=" Model not Fitted!!"); on any
// error the warning model_description + " Model not Fitted!!" and a general Exception
// with the check's text.
void fitted_check(py::handle self, py::handle logger);
// X as a two-dimensional array; None or no rows: the warning and ValueError
// "X Cannot be None".
py::array input_table(py::handle X, py::handle logger);
// The value columns of X in ascending position: not the time column, and a target.
std::vector<py::ssize_t> value_columns(py::handle self, py::ssize_t cols, py::handle ts_col);
// A time column that is also a target refuses the configuration (ValueError).
void refuse_time_column_target(py::handle self, py::handle ts_col);

// ---- row time stamps -----------------------------------------------------------------

struct Stamps {
    // Per row: the object the walk uses (printed in a skip line) and, when it converts
    // to an int64, that integer.  state 0: t[r] usable; 1: int() failed (error[r]); 2:
    // int() gives an integer outside int64 (obj(r) is passed as it is).
    std::vector<std::int64_t> t;
    std::vector<std::uint8_t> state;
    std::vector<py::object> error;
    py::object shown;  // a column array or a list of the generated values
    py::ssize_t rows = 0;
    bool doubles = false;  // generated real values (shown made on request)
    std::vector<double> real;
    py::object obj(py::ssize_t r) const;
    py::object as_int(py::ssize_t r) const;  // int(obj(r))
};
// The time column converted with TarvoVADizer.get_vectorize_unixts().
Stamps column_stamps(py::handle utils, py::handle column);
// start + (r + 1) steps, by repeated addition.
Stamps generated_stamps(py::handle start, py::handle step, py::ssize_t rows);

// ---- the values of one target --------------------------------------------------------

struct Cells {
    py::object column;               // the value column of X (its entries are printed)
    std::vector<double> v;           // float(cell)
    std::vector<py::object> error;   // set where float(cell) failed
    py::object cell(py::ssize_t r) const;
};
Cells value_cells(py::handle X, py::ssize_t col);

// ---- one target over all rows ----------------------------------------------------------

struct Outcome {
    std::vector<std::int8_t> label;  // -1, 1, or 0 for a skipped row
    std::vector<double> lower, upper;
    std::vector<py::object> error;   // the skip text
    void skip(py::ssize_t r, py::object text) {
        label[r] = 0;
        error[r] = std::move(text);
    }
};

// The rows of a target that reach the engine, with their time stamps and values.
struct Batch {
    std::vector<py::ssize_t> rows;
    std::vector<std::int64_t> t;
    std::vector<double> v;
};

struct TargetPlan {
    // A failure of the target's objects (builder, model or copy lookup), or none.
    py::object target_error;
    // Whether that failure comes before the time stamp's conversion in the walk.
    bool target_error_first = false;
    // The engine's batch path over the rows: false when the object offers none (or
    // refuses the whole call without changing anything); then `single` runs per row.
    std::function<bool(const Batch &, Outcome &)> batch;
    // The per-row call with the row's integer time stamp and value; its result goes to
    // `take` (errors skip the row).
    std::function<py::object(py::handle ts, py::handle value)> single;
    std::function<void(Outcome &, py::ssize_t r, py::handle result)> take;
};

Outcome run_target(const Cells &cells, const Stamps &stamps, const TargetPlan &plan, bool bounds);

// Prints the skip lines of every (row, target) in row order; stamps_of(c) gives the
// time stamps target c used.
void print_skips(const std::vector<Outcome> &out, const std::vector<Cells> &cells,
                 const std::function<const Stamps &(std::size_t)> &stamps_of, py::ssize_t rows);

// The rows holding an infinite value (and a NaN, with `nan_too`) in one of the judged value
// columns: cells that convert to such a number; cells that do not convert are skips, not values.
std::vector<bool> nonfinite_rows(const std::vector<Cells> &cells, py::ssize_t rows, bool nan_too);

// The votes as a (rows, 1) array: integers when every row has a vote, else floats with
// NaN for the rows without (one warning with their count).  The rows marked in
// `anomalous` (when given) are labelled -1 whatever their targets gave.
py::object vote(const std::vector<Outcome> &out, py::ssize_t rows, py::handle logger,
                const std::vector<bool> *anomalous = nullptr);

// The end of a prediction whose table has fewer value columns than targets: the walk stops
// at the first target without one, so the skips of the first row are printed and the
// IndexError "list index out of range" raised.
[[noreturn]] void stop_at_missing_column(const std::vector<Outcome> &out, const std::vector<Cells> &cells,
                                         const std::function<const Stamps &(std::size_t)> &stamps_of,
                                         py::ssize_t rows);

// The intervals as (rows, targets, 2); [NaN, NaN] for a skipped target, and for every
// target of the rows marked in `missing` (when given).
py::object intervals(const std::vector<Outcome> &out, py::ssize_t rows, const std::vector<bool> *missing = nullptr);

// ---- training ----------------------------------------------------------------------------

// The training loop over the targets 0 .. n_targets_ - 1: `train(k)` for each, an error
// ending training through training_failed, and the target's training values dropped
// (vals_df_array[k] = None) after it.
void train_each_target(py::handle self, py::handle vals_df_array, py::handle logger,
                       const std::function<void(py::ssize_t)> &train);

// Feeds every point (time stamps, values) to a residual detector, in order; the first
// error ends the feed and is raised as the per-point call raises it.  Runs in one C++
// loop without the GIL when the detector is the client's wrapper of an engine residual
// detector and the points are numbers; otherwise calls is_anomaly point by point.
void feed_detector(py::handle detector, py::handle stamps, py::handle values);

// The engine client package's `forecasters` module (read at every call).
py::object forecasters();
// The class TarvoVADizer of the detectors' engine utilities.
py::object detect_utils();

// The run-mode constant the detectors' `run_mode` defaults to.
py::object run_mode_default();

// Binds the names a detector module holds at load (logging, its logger pinned to
// WARNING, TarvoVADizer, morva, EXOGENOUS_MODELS, TSADEstimator, RUNMODE_TEST) and
// returns the detectors' base class.
py::object bind_detector_module(py::module_ &m);

// Steps 1 to 12 of a fit shared by both detectors: target count, model lists (reset
// or kept), the label check, exogenous columns, time stamps (`range_error` for a time
// column out of range), engine models and training values, log transform.  Returns
// the training values, one entry per target.
struct FitData {
    py::object X, y, ts_col, exogenous;
    py::list values;
};
FitData prepare_fit(py::handle self, py::handle X, py::handle y, bool reset_model, const char *range_error,
                    bool residual);
// The two diagnostic lines of a fit with `debug` on.
void debug_lines(py::handle self, py::handle X, py::handle y);
// is_fitted_ True when every model reports itself initialised (all are asked), else
// the attribute is removed.
void mark_fitted(py::handle self);
// A training series as the engine model takes it whole: a numeric array as it is,
// anything else as a list.
py::object series_argument(py::handle values);
// The ARIMA/ARMA tries: up to five initial sizes while the trained model is not
// initialised; `placed` receives every model tried (after it is created, before it is
// trained).  An error of a try ends the tries and propagates.
void arima_tries(py::handle self, py::handle values, const std::function<void(py::object)> &placed);
// Whether `algorithm` (lower case) takes the ARIMA/ARMA tries on `stamps` time stamps.
bool takes_tries(const std::string &algorithm, py::ssize_t stamps);
// The algorithm in lower case.
std::string lower_algorithm(py::handle self);
// The refusal of an exogenous algorithm: is_exogenous_pipeline_ and the ValueError.
[[noreturn]] void refuse_exogenous(py::handle self);

}  // namespace zentra::py::morva::intervals
