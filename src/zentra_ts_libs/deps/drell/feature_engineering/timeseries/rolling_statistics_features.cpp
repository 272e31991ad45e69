// The preprocessing module of failure prediction: rolling-window statistics of the
// variables of a sensor table, asset by asset, and three transformers over them.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/rolling_statistics.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zr = zentra::py::rolling;
namespace fe = zentra::features;

namespace {

// Computes rolling statistics per asset and lays them beside the readings they belong to. The
// summary and pair functions both start in prepare, which fixes the dates, column selection and
// window. They then cut the selection into asset blocks and write each block's results into one
// matrix that has a row per statistic column. Assembly keeps the column names in step with that
// matrix and turns both into the result frame. The transformers go through G to call the same
// module functions by name and return the frame's values, so G must be bound to the module before
// anything runs.
zp::Globals G;

// Position matters here: the default list is the first thirteen entries, so delta_diff and
// past_value run only when asked for by name. Each string is also the name under which summary
// looks the window function up in the module, so an entry without a module function of that name
// cannot be computed.
const char *const kAdvanceNames[] = {
    "rate_of_change", "sum_of_change", "absoluate_sum_of_changes", "trend_slop", "abs_energy",
    "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean", "count_below_mean",
    "last_location_of_maximum", "first_location_of_maximum", "corr_coefficient", "delta_diff", "past_value"};
const char *const kSimpleNames[] = {"mean", "max", "min", "median", "std", "sum", "count"};
const char *const kHigherNames[] = {"sum", "skew", "kurt", "quantile_25", "quantile_75", "quantile_range"};

enum class Family { simple, higher, advance };

// The optional count cuts the list short from the end; summary passes 13 for the advanced names
// and takes the other two tables whole.
template <std::size_t N>
py::list name_list(const char *const (&names)[N], std::size_t count = N) {
    py::list l;
    for (std::size_t i = 0; i < count; ++i) l.append(py::str(names[i]));
    return l;
}

// The method of the family's table that `name` equals, if any.
template <std::size_t N>
std::optional<std::size_t> find_method(py::handle name, const char *const (&names)[N]) {
    // The comparison is Python equality, so a value that is not text, such as the number 3, simply
    // matches nothing and yields nullopt; the caller turns that into an error.
    py::object o = py::reinterpret_borrow<py::object>(name);
    for (std::size_t i = 0; i < N; ++i)
        if (o.equal(py::str(names[i]))) return i;
    return std::nullopt;
}

// The result columns so far and the statistic matrices, joined reading by reading: a
// column name both sides hold gets the merge's suffixes, "_x" on the left, "_y" on the right.
struct Assembly {
    py::object selected;          // the column selection, its own row labels
    py::object asset_clm, date_clm;
    std::vector<py::object> names;  // every non-key column of the result so far, in order
    std::size_t base = 0;           // the first names are the selection's own columns
    py::array whole;                // the statistics, K x N (one row per statistic column)
    bool joined = false;            // a pass has added its columns

    // Call it once per pass, with the names in the order of the matrix rows that pass fills,
    // because frame pairs names and rows by position. With v__mean__3 already present, adding
    // v__mean__3 again leaves v__mean__3_x and v__mean__3_y.
    void add(py::list new_names) {
        // Clashes are recorded before any old name changes. Once the loop below has appended "_x",
        // the old name no longer equals the new one and the "_y" side would be missed.
        std::vector<bool> clash;
        for (py::handle nm : new_names) {
            bool c = false;
            for (auto &old : names) c = c || old.equal(nm);
            clash.push_back(c);
        }
        for (auto &old : names) {
            for (py::handle nm : new_names)
                if (old.equal(nm)) {
                    old = old + py::str("_x");
                    // One match is enough; without the break, a new list holding the same name
                    // twice could go on testing the already suffixed name.
                    break;
                }
        }
        std::size_t j = 0;
        for (py::handle nm : new_names) {
            py::object name = py::reinterpret_borrow<py::object>(nm);
            names.push_back(clash[j++] ? name + py::str("_y") : name);
        }
        // Set even when new_names is empty, because it records that a pass took place, which
        // decides between the two forms of result in frame.
        joined = true;
    }

    // Without any pass, as with an empty method list, the result is the selection itself with its
    // key columns renamed, and it keeps its own row labels. After a pass the result is a new frame
    // with default row labels, in the same row order.
    py::object frame() {
        py::object pd = zp::lib::pandas();
        if (!joined) return selected.attr("rename")(py::arg("columns") = renames());
        // the statistics stay one float block (no copy); the selection's columns go in front;
        // the key columns are renamed as rename would (every column equal to a key name)
        py::list all;
        // This order has to match the column positions of the selection: asset, date, then the
        // variables. The front columns are fetched by position further down and get their names
        // from this list.
        all.append(asset_clm);
        all.append(date_clm);
        for (auto &n : names) all.append(n);
        // This must equal the number of rows in whole. Two variables and three methods give eight
        // names with base 2, so six statistic columns.
        const std::size_t stats = names.size() - base;
        py::object result = pd.attr("DataFrame")(whole.attr("T"), py::arg("columns") =
                                                                      zp::lib::builtins().attr("range")(stats),
                                                 py::arg("copy") = false);
        const std::size_t front = 2 + base;
        // Each insert goes to position 0, so the loop runs backwards to end in the right order.
        // With two variables front is 4 and the columns go in as 3, 2, 1, 0, which leaves column 0
        // first.
        for (std::size_t i = front; i-- > 0;) {
            // Columns are taken by position, since a label may occur more than once. Inserting the
            // bare array, without its index, keeps pandas from aligning the selection's row labels
            // with the new frame's.
            py::object column = selected.attr("iloc")[py::make_tuple(py::slice(0, std::nullopt, std::nullopt), i)];
            result.attr("insert")(0, py::str("__column_" + std::to_string(i)), column.attr("array"),
                                  py::arg("allow_duplicates") = true);
        }
        py::dict keys = renames();
        // The final names replace the temporary ones in one assignment, which also permits
        // duplicates such as a variable listed twice.
        py::list final_names;
        for (py::handle name : all) final_names.append(zp::contains(keys, name) ? keys[name] : name);
        result.attr("columns") = pd.attr("Index")(final_names, py::arg("dtype") = "object");
        return result;
    }

    // If both key columns have the same name, the second assignment overwrites the first and the
    // name maps to "datetime".
    py::dict renames() const {
        py::dict d;
        d[asset_clm] = py::str("asset_id");
        d[date_clm] = py::str("datetime");
        return d;
    }
};

// The statistics of k columns for N readings, all missing: K x N (column c of reading r at
// [c, r]), filled block by block at the readings' rows.
py::array_t<double> missing(std::size_t rows, std::size_t k) {
    py::array_t<double> a({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(rows)});
    std::fill(a.mutable_data(), a.mutable_data() + a.size(), std::numeric_limits<double>::quiet_NaN());
    return a;
}

// values: R x k (a block's rows in its order) into out: columns of N readings.
void scatter(double *out, std::size_t readings, const zr::AssetBlock &b, py::array values) {
    py::array_t<double, py::array::c_style | py::array::forcecast> v(values);
    // The column count is worked out from the array size, so a one-dimensional result counts as
    // one column. The test for an empty block avoids a division by zero. Nothing checks k against
    // the space behind out, so the caller must have reserved that many columns.
    const std::size_t k = b.size() == 0 ? 0 : static_cast<std::size_t>(v.size()) / b.size();
    const double *s = v.data();
    for (std::size_t r = 0; r < b.size(); ++r)
        for (std::size_t c = 0; c < k; ++c) out[c * readings + static_cast<std::size_t>(b.rows[r])] = s[r * k + c];
}

// Filled by position in call_of, so the order of these members has to stay that of the parameters
// in kSig and kPairSig.
struct Call {
    py::object df, window, variable_clms, asset_clm, date_clm, fmt, min_periods, aggregation_type;
};

// The preparation shared by the five functions: dates, selection, window, assembly.
struct Prepared {
    py::object selected;
    py::object window, window_text;
    Assembly assembly;
    std::size_t rows = 0;
};

Prepared prepare(const Call &c, zr::DateMessage message) {
    // Dates come first because parsing may replace the date column inside df, and the selection
    // taken next has to hold the parsed dates.
    zr::prepare_dates(c.df, c.date_clm, c.fmt, message);
    Prepared p;
    p.selected = zr::select_columns(c.df, c.asset_clm, c.date_clm, c.variable_clms);
    p.window = zr::incident_window(c.window, c.aggregation_type);
    p.window_text = py::str(p.window);
    p.rows = py::len(p.selected);
    p.assembly.selected = p.selected;
    p.assembly.asset_clm = c.asset_clm;
    p.assembly.date_clm = c.date_clm;
    for (py::handle v : c.variable_clms) p.assembly.names.push_back(py::reinterpret_borrow<py::object>(v));
    // Taken while names holds only the variables. From here on it serves as the number of
    // variables per pass and as the split between copied and computed columns.
    p.assembly.base = p.assembly.names.size();
    return p;
}

// Runs one pass per method and reserves one matrix column per variable for it. Kernel results are
// written only after the loop, all others at once, but both land in the stretch set aside for
// their pass, so the column order follows the method list either way.
py::object summary(Family family, const Call &c, py::object methods) {
    Prepared p = prepare(c, zr::DateMessage::single_spaced);
    if (methods.is_none()) {
        methods = family == Family::simple   ? name_list(kSimpleNames)
                  : family == Family::higher ? name_list(kHigherNames)
                                             : name_list(kAdvanceNames, 13);
    }
    // The number of methods is needed before the loop to size the matrix, and a generator could
    // not be both counted and walked. The copy also keeps later changes to the caller's list out
    // of the run.
    methods = py::list(methods);  // iterated once, as the passes would
    const std::size_t nvars = p.assembly.base;
    // The matrix has its final size from the start and is not replaced during the loop, because
    // the deferred jobs hold raw pointers into it.
    p.assembly.whole = missing(p.rows, nvars * py::len(methods));
    double *whole = static_cast<double *>(p.assembly.whole.mutable_data());
    std::size_t pass = 0;
    std::vector<zr::AssetBlock> blocks;
    std::vector<zr::KernelJob> deferred;  // the C++ rolling loops, run together in one parallel loop
    // Grouping waits for the first method and is then reused, so an empty method list never groups
    // the table.
    bool grouped = false;
    for (py::handle method : methods) {
        // Start of this pass's stretch. With 2 variables and 100 readings the third method begins
        // at 2 * 2 * 100 = 400.
        double *out = whole + pass++ * nvars * p.rows;
        py::list names;
        for (py::handle v : c.variable_clms) names.append(zr::join_name(v, method, p.window_text));
        if (!grouped) {
            // The vector is filled once and not touched again, as the kernel jobs keep the
            // addresses of its elements until run_kernels has finished.
            blocks = zr::asset_blocks(p.selected, c.aggregation_type);
            grouped = true;
        }
        if (!blocks.empty()) {
            // The checks on aggregation type and method names sit inside this branch, so a table
            // without blocks skips them and still gets its columns, named as requested.
            if (!zr::valid_aggregation_type(c.aggregation_type)) zr::raise_aggregation_type();
            if (family == Family::advance) {
                auto m = find_method(method, kAdvanceNames);
                if (!m) zp::raise(PyExc_Exception, "Invalid type in 'aggregation_methods'.");
                // The lookup goes through the module at each call, so a function put in place of
                // the imported one is the one used; kernel_of then decides whether a compiled loop
                // stands for it.
                py::object func = G(kAdvanceNames[*m]);
                auto kernel = zr::kernel_of(func);
                // past_value is only a filler for the case without a kernel. The job then collects
                // no blocks and is dropped below, so the filler is never run.
                zr::KernelJob job{kernel.value_or(fe::RollingFeature::past_value), out, p.rows, {}};
                for (auto &b : blocks) {
                    // The choice is made block by block: within one method some assets may go to
                    // the compiled loop and others through apply_function, each writing only its
                    // own readings.
                    if (kernel && zr::prepare_kernel(b, p.window, c.min_periods)) {
                        job.blocks.push_back(&b);  // computed with the other kernels, after the last method
                    } else {
                        scatter(out, p.rows, b, zr::apply_function(b, p.window, c.min_periods, func));
                    }
                }
                if (!job.blocks.empty()) deferred.push_back(std::move(job));
            } else {
                // The table index, not the caller's object, supplies the name from here on, so the
                // comparisons below work on a plain C++ string.
                auto m = family == Family::simple ? find_method(method, kSimpleNames) : find_method(method, kHigherNames);
                if (!m) zp::raise(PyExc_Exception, "Invalid type in 'aggregation_methods'.");
                const std::string name = family == Family::simple ? kSimpleNames[*m] : kHigherNames[*m];
                for (auto &b : blocks) {
                    py::array values;
                    if (name == "quantile_25") values = zr::rolling_quantile(b, p.window, c.min_periods, 0.25);
                    else if (name == "quantile_75") values = zr::rolling_quantile(b, p.window, c.min_periods, 0.75);
                    else if (name == "quantile_range") {
                        // Upper minus lower quartile of the same window; a window where either is
                        // missing gives a missing range, as NaN carries through the subtraction.
                        py::object tmp1 = zr::rolling_quantile(b, p.window, c.min_periods, 0.25);
                        py::object tmp2 = zr::rolling_quantile(b, p.window, c.min_periods, 0.75);
                        values = tmp2 - tmp1;
                    } else {
                        values = zr::pandas_statistic(b, p.window, c.min_periods, name.c_str());
                    }
                    scatter(out, p.rows, b, values);
                }
            }
        }
        // Happens after the values of the pass are placed or deferred and keeps one name per
        // variable, in the order of the matrix columns of this pass.
        p.assembly.add(names);
    }
    // Has to come after the loop, when all jobs are collected, and before frame, which reads the
    // matrix. Until this call the columns of the deferred methods still hold NaN.
    zr::run_kernels(deferred, zr::kernel_threads());
    py::object result = p.assembly.frame();
    if (family == Family::simple) {
        // Only the simple family returns dates as text. Fractions of a second are lost in the
        // date-time format, while an integer date such as 1600 becomes "1600".
        py::object dates = result[py::str("datetime")];
        static const zp::LazyAttr kIsDatetime{"pandas.api.types", "is_datetime64_any_dtype"};
        if (kIsDatetime()(dates.attr("dtype")).cast<bool>())
            result[py::str("datetime")] = dates.attr("dt").attr("strftime")("%Y-%m-%d %H:%M:%S");
        else
            result[py::str("datetime")] = dates.attr("astype")(py::str("str"));
    }
    return result;
}

// Takes a single pass, so the matrix has one column per pair name. For three variables that is
// three pairs under correlation and six under covariance, where each variable is also paired with
// itself.
py::object pairwise(bool correlation, const Call &c) {
    Prepared p = prepare(c, zr::DateMessage::wide_spaced);
    py::str word(correlation ? "correlation" : "covariance");
    py::list names = zr::pair_names(c.variable_clms, word, p.window_text);
    std::vector<zr::AssetBlock> blocks = zr::asset_blocks(p.selected, c.aggregation_type);
    // Sized by the names, so zr::pairwise has to deliver the same number of columns in the same
    // order for scatter to stay inside the matrix.
    auto out = missing(p.rows, names.size());
    if (!blocks.empty() && !zr::valid_aggregation_type(c.aggregation_type)) zr::raise_aggregation_type();
    for (auto &b : blocks) scatter(out.mutable_data(), p.rows, b, zr::pairwise(b, p.window, c.min_periods, correlation));
    p.assembly.whole = out;
    p.assembly.add(names);
    return p.assembly.frame();
}

constexpr const char *kSig =
    "(df, rolling_window_size, variable_clms, asset_id_clm, date_clm, date_clm_format=None, min_periods=None, "
    "aggregation_type='time', aggregation_methods=None)";
constexpr const char *kPairSig =
    "(df, rolling_window_size, variable_clms, asset_id_clm, date_clm, date_clm_format=None, min_periods=None, "
    "aggregation_type='time')";

const char *const kDocTail =
    "\n\nParameters\n----------\ndf : the sensor table (one row per reading). A date column that is neither "
    "'int64' nor of a date-time type is parsed with `date_clm_format` and the parsed column is written back "
    "into `df` (it stays there when a later step fails).\nrolling_window_size : a count of readings, a time span "
    "such as '30D', or seconds under 'incident'.\nvariable_clms : list of the variable column names.\n"
    "asset_id_clm, date_clm : the asset id and date column names.\ndate_clm_format : the format of text dates.\n"
    "min_periods : least number of present values a window needs (None: the window length for a count window, "
    "1 for a time span).\naggregation_type : 'time', 'record' or 'incident' (integer dates read as seconds).\n\n"
    "Returns the columns 'asset_id', 'datetime', the variables and the statistic columns "
    "(variable__method__window), one row per reading in the sensor table's row order; readings that share an "
    "asset and a date each get the statistics of their own window (stable date order).";

// ---- the transformers ----------------------------------------------------------------

// Every setting goes to the module functions as given.
struct StatsParams {
    py::object rolling_window_size, sensor_feature_columns, asset_id_column, sensor_datetime_column,
        sensor_datetime_format, aggregation_type;
    template <class D>
    static void declare_common(D &d) {
        d.param("rolling_window_size", &StatsParams::rolling_window_size, zp::required, "The window handed to the module function.");
        d.param("sensor_feature_columns", &StatsParams::sensor_feature_columns, nullptr, "The variable column names (`variable_clms`).");
        d.param("asset_id_column", &StatsParams::asset_id_column, nullptr, "The asset id column (`asset_id_clm`).");
        d.param("sensor_datetime_column", &StatsParams::sensor_datetime_column, nullptr, "The date column (`date_clm`).");
        d.param("sensor_datetime_format", &StatsParams::sensor_datetime_format, nullptr, "The format of text dates (`date_clm_format`).");
        d.param("aggregation_type", &StatsParams::aggregation_type, "time", "'time', 'record' or 'incident'.");
    }
    template <class D>
    static void declare(D &d) {
        declare_common(d);
    }
};

// Its declare hides the one of the base, which is why it calls declare_common itself; leaving that
// out would drop the shared settings.
struct AdvanceParams : StatsParams {
    py::object aggregation_methods;
    template <class D>
    static void declare(D &d) {
        StatsParams::declare_common(d);
        d.param("aggregation_methods", &AdvanceParams::aggregation_methods, nullptr, "The method names, or None for the default list.");
    }
};

// The window is left out on purpose for the callers to add, since one passes the setting whole and
// the other one window at a time. Reading as StatsParams works for all three classes because they
// declare the same shared settings.
py::dict function_kwargs(py::object self, py::object X) {
    py::dict kw;
    const auto p = zp::read<StatsParams>(self);
    kw["df"] = X;
    kw["variable_clms"] = p.sensor_feature_columns;
    kw["asset_id_clm"] = p.asset_id_column;
    kw["date_clm"] = p.sensor_datetime_column;
    kw["date_clm_format"] = p.sensor_datetime_format;
    kw["aggregation_type"] = p.aggregation_type;
    return kw;
}

py::object finish_output(py::object self, py::object frame) {
    // Names and values are both taken before the attribute is set, so a failure while converting
    // the frame leaves the names of the last successful output in place.
    py::list names(frame.attr("columns"));
    py::object values = frame.attr("values");
    self.attr("_feature_names") = names;
    return values;
}

py::object transform_single(const char *function, py::object self, py::object X) {
    py::dict kw = function_kwargs(self, X);
    kw["rolling_window_size"] = zp::read<StatsParams>(self).rolling_window_size;
    py::object frame = G(function)(**kw);
    return finish_output(self, frame);
}

// Calls the module function once per window and joins the frames from left to right. An empty
// window list runs nothing and gives an empty array and an empty name list.
py::object transform_advance(py::object self, py::object X) {
    py::object pd = zp::lib::pandas();
    py::object running = pd.attr("DataFrame")();
    py::list keys;
    keys.append(py::str("datetime"));
    keys.append(py::str("asset_id"));
    // four or more windows would clash again on the suffixed variable names
    py::list windows(zp::read<StatsParams>(self).rolling_window_size);
    // With variable v, the second window turns v into v_x and v_y, the third adds a plain v again,
    // and a fourth would split that v into names already taken. The check precedes the loop, so
    // nothing is computed and X is untouched when it raises.
    if (windows.size() >= 4)
        zp::raise(PyExc_ValueError,
                  "AdvanceSummaryStats joins at most three window sizes: from the fourth on, the variable columns "
                  "clash again on the names '<variable>_x' and '<variable>_y' of the earlier joins; got " +
                      std::to_string(windows.size()) + " window sizes");
    for (py::handle w : windows) {
        py::dict kw = function_kwargs(self, X);
        kw["rolling_window_size"] = w;
        kw["aggregation_methods"] = zp::read<AdvanceParams>(self).aggregation_methods;
        py::object frame = G("advance_summary_statistics")(**kw);
        // The running frame starts without columns, so the missing "datetime" marks the first
        // window, whose frame is taken over unjoined.
        if (zp::contains(running.attr("columns"), py::str("datetime")))
            running = running.attr("merge")(frame, py::arg("on") = keys);
        else
            running = frame;
    }
    return finish_output(self, running);
}

// The transformers' _transform_input_data, one handle per class.
using TransformHandle = zp::Method<py::object(py::object, py::object)>;

// The function name is a template argument so that each class gets a plain function of its own.
// Such an argument has to name an object with static storage, not a string literal, hence the two
// character arrays below.
template <const char *Function>
py::object transform_with(py::object self, py::object X) {
    return transform_single(Function, self, X);
}
constexpr char kSimple[] = "simple_summary_statistics";
constexpr char kHigherOrder[] = "higher_order_summary_statistics";
const TransformHandle kTransformSimple{
    "_transform_input_data", "(self, X)", transform_with<kSimple>,
    "The frame of simple_summary_statistics (looked up in this module at every call) for the sensor table X, as "
    "an array; sets `_feature_names` after success. A text date column of X is parsed in place."};
const TransformHandle kTransformHigherOrder{
    "_transform_input_data", "(self, X)", transform_with<kHigherOrder>,
    "The frame of higher_order_summary_statistics (looked up in this module at every call) for the sensor table "
    "X, as an array; sets `_feature_names` after success. A text date column of X is parsed in place."};
const TransformHandle kTransformAdvance{
    "_transform_input_data", "(self, X)", transform_advance,
    "The per-window frames of advance_summary_statistics joined on 'datetime' and 'asset_id' (inner join, "
    "suffixes '_x' / '_y'), as an array; sets `_feature_names` after success."};

void define_transformer(py::module_ &m, const char *name, const TransformHandle &transform, const std::string &doc) {
    zp::ClassBuilder c(m, name, {zp::lib::sklearn_base().attr("BaseEstimator"), zp::lib::sklearn_base().attr("TransformerMixin")},
                       doc);
    // The handle's address tells the classes apart, so the transform must be passed by reference
    // to the constant itself; a copy would select the other constructor.
    if (&transform == &kTransformAdvance) {
        c.init<AdvanceParams>([](zp::Args &a) {
            py::object self = a.self();
            py::object w = zp::read<StatsParams>(self).rolling_window_size;
            // Only a list is left as it is. A tuple such as (3, 5) is wrapped too and then counts
            // as one window. The wrapping happens at construction, not when the setting is changed
            // later.
            if (!py::isinstance<py::list>(w)) {
                py::list l;
                l.append(w);
                self.attr("rolling_window_size") = l;
            }
            self.attr("_feature_names") = py::none();
        });
    } else {
        c.init<StatsParams>([](zp::Args &a) { a.self().attr("_feature_names") = py::none(); });
    }
    c.def(transform);
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
          "Returns the transformer; nothing is learned.");
    c.def(
        "transform", "(self, X, y=None)",
        [h = &transform](py::object self, py::object X, py::object) { return (*h)(self, X); },
        "The feature table of X as a two-dimensional array (one row per reading, in X's row order).");
    c.def(
        "_update_param", "(self, attr, value)",
        [](py::object self, py::object attr, py::object value) { py::setattr(self, attr, value); },
        "Sets the attribute named `attr` to `value`, unchanged.");
    // A caller that changes the returned list changes what the next call returns, until another
    // transform stores a new one.
    c.def("get_feature_names", "(self)", [](py::object self) { return self.attr("_feature_names"); },
          "The column names of the last successful output (the stored list itself), None before.");
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The preprocessing module of failure prediction: rolling-window statistics per asset of a sensor "
              "table (simple, higher-order, advanced, correlation and covariance) and the transformers "
              "SimpleSummaryStats, HigherOrderStats and AdvanceSummaryStats.";
    // Binding comes first, since all later lookups by name, including those of the transformers,
    // go through this module object.
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions",
                     {"rate_of_change", "corr_coefficient", "first_location_of_maximum", "last_location_of_maximum",
                      "count_below_mean", "count_above_mean", "mean_second_derivate_central", "mean_change",
                      "mean_abs_change", "abs_energy", "trend_slop", "sum_of_change", "absoluate_sum_of_changes",
                      "delta_diff", "past_value"});

    // Has no captures of its own, so each function below takes a copy; that matters because this
    // local variable is gone once the module is set up.
    auto call_of = [](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f,
                      py::object mp, py::object t) { return Call{df, w, v, a, d, f, mp, t}; };
    zp::def(
        m, "simple_summary_statistics", kSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t, py::object methods) { return summary(Family::simple, call_of(df, w, v, a, d, f, mp, t), methods); },
        std::string("Rolling mean, max, min, median, std, sum and count per asset (the default list; only these "
                    "names are accepted). The 'datetime' column is returned as text: '%Y-%m-%d %H:%M:%S' for "
                    "date-times, the digits for integer dates.") + kDocTail);
    zp::def(
        m, "higher_order_summary_statistics", kSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t, py::object methods) { return summary(Family::higher, call_of(df, w, v, a, d, f, mp, t), methods); },
        std::string("Rolling sum, skew, kurt, quantile_25, quantile_75 and quantile_range per asset (the default "
                    "list; only these names are accepted).") + kDocTail);
    zp::def(
        m, "advance_summary_statistics", kSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t, py::object methods) { return summary(Family::advance, call_of(df, w, v, a, d, f, mp, t), methods); },
        std::string("Rolling change, energy, location and correlation features per asset through the window feature "
                    "functions of this module (looked up by name at every call; the module's own functions run in "
                    "a C++ rolling loop, any other through pandas' rolling apply). Default: the first thirteen of "
                    "rate_of_change, sum_of_change, absoluate_sum_of_changes, trend_slop, abs_energy, "
                    "mean_abs_change, mean_change, mean_second_derivate_central, count_above_mean, "
                    "count_below_mean, last_location_of_maximum, first_location_of_maximum, corr_coefficient, "
                    "delta_diff, past_value.") + kDocTail);
    zp::def(
        m, "correlation_statistics", kPairSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t) { return pairwise(true, call_of(df, w, v, a, d, f, mp, t)); },
        std::string("Rolling Pearson correlation of every pair of distinct variables per asset "
                    "(var_i__var_j__correlation__window, numpy's triu order with k=1).") + kDocTail);
    zp::def(
        m, "covariance_statistics", kPairSig,
        [call_of](py::object df, py::object w, py::object v, py::object a, py::object d, py::object f, py::object mp,
                  py::object t) { return pairwise(false, call_of(df, w, v, a, d, f, mp, t)); },
        std::string("Rolling sample covariance of every pair of variables, variances included, per asset "
                    "(var_i__var_j__covariance__window, numpy's triu order).") + kDocTail);

    const char *const tail =
        " The transformer learns nothing: `transform` calls the module function with keyword arguments "
        "(df=X itself, so a text date column of X is parsed in place) and returns the values of its frame; "
        "`get_feature_names` gives the frame's column names.";
    // The classes hold only the function's name and resolve it on each transform, so they follow a
    // replaced module function.
    define_transformer(m, "SimpleSummaryStats", kTransformSimple,
                       std::string("Rolling simple summary statistics of a sensor table.") + tail);
    define_transformer(m, "HigherOrderStats", kTransformHigherOrder,
                       std::string("Rolling higher-order statistics of a sensor table.") + tail);
    define_transformer(m, "AdvanceSummaryStats", kTransformAdvance,
                       std::string("Rolling advanced statistics of a sensor table, once per window size (a list; "
                                   "a single value is wrapped into a new one-element list), the frames joined "
                                   "on 'datetime' and 'asset_id'.") + tail);
}
