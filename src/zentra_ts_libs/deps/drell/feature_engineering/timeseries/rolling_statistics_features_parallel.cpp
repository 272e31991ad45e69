// Rolling-window statistics of a sensor table computed asset by asset in a pool of
// worker processes: one work item (a 7-tuple of the asset's rows and plain values) per
// asset, the per-asset results joined back onto the readings.
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/rolling_statistics.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zr = zentra::py::rolling;

namespace {

// Computes rolling statistics with one process-pool task per asset and joins the results back onto
// the sensor table. In the calling process, run prepares dates, columns and window, packs each
// asset's rows into a 7-tuple and hands the list to run_pool. In a worker, univariate or bivariate
// opens the tuple with open_item, computes on the date-ordered block and returns a frame framed by
// date and asset id. Those two columns, plus a counter for repeated dates, are the keys by which
// join_by_reading matches results to readings. The tuple's layout is therefore a contract between
// run and open_item.
zp::Globals G;

const char *const kSimple[] = {"mean", "max", "min", "median", "std", "sum", "count"};
const char *const kHigher[] = {"sum", "skew", "kurt", "quantile_25", "quantile_75", "quantile_range"};
// These strings are not used as functions here: the worker passes each through mapper, so an entry
// has to be a name that mapper knows.
const char *const kAdvance[] = {"rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop",
                                "abs_energy", "mean_abs_change", "mean_change", "mean_second_derivate_central",
                                "count_above_mean", "count_below_mean", "last_location_of_maximum",
                                "first_location_of_maximum", "corr_coefficient", "delta_diff", "past_value"};
// The rolling window's own statistics: mapper hands these names back as text.
const char *const kPandasNames[] = {"mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"};

template <std::size_t N>
py::list name_list(const char *const (&names)[N]) {
    py::list l;
    for (const char *n : names) l.append(py::str(n));
    return l;
}

void print(py::handle a) { zp::lib::builtins().attr("print")(a); }

// The seven members of a work item, unpacked as Python unpacks a sequence.
std::vector<py::object> unpack(py::handle item) {
    py::iterator it;
    // Only the TypeError of a non-iterable value is reworded; any other error raised while
    // creating the iterator goes on unchanged.
    try {
        it = py::iter(item);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        zp::raise(PyExc_TypeError,
                  "cannot unpack non-iterable " + std::string(py::str(py::type::handle_of(item).attr("__name__"))) +
                      " object");
    }
    std::vector<py::object> members;
    for (; it != py::iterator::sentinel(); ++it) {
        // The test stands before the append, so the eighth member raises at once and an endless
        // iterator cannot keep the loop running.
        if (members.size() == 7) zp::raise(PyExc_ValueError, "too many values to unpack (expected 7)");
        members.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (members.size() < 7)
        zp::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 7, got " + std::to_string(members.size()) + ")");
    return members;
}

// The worker's per-asset preparation: the asset id, the asset column removed from x (in
// place), the rows labelled by date (date-times under "incident") in stable date order.
struct Item {
    py::object x, asset_clm, date_clm, aggregation_type, window, min_periods, methods;
    py::object asset;
    py::object dates;  // the dates in the block's order, as the item carried them
    zr::AssetBlock block;
};

Item open_item(py::handle input_params) {
    std::vector<py::object> m = unpack(input_params);
    Item it{m[0], m[1], m[2], m[3], m[4], m[5], m[6], {}, {}, {}};
    // Read before the column is deleted in the next step. One value is enough because a work item
    // holds the rows of a single asset.
    it.asset = it.x[it.asset_clm].attr("unique")()[py::int_(0)];
    // With the asset column gone and the dates moved into the index below, the block's frame holds
    // just the variables, so no statistic is computed over a key column.
    it.x.attr("__delitem__")(it.asset_clm);
    py::object date_values = it.x[it.date_clm];
    py::object kept = date_values;
    if (zr::is_incident(it.aggregation_type)) {
        // The integer dates are copied before the column is overwritten with date-times. The
        // result has to carry the integers again, because the calling process joins on the dates
        // of its own table, which were not converted.
        kept = date_values.attr("copy")();
        it.x[it.date_clm] = G("pd").attr("to_datetime")(date_values, py::arg("unit") = "s");
    } else if (!zr::valid_aggregation_type(it.aggregation_type)) {
        zr::raise_aggregation_type();
    }
    py::object indexed = it.x.attr("set_index")(it.date_clm);
    // Merge sort is stable, so readings with the same date keep their table order: dates 5, 3, 3
    // give the order 1, 2, 0. join_by_reading depends on this when it numbers repeated dates.
    py::object order = G("np").attr("argsort")(indexed.attr("index").attr("to_numpy")(), py::arg("kind") = "mergesort");
    it.block.frame = indexed.attr("take")(order);
    // The same order is applied to the kept dates, so that row r of the block and entry r here
    // belong to the same reading.
    it.dates = kept.attr("take")(order).attr("to_numpy")();
    const std::size_t rows = py::len(order);
    it.block.rows.resize(rows);
    // Rows are numbered 0, 1, 2 and so on because results stay in date order here; matching them
    // to the table is left to the join.
    for (std::size_t r = 0; r < rows; ++r) it.block.rows[r] = static_cast<std::int64_t>(r);
    return it;
}

// The block's first column (the dates) and last column (the asset id) around `features`.
py::object asset_frame(Item &it, py::object features) {
    features.attr("insert")(0, it.date_clm, it.dates);
    features[it.asset_clm] = it.asset;
    return features;
}

// Text outside the table gives false, and since text is not callable either, it sends the whole
// aggregation down the pandas route in univariate.
bool pandas_name(py::handle h) {
    if (!py::isinstance<py::str>(h)) return false;
    const std::string s = h.cast<std::string>();
    for (const char *n : kPandasNames)
        if (s == n) return true;
    return false;
}

// Has two routes to the same column layout, variable by variable and then method by method. The
// direct one computes each method for all variables at once; the other leaves the whole list to
// pandas.
py::object univariate(py::object input_params) {
    Item it = open_item(input_params);
    py::list resolved;
    for (py::handle name : it.methods) resolved.append(G("mapper")(name));
    zp::lib::builtins().attr("print")("aggregation_methods: ", resolved);
    py::object pd = G("pd");
    py::str window_text(it.window);
    const std::size_t n = py::len(it.block.frame.attr("columns"));
    // The rolling window's own statistics and the window functions of the catalogue, each
    // once per column; anything the aggregation treats otherwise (no method, repeated
    // names, other objects) goes to pandas' aggregation as given.
    bool own = resolved.size() > 0;
    std::vector<py::object> agg_names;
    for (py::handle f : resolved) {
        if (pandas_name(f)) agg_names.push_back(py::reinterpret_borrow<py::object>(f));
        else if (zp::is_function(f) || PyCallable_Check(f.ptr())) agg_names.push_back(zp::attr_or(f, "__name__", py::none()));
        else own = false;
    }
    for (std::size_t i = 0; own && i < agg_names.size(); ++i) {
        if (!py::isinstance<py::str>(agg_names[i])) own = false;
        // Compares each name with all earlier ones and stops at the first repeat, since repeated
        // names would give columns that cannot be told apart.
        for (std::size_t j = 0; own && j < i; ++j) own = !agg_names[i].equal(agg_names[j]);
    }
    py::object features;
    if (own) {
        std::vector<py::array> values;
        for (py::handle f : resolved) {
            if (pandas_name(f))
                values.push_back(zr::pandas_statistic(it.block, it.window, it.min_periods, f.cast<std::string>().c_str()));
            else
                values.push_back(zr::apply_function(it.block, it.window, it.min_periods, py::reinterpret_borrow<py::object>(f)));
        }
        const std::size_t rows = it.block.size();
        const std::size_t k = values.size();
        // Each method delivers rows by variables, while the result needs the methods of one
        // variable side by side. With 2 variables and 3 methods, variable 1 under method 2 lands
        // in column 1 * 3 + 2 = 5.
        py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n * k)});
        double *o = out.mutable_data();
        for (std::size_t m = 0; m < k; ++m) {
            py::array_t<double, py::array::c_style | py::array::forcecast> v(values[m]);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < n; ++c) o[r * n * k + c * k + m] = v.data()[r * n + c];
        }
        py::list names;
        // The loops are nested the same way as the matrix columns, variable outside and method
        // inside; swapping them would put names on the wrong values.
        for (py::handle var : it.block.frame.attr("columns"))
            for (auto &a : agg_names) names.append(zr::join_name(var, a, window_text));
        features = pd.attr("DataFrame")(out, py::arg("columns") = names);
    } else {
        py::object roll = zr::rolling_of(it.block, it.window, it.min_periods);
        py::object agg = roll.attr("agg")(resolved);
        py::list names;
        // pandas labels the aggregated columns with (variable, function name) pairs, which are
        // flattened here into the same form of name as on the direct route.
        for (py::handle col : agg.attr("columns")) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(col);
            names.append(zr::join_name(pair[0], pair[1], window_text));
        }
        // Passing the bare values drops the date index, so the frame has plain row numbers and
        // asset_frame can add the dates by position.
        features = pd.attr("DataFrame")(agg.attr("to_numpy")(), py::arg("columns") = names);
    }
    return asset_frame(it, features);
}

py::object bivariate(py::object input_params) {
    Item it = open_item(input_params);
    // For this worker the last member is a single word, not a list of methods. It is checked after
    // open_item, so the asset column is already gone from x when an unknown word raises.
    py::object word = it.methods;
    const bool correlation = word.equal(py::str("correlation"));
    if (!correlation && !word.equal(py::str("covariance")))
        zp::raise(PyExc_ValueError, "The statistic of a bivariate work item must be 'correlation' or 'covariance', "
                                    "got " + std::string(py::repr(word)));
    py::list names = zr::pair_names(it.block.frame.attr("columns"), word, py::str(it.window));
    // The names above and these values have to follow the same pair order, as they are matched by
    // position only.
    py::array values = zr::pairwise(it.block, it.window, it.min_periods, correlation);
    py::object features = G("pd").attr("DataFrame")(values, py::arg("columns") = names);
    return asset_frame(it, features);
}

// The per-reading join: each reading gets the row of its own window; readings that share
// an asset and a date are paired in table order with the asset's rows in stable date order.
py::object join_by_reading(py::object selected, py::object extracted, py::object asset_clm, py::object date_clm) {
    // Underscores are added until neither frame has a column of that name; otherwise the counter
    // would overwrite a variable or feature.
    std::string occ = "__reading__";
    while (zp::contains(selected.attr("columns"), py::str(occ)) || zp::contains(extracted.attr("columns"), py::str(occ)))
        occ += "_";
    py::list keys;
    keys.append(asset_clm);
    keys.append(date_clm);
    auto numbered = [&](py::object frame) {
        py::object copy = frame.attr("copy")();
        // Numbers the rows within each asset and date. Two readings of one asset at the same date
        // get 0 and 1 on both sides, so the join pairs them one to one instead of giving four
        // rows. Keeping missing keys as groups lets those rows be numbered as well.
        copy[py::str(occ)] = frame.attr("groupby")(keys, py::arg("sort") = false, py::arg("dropna") = false).attr("cumcount")();
        return copy;
    };
    py::list on = keys;
    py::list on3;
    on3.append(asset_clm);
    on3.append(date_clm);
    on3.append(py::str(occ));
    // A left join keeps all readings in table order; a reading without a computed row gets missing
    // values in the feature columns.
    py::object joined = numbered(selected).attr("merge")(numbered(extracted), py::arg("on") = on3, py::arg("how") = "left");
    joined.attr("__delitem__")(py::str(occ));
    return joined;
}

py::object run_pool(const char *worker, py::list part) {
    // one fewer than the machine's processors, but never more than this process may use
    py::object cores = zp::capped_workers(py::int_(std::max<long long>(1, G("cpu_count")().cast<long long>() - 1)));
    py::object manager;
    {
        zp::WorkersStarting starting;  // the workers start with SIGINT blocked
        manager = G("Pool")(cores, py::arg("initializer") = zp::worker_initializer(),
                            py::arg("initargs") = zp::worker_initargs());
    }
    // The enter and exit calls spell out Python's with statement, which is why the error path
    // passes the exception on to __exit__ and then rethrows it.
    py::object pool = manager.attr("__enter__")();
    py::object results;
    try {
        // map returns only when all items are done and keeps their order, so the pool can be
        // closed right after. The worker is pickled by name, so it has to be reachable as a
        // function of this module.
        results = pool.attr("map")(G(worker), part);
    } catch (py::error_already_set &e) {
        manager.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    manager.attr("__exit__")(py::none(), py::none(), py::none());
    return results;
}

struct Call {
    py::object df, window, variable_clms, asset_clm, date_clm, fmt, min_periods, aggregation_type;
};

// Dates are prepared before the selection so that the selected columns and the work items carry
// the parsed values. The window is adjusted once here, and the workers use it as received.
py::object run(const Call &c, py::object statistic, const char *worker, zr::DateMessage message) {
    zr::prepare_dates(c.df, c.date_clm, c.fmt, message);
    py::object selected = zr::select_columns(c.df, c.asset_clm, c.date_clm, c.variable_clms);
    py::object window = zr::incident_window(c.window, c.aggregation_type);
    py::list part;
    // pandas leaves rows with a missing group key out of the groups, so readings without an asset
    // id form no work item and come back from the left join with missing features.
    for (py::handle group : selected.attr("groupby")(c.asset_clm)) {
        py::tuple g = py::reinterpret_borrow<py::tuple>(group);
        // In a process pool each item is pickled for its worker, so the worker's removal of the
        // asset column acts on a copy and selected stays whole for the join.
        part.append(py::make_tuple(g[1], c.asset_clm, c.date_clm, c.aggregation_type, window, c.min_periods, statistic));
    }
    py::object results = run_pool(worker, part);
    py::object extracted = G("pd").attr("concat")(results);
    if (std::string(worker) == "single_asset_univariate_summary") print(extracted.attr("head")());
    py::object joined = join_by_reading(selected, extracted, c.asset_clm, c.date_clm);
    py::dict renames;
    renames[c.asset_clm] = py::str("asset_id");
    renames[c.date_clm] = py::str("datetime");
    // Renaming comes last, since the join still needs the caller's own column names; it changes
    // the freshly joined frame, not the caller's table.
    joined.attr("rename")(py::arg("columns") = renames, py::arg("inplace") = true);
    return joined;
}

constexpr const char *kSig =
    "(df, rolling_window_size, variable_clms, asset_id_clm, date_clm, date_clm_format=None, min_periods=None, "
    "aggregation_type='time', aggregation_methods=None)";
constexpr const char *kPairSig =
    "(df, rolling_window_size, variable_clms, asset_id_clm, date_clm, date_clm_format=None, min_periods=None, "
    "aggregation_type='time')";

const char *const kDocTail =
    "\n\nThe assets are computed in a process pool of max(1, cpu_count() - 1) processes, at most the processors "
    "this process may use (`Pool` and `cpu_count` of this module, read at call time), one work item per asset. "
    "A date column that is neither 'int64' nor of a date-time type is parsed with `date_clm_format` and written "
    "back into `df`. Returns 'asset_id', 'datetime', the variables and the feature columns, one row per "
    "reading in the sensor table's row order (readings that share an asset and a date each get their own "
    "window's row).";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Rolling-window statistics per asset in a pool of worker processes: the workers "
              "single_asset_univariate_summary and single_asset_bivariate_summary and the five summaries.";
    G.bind(m);
    // These names are looked up through G when a summary runs, so replacing Pool or cpu_count in
    // the module changes the next call.
    zp::lazy_globals(m, {{"pd", "pandas"}, {"np", "numpy"}, {"Pool", "multiprocessing", "Pool"},
                         {"cpu_count", "multiprocessing", "cpu_count"}});
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_name_map", {"mapper"});

    // The two worker names registered here must match the strings passed to run below, because
    // run_pool looks the worker up by that text. The same text decides whether run prints the head
    // of the features.
    zp::def(m, "single_asset_univariate_summary", "(input_params)", univariate,
            "The rolling statistics of one asset from a work item (x, asset_id_clm, date_clm, aggregation_type, "
            "rolling_window_size, min_periods, aggregation_methods): method names resolved by `mapper`, columns "
            "variable by variable (var__name__window, the aggregation's own name), the date column first and the "
            "asset column last, rows in date order. Prints the resolved method list. Removes the asset column "
            "from x.");
    zp::def(m, "single_asset_bivariate_summary", "(input_params)", bivariate,
            "The rolling pairwise statistic of one asset from a work item whose last member is 'correlation' or "
            "'covariance': the pair columns in numpy's triu order, the date column first and the asset column "
            "last, rows in date order. Removes the asset column from x.");

    // Fills Call by position, so its parameters have to follow the order of both signature
    // strings.
    auto call_of = [](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f,
                      py::object mp, py::object t) { return Call{df, w, v, a, d, f, mp, t}; };
    struct Summary {
        const char *name;
        py::list defaults;
        const char *doc;
    };
    const Summary summaries[] = {
        {"simple_summary_statistics", name_list(kSimple),
         "Rolling summaries per asset; default methods mean, max, min, median, std, sum, count. Any name "
         "`mapper` knows is accepted."},
        {"higher_order_summary_statistics", name_list(kHigher),
         "Rolling summaries per asset; default methods sum, skew, kurt, quantile_25, quantile_75, quantile_range. "
         "Any name `mapper` knows is accepted."},
        {"advance_summary_statistics", name_list(kAdvance),
         "Rolling summaries per asset; default: the fifteen change, energy, location and correlation features "
         "(absoluate_sum_of_change, ..., delta_diff, past_value). Any name `mapper` knows is accepted."},
    };
    for (const Summary &s : summaries) {
        // The lambda keeps its own reference to the list, because the summaries array ends with
        // the module setup while the function lives on.
        py::list defaults = s.defaults;
        zp::def(
            m, s.name, kSig,
            [call_of, defaults](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f,
                                py::object mp, py::object t, py::object methods) {
                // Each call gets a fresh copy of the default list, so a change made to it during
                // one call cannot reach the next.
                if (methods.is_none()) methods = py::list(defaults);
                return run(call_of(df, w, v, a, d, f, mp, t), methods, "single_asset_univariate_summary",
                           zr::DateMessage::short_form);
            },
            std::string(s.doc) + " Prints the first rows of the combined features." + kDocTail);
    }
    zp::def(
        m, "correlation_statistics", kPairSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t) {
            // The word takes the place of the method list in the work item and also becomes part
            // of the column names that the worker builds.
            return run(call_of(df, w, v, a, d, f, mp, t), py::str("correlation"), "single_asset_bivariate_summary",
                       zr::DateMessage::wide_spaced);
        },
        std::string("Rolling Pearson correlation of every pair of distinct variables per asset.") + kDocTail);
    zp::def(
        m, "covariance_statistics", kPairSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t) {
            return run(call_of(df, w, v, a, d, f, mp, t), py::str("covariance"), "single_asset_bivariate_summary",
                       zr::DateMessage::wide_spaced);
        },
        std::string("Rolling sample covariance of every pair of variables, variances included, per asset.") + kDocTail);
}
