// Tools of the episode feature extraction: the calculator groups, the calculator
// descriptions, parameter grids built from the comprehensive preset, and the wrapper that
// runs the extraction once (direct mode) or once per calculator setting, saving the joined
// features and the timings after every setting (intermediate mode).
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFunctionsModule = "zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions";
constexpr const char *kEpisodeFeatures = "zentra_ts_libs.deps.drell.feature_engineering.timeseries.episode_features";

// Each LazyAttr is called twice in use: the first call yields the Python attribute and the second
// calls that attribute, as in kWallClock()().
const zp::LazyAttr kImportModule{"importlib", "import_module"};
const zp::LazyAttr kWallClock{"time", "time"};
const zp::LazyAttr kInferCompression{"pandas.io.common", "infer_compression"};

// Bound to the module at the start of the init block. G("tsf") and G("logger") look up module
// attributes that the same block sets, so renaming one there means renaming it in the functions
// that read it.
zp::Globals G;

py::list str_list(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(py::str(n));
    return out;
}

// Name to description (the second line of the member's documentation text), for every
// member of the calculator module in ascending name order.
py::dict get_feature_calc_mapper() {
    py::object functions = G("tsf");
    py::dict out;
    // dir() returns its names sorted, which gives the ascending order. It also lists special names
    // such as __name__ and whatever the calculator module imported, so the result covers more than
    // calculators.
    for (py::handle name : py::list(zp::lib::builtins().attr("dir")(functions))) {
        py::object doc = functions.attr(name).attr("__doc__");
        py::list lines = doc.attr("split")("\n");  // a member without text fails here
        // Documentation usually opens with a line break, so the first piece is empty and the
        // summary is the second: "\nCounts peaks.\n" gives "Counts peaks.". A text of a single
        // line has no second piece and gives an empty string.
        out[name] = py::len(lines) > 1 ? py::object(lines[1]) : py::object(py::str(""));
    }
    return out;
}

// The entries of a fresh comprehensive preset whose names are in `feature_set`.
py::dict generate_param_grid(py::object feature_set) {
    py::object episode_features = kImportModule()(kEpisodeFeatures);
    py::dict preset = episode_features.attr("ComprehensiveFCParameters")();
    py::dict out;
    // The loop runs over the preset and uses `feature_set` only for membership tests. The order of
    // `feature_set` therefore has no influence, and a name unknown to the preset never matches.
    // The values are passed on as the same objects, not copied.
    for (auto item : preset)
        if (zp::contains(feature_set, item.first)) out[item.first] = item.second;
    return out;
}

// One piece per calculator without a list, one per parameter dictionary otherwise.
py::list breakdown_tsfresh_params(py::object fc_params) {
    py::list pieces;
    py::object items = fc_params.attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object value = kv[1];
        // Lists and their subclasses are split; any other container, a tuple for example, stays
        // whole in one piece.
        if (PyList_Check(value.ptr())) {
            for (py::handle params : value) {
                // A new dictionary and a new list are needed per round, because `pieces` keeps
                // references; reusing them would make the stored pieces change together.
                py::dict piece;
                py::list one;
                one.append(params);
                piece[kv[0]] = one;
                pieces.append(piece);
            }
        } else {
            py::dict piece;
            piece[kv[0]] = value;
            pieces.append(piece);
        }
    }
    return pieces;
}

// The table as the frame library's CSV at `path`, written whole or not at all (zp::write_replacing),
// compressed as the library would compress it for that name (".gz", ".bz2", ...); a handle or None
// is the library's own.
void save_csv(py::handle result, py::handle path) {
    // With None, to_csv returns the text instead of writing it, and that text is discarded here,
    // so no file results.
    if (path.is_none() || zp::has_attr(path, "write")) {
        result.attr("to_csv")(path);
        return;
    }
    // Inferred from the final name, for instance "gzip" for "run.csv.gz" and None for "run.csv".
    // It has to be settled before writing, because the callback passes to_csv `raw` rather than
    // `path`, and the library infers from the target it is given.
    py::object compression = kInferCompression()(path, "infer");
    zp::write_replacing(path, [&](py::handle raw) { result.attr("to_csv")(raw, py::arg("compression") = compression); });
}

// The keys must match the column names run_split hands to the timing DataFrame; a column without a
// matching key would be filled with missing values.
py::object timing_row(py::handle piece, py::object time, py::ssize_t count) {
    py::dict row;
    row["param"] = py::reinterpret_borrow<py::object>(piece);
    row["time"] = time;
    row["num_features_added"] = py::int_(count);
    return row;
}

// Expects `kwargs` to hold "fc_params" and to be the wrapper's private copy. Passing py::dict by
// value copies only the reference, so the changes made here reach the dictionary the wrapper
// holds.
py::object run_split(py::handle func, py::handle extractor, const py::tuple &args, py::dict kwargs) {
    py::object pd = zp::lib::pandas();
    py::object logger = G("logger");
    py::list pieces = breakdown_tsfresh_params(extractor.attr("fc_params"));
    // Deleting a missing key would raise KeyError, which the wrapper has already ruled out. Each
    // round then sets the key to its own piece.
    if (PyDict_DelItemString(kwargs.ptr(), "fc_params") != 0) throw py::error_already_set();
    // Both names are read once, before the first piece: a missing attribute stops the run before
    // any computation, and a later change on the extractor does not redirect the files.
    py::object result_file = extractor.attr("result_file_name");
    py::object time_file = extractor.attr("time_file_name");
    // None means that no piece has produced a table so far; it is also the return value if that
    // never changes.
    py::object joined = py::none();
    py::list rows;
    for (py::handle piece : pieces) {
        // Reset in each round, so that a failing piece cannot join the previous piece's table a
        // second time.
        py::object table = py::none();
        py::object elapsed;
        py::ssize_t count = 0;
        try {
            const double start = kWallClock()().cast<double>();
            kwargs["fc_params"] = piece;
            table = py::reinterpret_borrow<py::object>(func)(*args, **kwargs);
            const double end = kWallClock()().cast<double>();
            elapsed = py::float_(end - start);
            // Reading the columns belongs to the guarded part: if `func` returns something without
            // `columns`, such as None, the piece is recorded as failed just like one that raised.
            count = py::len(table.attr("columns"));
        } catch (py::error_already_set &e) {
            // Errors that do not count as exceptions here are rethrown and end the run; files
            // written after earlier pieces remain on disk.
            if (!zp::is_exception(e)) throw;
            logger.attr("warning")("Calculator setting %s could not be computed and adds no feature: %s: %s",
                                   piece, e.type().attr("__name__"), e.value());
            // The call may have assigned a result before the column count failed, so the table
            // must be cleared again to keep it out of the join.
            table = py::none();
            elapsed = py::float_(-1.0);
            count = 0;
        }
        rows.append(timing_row(piece, elapsed, count));
        if (!table.is_none()) {
            // concat with axis 1 aligns rows by index and appends columns in piece order: a joined
            // table of 3 columns and a piece of 2 give 5. Index values present on one side only
            // are kept, with missing values on the other.
            joined = joined.is_none() ? table : pd.attr("concat")(py::make_tuple(joined, table), py::arg("axis") = 1);
        }
        // a failing first piece leaves no table yet: the timings are written all the same,
        // and the first piece that succeeds starts the joined table
        if (!joined.is_none()) save_csv(joined, result_file);
        // Rebuilt from all rows so far, so after the third piece the file has three rows, failures
        // included. Saving happens outside the try block: a write error ends the run instead of
        // being booked as a failed piece.
        py::object timing = pd.attr("DataFrame")(rows, py::arg("columns") = str_list({"param", "time", "num_features_added"}));
        save_csv(timing, time_file);
    }
    return joined;
}

py::object split_params_and_execute(const py::module_ &m, py::object func) {
    // The lambda captures `func` by value and thereby keeps the decorated function alive as long
    // as the wrapper exists.
    py::object wrapper = zp::function(
        m, "wrapper_split_params_and_execute", "(*args, **kwargs)",
        [func](zp::Args &a) -> py::object {
            py::tuple args = a.var_args();
            py::dict kwargs = py::dict(a.var_kwargs());  // the caller's dictionary stays untouched
            // Tested before the positional arguments, so a call lacking both reports KeyError.
            if (!kwargs.contains("fc_params")) {
                zp::raise(PyExc_KeyError, "fc_params");
            }
            if (py::len(args) == 0)
                zp::raise(PyExc_TypeError, "wrapper_split_params_and_execute() needs the extractor as first argument");
            // The extractor must be passed by position; given as a keyword it leaves `args` empty
            // and the call is refused above. On a decorated method it is the instance itself.
            py::object extractor = args[0];
            if (!zp::py_truth(extractor.attr("intermediate_feature_extraction"))) {
                // Direct mode hands over the undivided settings. It writes no file here, and an
                // error from `func` goes straight to the caller.
                kwargs["fc_params"] = extractor.attr("fc_params");
                return func(*args, **kwargs);
            }
            return run_split(func, extractor, args, kwargs);
        },
        {}, {}, "split_params_and_execute.<locals>.wrapper_split_params_and_execute");
    zp::update_wrapper(wrapper, func);
    return wrapper;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() =
        "Tools of the episode feature extraction: calculator groups and descriptions, parameter grids and the "
        "split execution of the extraction.";
    // Binding comes first; `logger` and `tsf` must then be set before the functions that look them
    // up through G are called.
    G.bind(m);
    zp::lazy_globals(m, {{"pd", "pandas"}});
    m.attr("logger") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("drell") = zentra::py::import_module("zentra_ts_libs.deps.drell");
    py::module_ functions = zentra::py::import_module(kFunctionsModule);
    m.attr("tsf") = functions;

    py::list extractors;
    for (py::handle name : py::list(zp::lib::builtins().attr("dir")(functions))) {
        py::object member = functions.attr(name);
        // Only functions are kept, as (name, function) pairs, which leaves out constants, classes
        // and imported modules. Private helper functions still get through and are sorted out
        // below.
        if (zp::is_function(member)) extractors.append(py::make_tuple(name, member));
    }
    m.attr("extractors_list") = extractors;
    // Compared as exact strings, so an entry takes effect only if it is spelled like the member.
    py::list avoid = str_list({"set_property", "_fft_aggregated", "_tmp_acf", "_time_delay_embed",
                               "_revese_time_delay_embed", "_multivariate_time_delay_embed",
                               "_multivariate_reverse_time_delay_embed", "_estimate_friedrich_coefficients",
                               "_get_length_sequences_where", "_into_subchunks", "_roll"});
    m.attr("AVOID_FUNC") = avoid;
    py::dict mapper;
    for (py::handle pair : extractors) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        // Filters the mapper alone; `extractors_list` keeps the helpers too.
        if (!zp::contains(avoid, kv[0])) mapper[kv[0]] = kv[1];
    }
    m.attr("FEATURE_CALC_MAPPER") = mapper;

    // The groups are plain name lists and fit generate_param_grid as `feature_set`: this one
    // selects at most two preset entries.
    m.attr("EXPENSIVE_FEATURES") = str_list({"augmented_dickey_fuller", "partial_autocorrelation"});
    m.attr("ENTROPY_FEATUES") = str_list({"approximate_entropy", "sample_entropy", "binned_entropy"});
    m.attr("CWT_FEATURES") = str_list({"cwt_coefficients", "number_cwt_peaks"});
    m.attr("QUANTILE_FEATURES") = str_list({"quantile", "index_mass_quantile", "change_quantiles"});
    m.attr("FFT_FEATURES") = str_list({"fft_coefficient", "fft_aggregated"});
    m.attr("STATISTICAL_FEATURES") = str_list({
        "variance_larger_than_standard_deviation", "lempel_ziv_complexity", "count_below_mean",
        "last_location_of_maximum", "first_location_of_maximum", "last_location_of_minimum",
        "first_location_of_minimum", "percentage_of_reoccurring_datapoints_to_all_datapoints", "count_above_mean",
        "percentage_of_reoccurring_values_to_all_values", "sum_of_reoccurring_data_points", "has_duplicate_min",
        "has_duplicate", "maximum", "minimum", "max_langevin_fixed_point", "sum_of_reoccurring_values",
        "longest_strike_above_mean", "ratio_value_number_to_time_series_length", "absolute_sum_of_changes",
        "sum_values", "has_duplicate_max", "mean_change", "mean_second_derivative_central", "mean_abs_change",
        "mean", "length", "standard_deviation", "variance", "skewness", "kurtosis", "median",
        "longest_strike_below_mean", "cid_ce", "spkt_welch_density", "range_count", "agg_autocorrelation",
        "time_reversal_asymmetry_statistic", "c3", "value_count", "number_crossing_m", "friedrich_coefficients",
        "linear_trend", "number_peaks", "ar_coefficient", "autocorrelation", "energy_ratio_by_chunks",
        "ratio_beyond_r_sigma", "large_standard_deviation", "symmetry_looking", "abs_energy", "agg_linear_trend",
    });

    zp::def(m, "get_feature_calc_mapper", "()", get_feature_calc_mapper,
            "\nCalculator descriptions: member name of the calculator functions module to the second line of its "
            "documentation text.\n\nEvery member is listed, in ascending name order; a new dictionary per call. A "
            "member without documentation text fails the whole call with AttributeError.");
    zp::def(m, "generate_param_grid", "(feature_set)", generate_param_grid,
            "\nCalculator settings of the comprehensive preset restricted to the names in `feature_set`.\n\n"
            "The preset's order and values are kept; names the preset lacks are dropped.");
    zp::def(m, "breakdown_tsfresh_params", "(fc_params)", breakdown_tsfresh_params,
            "\nSplits calculator settings into pieces of one calculator and at most one parameter dictionary.\n\n"
            "A list value gives one piece per dictionary (a one-element list holding that very dictionary); any "
            "other value gives one piece mapping the name to it.");
    zp::def(
        m, "split_params_and_execute", "(func)",
        [mod = py::module_(m)](py::object func) { return split_params_and_execute(mod, func); },
        "\nDecorator of the extraction step `func(extractor, *args, fc_params=..., **kwargs)`.\n\n"
        "Direct mode (the extractor's `intermediate_feature_extraction` false) runs `func` once with the "
        "extractor's `fc_params`. Intermediate mode runs it once per piece of the extractor's `fc_params`, joins "
        "the pieces' feature tables side by side and rewrites the run files `result_file_name` (the joined "
        "table) and `time_file_name` (columns param, time, num_features_added) after every piece. A piece that "
        "raises an Exception is logged as a warning and recorded with time -1 and no feature; interruptions pass. "
        "Returns None when no piece yields a table. The keyword `fc_params` must be given; its value is not "
        "used.");
}
