/*
 * Computes rolling-window statistics per asset. asset_blocks sorts the selected readings by asset
 * and date and cuts them into one block per asset; each block then caches its pandas rolling
 * object and, once prepare_kernel accepts it, a column-major copy of its values with window
 * bounds. Known functions on numeric blocks run as native kernels over many columns in parallel
 * without the GIL, and everything else goes through pandas. Block results are in sorted order,
 * while run_kernels puts its values back at the original row positions.
 */
#include "zentra/domain/rolling_statistics.hpp"
#include "zentra/py/gil.hpp"

#include <cmath>
#include <limits>

#include "zentra/features/window_stats.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/window_values.hpp"

namespace zentra::py::rolling {

namespace fe = zentra::features;

namespace {

const LazyModule kFunctions{"zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions"};
const LazyAttr kIsDatetime{"pandas.api.types", "is_datetime64_any_dtype"};
const LazyAttr kParentProcess{"multiprocessing", "parent_process"};

std::string date_message(const std::string &d, DateMessage m) {
    switch (m) {
        case DateMessage::single_spaced:
            // The runs of spaces inside the second wording belong to the message; the first
            // wording differs from it only in spacing.
            return "The '" + d +
                   "' column should either be in shifts or timestamps. Either provide integer values for shifts or "
                   "datetime.datetime values for timestamps in '" +
                   d + "' column.If the '" + d +
                   "' column is timestamps but strings format, specify the format of date using 'date_clm_format' "
                   "variable.";
        case DateMessage::wide_spaced:
            return "The '" + d +
                   "' column should either be in shifts or timestamps.             Either provide integer values for "
                   "shifts or datetime.datetime values for timestamps in '" +
                   d + "' column.            If the '" + d +
                   "' column is timestamps but strings format, specify the format of date using             "
                   "'date_clm_format' variable.";
        case DateMessage::short_form: break;
    }
    return "The '" + d + "' column should either be in shifts or timestamps";
}

py::array float_array(py::handle values) { return array_from<double>(values); }

}  // namespace

// Integer shifts (int64) and datetime columns pass untouched; any other type, a narrower integer
// included, needs a format. The parsed dates replace the column in `df` itself, so the caller's
// frame changes.
void prepare_dates(py::object df, py::object date_clm, py::object date_clm_format, DateMessage message) {
    py::object dtype = df[date_clm].attr("dtype");
    if (dtype.equal(py::str("int64")) || kIsDatetime()(dtype).cast<bool>()) return;
    if (date_clm_format.is_none()) raise(PyExc_Exception, date_message(py::str(date_clm), message));
    py::object parsed = lib::pandas().attr("to_datetime")(df[date_clm], py::arg("format") = date_clm_format);
    df[date_clm] = parsed;
}

// Puts the asset in column 0, the date in column 1 and the variables from column 2 on, the layout
// asset_blocks reads by position. `variable_clms` must be a list, since Python adds only a list to
// a list.
py::object select_columns(py::object df, py::object asset_id_clm, py::object date_clm, py::object variable_clms) {
    py::list keys;
    keys.append(asset_id_clm);
    keys.append(date_clm);
    py::object columns = keys + variable_clms;
    return df[columns];
}

bool is_incident(py::handle t) { return py::reinterpret_borrow<py::object>(t).equal(py::str("incident")); }

bool valid_aggregation_type(py::handle t) {
    py::object o = py::reinterpret_borrow<py::object>(t);
    return o.equal(py::str("time")) || o.equal(py::str("record")) || o.equal(py::str("incident"));
}

void raise_aggregation_type() { raise(PyExc_Exception, "Please provide a valid aggregation_type."); }

// A window of 5 becomes "5s", a time offset. It fits the datetime labels that asset_blocks makes
// for incidents by reading the dates as seconds.
py::object incident_window(py::object window, py::handle t) {
    if (!is_incident(t)) return window;
    return py::str(window) + py::str("s");
}

py::object join_name(py::handle a, py::handle b, py::handle c) {
    py::str sep("__");
    return py::reinterpret_borrow<py::object>(a) + sep + py::reinterpret_borrow<py::object>(b) + sep +
           py::reinterpret_borrow<py::object>(c);
}

// The dates as a sort key: their values when numpy orders them (missing dates last, as
// sort_index puts them), else their ranks with the missing ones last.
py::object date_key(py::object dates) {
    py::object values = dates.attr("to_numpy")();
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "M" || kind == "m") return values;
    // Ranking by "first" gives equal dates rising ranks in row order, so ties keep their input
    // order here as well.
    return dates.attr("rank")(py::arg("method") = "first", py::arg("na_option") = "bottom").attr("to_numpy")();
}

// Sorts all readings once and cuts the result at each change of asset, so the blocks come out in
// ascending asset order with dates ascending inside each.
std::vector<AssetBlock> asset_blocks(py::object selected, py::handle aggregation_type) {
    py::object pd = lib::pandas();
    py::object np = lib::numpy();
    const auto all = py::slice(0, std::nullopt, std::nullopt);
    py::object positional = selected.attr("reset_index")(py::arg("drop") = true);
    py::object asset_col = positional.attr("iloc")[py::make_tuple(all, 0)];
    py::object date_col = positional.attr("iloc")[py::make_tuple(all, 1)];
    // the asset codes in groupby's order (ascending ids, -1 for no id), then one stable sort by
    // (asset, date) for all readings
    py::tuple factorized = pd.attr("factorize")(asset_col, py::arg("sort") = true);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes(factorized[0]);
    py::object uniques = factorized[1];
    // lexsort treats its last key as the primary one, so this orders by asset code first and by
    // date within an asset. perm[k] is the position in `selected` of the k-th sorted row.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> perm(
        np.attr("lexsort")(py::make_tuple(date_key(date_col), codes)));
    py::object sorted = positional.attr("take")(perm);
    py::object dates = sorted.attr("iloc")[py::make_tuple(all, 1)];
    // For incidents a date of 90 becomes 1970-01-01 00:01:30, which lets pandas measure the window
    // in time rather than in rows.
    py::object labels = is_incident(aggregation_type) ? pd.attr("to_datetime")(dates, py::arg("unit") = "s") : dates;
    py::object variables = sorted.attr("iloc")[py::make_tuple(all, py::slice(2, std::nullopt, std::nullopt))];
    const std::int64_t *c = codes.data();
    const std::int64_t *p = perm.data();
    const std::size_t n = static_cast<std::size_t>(perm.size());
    std::vector<AssetBlock> blocks;
    // Each pass takes one run [s, e) of equal codes. Sorted codes -1, -1, 0, 0, 1 give the runs
    // [0, 2), [2, 4) and [4, 5), of which the last two become blocks.
    for (std::size_t s = 0; s < n;) {
        std::size_t e = s + 1;
        while (e < n && c[p[e]] == c[p[s]]) ++e;
        // Rows without an asset id have code -1 and are dropped, so their positions occur in no
        // block's `rows`.
        if (c[p[s]] >= 0) {
            AssetBlock b;
            b.asset = uniques[py::int_(c[p[s]])];
            py::slice rows_slice(static_cast<py::ssize_t>(s), static_cast<py::ssize_t>(e), 1);
            b.dates = dates.attr("iloc")[rows_slice];
            py::object index = pd.attr("Index")(labels.attr("iloc")[rows_slice], py::arg("name") = date_col.attr("name"));
            // The dates become the index because an offset window such as "5s" is measured along
            // it.
            b.frame = variables.attr("iloc")[rows_slice].attr("set_axis")(index, py::arg("axis") = 0);
            // Keeps the original position of each sorted row; run_kernels needs it to write
            // results back.
            b.rows.assign(p + s, p + e);
            blocks.push_back(std::move(b));
        }
        s = e;
    }
    return blocks;
}

// The rolling object is made once per block, and later calls get it whatever window they pass, so
// a block must be used with a single window and min_periods.
py::object rolling_of(AssetBlock &b, py::object window, py::object min_periods) {
    if (!b.roll) b.roll = b.frame.attr("rolling")(window, py::arg("min_periods") = min_periods);
    return b.roll;
}

// A matching name is not enough: `func` must also be the very object the functions module holds
// under that name. A caller's own function that shares the name therefore still runs as written.
std::optional<fe::RollingFeature> kernel_of(py::handle func) {
    py::object name = attr_or(func, "__name__", py::none());
    if (!py::isinstance<py::str>(name)) return std::nullopt;
    auto f = fe::rolling_feature(name.cast<std::string>());
    if (!f) return std::nullopt;
    py::object own = attr_or(kFunctions(), name, py::none());
    if (!own.is(py::reinterpret_borrow<py::object>(func))) return std::nullopt;
    return f;
}

py::array pandas_statistic(AssetBlock &b, py::object window, py::object min_periods, const char *name) {
    py::object r = rolling_of(b, window, min_periods).attr(name)();
    return float_array(r.attr("to_numpy")(py::arg("dtype") = "float64"));
}

py::array rolling_quantile(AssetBlock &b, py::object window, py::object min_periods, double q) {
    py::object r = rolling_of(b, window, min_periods).attr("quantile")(q);
    return float_array(r.attr("to_numpy")(py::arg("dtype") = "float64"));
}

// Decides once per block whether the native kernels can be used, and if so copies the values and
// window bounds they read. On false the caller has to go through pandas.
bool prepare_kernel(AssetBlock &b, py::object window, py::object min_periods) {
    if (b.prepared) return b.numeric;
    py::object roll = rolling_of(b, window, min_periods);
    // Set ahead of the checks so that a refusal is remembered too and later calls return `numeric`
    // at once.
    b.prepared = true;
    b.numeric = true;
    for (py::handle dtype : b.frame.attr("dtypes")) {
        const std::string kind = py::str(attr_or(dtype, "kind", py::str("O")));
        // One column of another kind, such as objects, rules out the whole block, not just that
        // column.
        if (kind != "f" && kind != "i" && kind != "u" && kind != "b") b.numeric = false;
    }
    if (!b.numeric) return false;
    const std::size_t rows = b.size();
    const std::size_t n = py::len(b.frame.attr("columns"));
    py::array values = float_array(
        b.frame.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = lib::numpy().attr("nan")));
    const double *v = static_cast<const double *>(values.data());
    // The table is transposed so that each variable is contiguous for the kernel. With 3 rows and
    // 2 columns, row 0 of column 1 moves from v[1] to columns[3].
    b.columns.resize(rows * n);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            const double x = v[r * n + c];
            // Infinities count as missing values, as they do in pandas' own rolling code.
            b.columns[c * rows + r] = std::isinf(x) ? fe::kNaN : x;
        }
    if (rows == 0) return true;
    // The bounds come from the indexer pandas itself uses, so centring, closed sides and time
    // offsets give the same windows on both routes. The method is private to pandas and may change
    // with its version.
    py::object indexer = roll.attr("_get_window_indexer")();
    py::object minp = roll.attr("min_periods");
    if (minp.is_none()) minp = indexer.attr("window_size");
    b.min_periods = minp.cast<std::int64_t>();
    py::tuple bounds = indexer.attr("get_window_bounds")(
        py::arg("num_values") = rows, py::arg("min_periods") = minp, py::arg("center") = roll.attr("center"),
        py::arg("closed") = roll.attr("closed"), py::arg("step") = roll.attr("step"));
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> s(bounds[0]), e(bounds[1]);
    if (static_cast<std::size_t>(s.size()) != rows || static_cast<std::size_t>(e.size()) != rows) {
        b.numeric = false;  // a layout the loop does not cover: pandas computes it
        return false;
    }
    // Row r covers the sorted rows from start[r] up to but not including end[r]: a plain window of
    // 3 gives row 4 the bounds 2 and 5.
    b.start.assign(s.data(), s.data() + rows);
    b.end.assign(e.data(), e.data() + rows);
    return true;
}

namespace {

// One column of one block under one rolling kernel.
struct ColumnTask {
    fe::RollingFeature feature;
    // Borrowed: the block must stay alive and unchanged until roll_columns returns.
    const AssetBlock *b;
    std::size_t column;
};

// Runs every task's kernel over its column without the GIL on the shared pool (`work` values in
// all, at least `grain` a thread), hands each result to store(task index, column), and warns once
// when some window held no value.
template <class Store>
void roll_columns(const std::vector<ColumnTask> &tasks, std::size_t work, std::size_t grain, unsigned threads,
                  Store store) {
    bool small = false;
    {
        ::zentra::py::WithoutGil nogil;
        // One char per task lets threads write their flags without locking; a vector<bool> packs
        // neighbouring flags into shared bytes, which would be a data race.
        std::vector<char> small_of(tasks.size(), 0);
        const unsigned t = zentra::parallel::thread_count(work, grain, threads);
        zentra::parallel::parallel_for(tasks.size(), t, [&](std::size_t begin, std::size_t end) {
            // One buffer serves all tasks of a range, so `store` must copy what it needs before
            // the next task overwrites it.
            std::vector<double> column;
            for (std::size_t k = begin; k < end; ++k) {
                const ColumnTask &task = tasks[k];
                const AssetBlock &b = *task.b;
                const std::size_t rows = b.size();
                column.resize(rows);
                small_of[k] = fe::rolling_apply(task.feature,
                                                std::span<const double>(b.columns).subspan(task.column * rows, rows),
                                                b.start, b.end, b.min_periods, column);
                // `store` runs without the GIL and possibly on several threads at once: it may
                // touch no Python object, and each task must write to places of its own.
                store(k, column);
            }
        });
        for (char s : small_of) small = small || s;
    }
    // Issued after the GIL is back, because a warning is a Python call.
    if (small) warn_mean_of_empty();
}

}  // namespace

// Returns one rows x columns table per block, in the order of `blocks`. Each block must have been
// accepted by prepare_kernel, which fills the columns and bounds read here.
std::vector<py::array> run_kernel(fe::RollingFeature f, std::vector<AssetBlock *> blocks, unsigned threads) {
    std::vector<py::array> outs;
    std::vector<ColumnTask> tasks;
    std::vector<double *> out_of;  // each task's output table (rows x columns, row-major)
    std::size_t work = 0;
    for (AssetBlock *b : blocks) {
        const std::size_t rows = b->size();
        // An empty block has no values to derive the column count from, so the frame supplies it
        // and the output keeps its width.
        const std::size_t n = rows == 0 ? py::len(b->frame.attr("columns")) : b->columns.size() / rows;
        py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)});
        for (std::size_t c = 0; c < n && rows > 0; ++c) {
            tasks.push_back({f, b, c});
            // The raw pointer is taken while the GIL is held; `outs` keeps the array alive while
            // the threads write through it.
            out_of.push_back(out.mutable_data());
        }
        work += rows * n;
        outs.push_back(out);
    }
    roll_columns(tasks, work, 1 << 14, threads, [&](std::size_t k, const std::vector<double> &column) {
        // Empty blocks add no task, so column.size() is never zero here.
        const std::size_t n = tasks[k].b->columns.size() / column.size();
        for (std::size_t r = 0; r < column.size(); ++r) out_of[k][r * n + tasks[k].column] = column[r];
    });
    return outs;
}

// Runs several features in one parallel pass and writes straight into each job's caller-owned
// table. Blocks must have been accepted by prepare_kernel. Rows that belong to no block are not
// written, so they keep whatever the caller put there.
void run_kernels(const std::vector<KernelJob> &jobs, unsigned threads) {
    std::vector<ColumnTask> tasks;
    std::vector<const KernelJob *> job_of;
    std::size_t work = 0;
    for (const KernelJob &job : jobs)
        for (const AssetBlock *b : job.blocks) {
            const std::size_t rows = b->size();
            if (rows == 0) continue;
            const std::size_t n = b->columns.size() / rows;
            for (std::size_t c = 0; c < n; ++c) {
                tasks.push_back({job.feature, b, c});
                job_of.push_back(&job);
            }
            work += rows * n;
        }
    roll_columns(tasks, work, 1 << 13, threads, [&](std::size_t k, const std::vector<double> &column) {
        const KernelJob &job = *job_of[k];
        // The job's table is stored column after column with `readings` values each: with 100
        // readings, original row 7 of column 2 lands at out[207].
        double *out = job.out + tasks[k].column * job.readings;
        for (std::size_t r = 0; r < column.size(); ++r) out[static_cast<std::size_t>(tasks[k].b->rows[r])] = column[r];
    });
}

// Takes the kernel only when the function is a known one and the block is numeric; otherwise
// pandas calls `func` on the windows. Either way the rows stay in the block's sorted order.
py::array apply_function(AssetBlock &b, py::object window, py::object min_periods, py::object func) {
    if (auto f = kernel_of(func); f && prepare_kernel(b, window, min_periods))
        return run_kernel(*f, {&b}, kernel_threads())[0];
    py::object r = rolling_of(b, window, min_periods).attr("apply")(func);
    return float_array(r.attr("to_numpy")(py::arg("dtype") = "float64"));
}

py::array pairwise(AssetBlock &b, py::object window, py::object min_periods, bool correlation) {
    py::object r = rolling_of(b, window, min_periods).attr(correlation ? "corr" : "cov")();
    const std::size_t rows = b.size();
    const std::size_t n = py::len(b.frame.attr("columns"));
    py::array m = float_array(r.attr("to_numpy")(py::arg("dtype") = "float64"));
    // pandas stacks one n x n matrix per row, so 10 rows of 3 variables must give 90 values; the
    // reshape below relies on that.
    if (static_cast<std::size_t>(m.size()) != rows * n * n)
        raise(PyExc_ValueError, "the rolling pairwise statistic has an unexpected shape");
    py::object np = lib::numpy();
    // The matrices are symmetric, so the upper triangle is enough. Correlation leaves out the
    // diagonal, covariance keeps it for the variances: 3 variables give 3 and 6 columns.
    py::tuple iu = np.attr("triu_indices")(n, py::arg("k") = correlation ? 1 : 0);
    py::object cube = m.attr("reshape")(py::make_tuple(rows, n, n));
    py::object picked = cube[py::make_tuple(py::slice(0, std::nullopt, std::nullopt), iu[0], iu[1])];
    return float_array(picked);
}

// Lists the pairs in the same row-by-row order as triu_indices, so name k belongs to column k of
// `pairwise`. For correlation of a, b and c the pairs are a-b, a-c and b-c. `word` must agree with
// the flag given to `pairwise`, or names and columns differ in number.
py::list pair_names(py::handle variables, py::handle word, py::handle window_text) {
    py::list vars = py::list(py::reinterpret_borrow<py::object>(variables));
    const std::size_t n = vars.size();
    const bool correlation = py::reinterpret_borrow<py::object>(word).equal(py::str("correlation"));
    py::list names;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = correlation ? i + 1 : i; j < n; ++j) {
            py::str sep("__");
            names.append(py::reinterpret_borrow<py::object>(vars[i]) + sep + vars[j] + sep +
                         py::reinterpret_borrow<py::object>(word) + sep + py::reinterpret_borrow<py::object>(window_text));
        }
    return names;
}

// parent_process() is None only in the main process, so a multiprocessing worker gets one thread
// and several workers do not multiply the thread count.
unsigned kernel_threads() {
    if (!kParentProcess()().is_none()) return 1;
    return zentra::parallel::num_threads();
}

}  // namespace zentra::py::rolling
