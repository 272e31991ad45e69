// extract_features: one row of calculator features per episode.  The episodes are ordered
// by one stable sort of (episode id, time); the calculators with a kernel run on the sorted
// float64 columns with the GIL released, the others on the episode's Series in this thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "episode_features.hpp"
#include "zentra/features/episode_rows.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/domain/window_values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace ep = zentra::features::episodes;

namespace episode_features {

namespace {

// Turns long time-series tables into one row of features per episode. extract_features picks the
// calculators and data columns and hands over to table_mode or dict_mode; both get their row order
// from episodes_of and their values from compute_all, then build a pandas frame. compute_all
// resolves each calculator first, runs the kernels over sorted raw columns with the GIL released,
// and calls Python for what is left. Both routes write to flat arrays with the same index, and a
// set object takes precedence over the cell at that index. define_extraction must bind the module
// globals before the first call.
constexpr const char *kFunctionsModule = "zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions";

// Bound by define_extraction. The mapper is fetched through it while a call runs, so the lookup
// depends on the module's state at that moment and not at import.
zp::Globals G;

// The two tables of this type are searched differently: kPandas by the text of a string,
// kFunctions by fetching the attribute of that name and comparing object identity later. Two names
// may share one kernel.
struct Named {
    const char *name;
    ep::Calc calc;
};

// pandas' aggregations by the name mapper hands back.
const Named kPandas[] = {
    {"mean", ep::Calc::pd_mean}, {"median", ep::Calc::pd_median}, {"std", ep::Calc::pd_std},
    {"skew", ep::Calc::pd_skew}, {"kurt", ep::Calc::pd_kurt},     {"sum", ep::Calc::pd_sum},
    {"max", ep::Calc::pd_max},   {"min", ep::Calc::pd_min},       {"count", ep::Calc::pd_count},
};

// The functions of the functions module that have a kernel here, by their name there.
const Named kFunctions[] = {
    {"sum_values", ep::Calc::sum_values},
    {"minimum", ep::Calc::minimum},
    {"maximum", ep::Calc::maximum},
    {"variance", ep::Calc::variance},
    {"kurtosis", ep::Calc::kurtosis},
    {"absoluate_sum_of_changes", ep::Calc::absolute_sum_of_changes_nan_removed},
    {"abs_energy", ep::Calc::abs_energy},
    {"mean_abs_change", ep::Calc::mean_abs_change},
    {"mean_change", ep::Calc::mean_change},
    {"mean_second_derivate_central", ep::Calc::mean_second_derivative_central},
    {"mean_second_derivative_central", ep::Calc::mean_second_derivative_central},
    {"count_above_mean", ep::Calc::count_above_mean},
    {"count_below_mean", ep::Calc::count_below_mean},
    {"last_location_of_maximum", ep::Calc::last_location_of_maximum},
    {"last_location_of_minimum", ep::Calc::last_location_of_minimum},
    {"first_location_of_maximum", ep::Calc::first_location_of_maximum},
    {"first_location_of_minimum", ep::Calc::first_location_of_minimum},
    {"longest_strike_below_mean", ep::Calc::longest_strike_below_mean},
    {"longest_strike_above_mean", ep::Calc::longest_strike_above_mean},
    {"percentage_of_reoccurring_datapoints_to_all_datapoints", ep::Calc::percentage_of_reoccurring_datapoints},
    {"percentage_of_reoccurring_values_to_all_values", ep::Calc::percentage_of_reoccurring_values},
    {"sum_of_reoccurring_values", ep::Calc::sum_of_reoccurring_values},
    {"sum_of_reoccurring_data_points", ep::Calc::sum_of_reoccurring_data_points},
    {"variance_larger_than_standard_deviation", ep::Calc::variance_larger_than_standard_deviation},
    {"has_duplicate_max", ep::Calc::has_duplicate_max},
    {"has_duplicate_min", ep::Calc::has_duplicate_min},
    {"has_duplicate", ep::Calc::has_duplicate},
    {"length", ep::Calc::length},
};

py::object builtin(const char *name) { return zp::lib::builtins().attr(name); }

// Compares with Python's own `!=`, so labels of any type work and an error raised by the
// comparison reaches the caller.
bool not_equal(py::handle a, py::handle b) { return zp::py_compare(a, b, Py_NE); }

// Joins with Python's `+`, so "speed" and "mean" give "speed__mean", while an integer label raises
// TypeError instead of being turned into text.
py::object concat_name(py::handle label, py::handle calc) {
    PyObject *left = PyNumber_Add(label.ptr(), py::str("__").ptr());
    if (!left) throw py::error_already_set();
    // PyNumber_Add returns a new reference; stealing it here releases the intermediate text even
    // when the second addition throws.
    py::object l = py::reinterpret_steal<py::object>(left);
    PyObject *whole = PyNumber_Add(l.ptr(), calc.ptr());
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(whole);
}

// Resolves what mapper hands back to a kernel, or -1 for the Series route.  Every result is
// kept alive in `held` for the whole call, so identities cached by address stay valid.
class Resolver {
public:
    // Fetches the functions as objects once per Resolver, because the mapper hands back functions
    // and not names. own_ holds a reference to each, so a match by identity cannot hit a recycled
    // address.
    Resolver() {
        py::object functions = zentra::py::import_module(kFunctionsModule);
        for (const Named &f : kFunctions) {
            // A name that the module lacks is skipped; nothing then resolves to its kernel through
            // that name.
            std::optional<py::object> member = zp::try_getattr(functions, f.name);
            if (member) own_.emplace_back(*member, static_cast<std::int16_t>(f.calc));
        }
    }
    // Strings are matched by text and everything else by identity. A wrapper around a known
    // function is a different object, so it gets -1 and is called in Python; a string outside
    // kPandas also gets -1 and goes to the Series' `agg`.
    std::int16_t operator()(const py::object &r) {
        // The key is the address, not the value. The caller must therefore keep each result alive
        // while this Resolver is in use, or a new object at a reused address would inherit the old
        // kernel. Equal strings at two addresses simply get two entries.
        auto it = cache_.find(r.ptr());
        if (it != cache_.end()) return it->second;
        std::int16_t id = -1;
        if (PyUnicode_Check(r.ptr())) {
            const std::string text = r.cast<std::string>();
            for (const Named &p : kPandas)
                if (text == p.name) id = static_cast<std::int16_t>(p.calc);
        } else {
            // There is no early exit: a function reachable under two names may match twice, and
            // the last match counts.
            for (const auto &[fn, calc] : own_)
                if (fn.is(r)) id = calc;
        }
        cache_.emplace(r.ptr(), id);
        return id;
    }

private:
    std::vector<std::pair<py::object, std::int16_t>> own_;
    std::unordered_map<PyObject *, std::int16_t> cache_;
};

// The episodes of one table: ascending distinct ids, and the row positions in (id, time) order.
struct Episodes {
    py::object ids;  // pandas Index of the distinct ids, ascending
    std::vector<std::int64_t> order;
    // Holds one entry more than there are episodes: episode e owns order[starts[e]] up to, but not
    // including, order[starts[e + 1]]. With starts {0, 3, 5} there are two episodes, of 3 and 2
    // rows.
    std::vector<std::int64_t> starts;
    // The empty case is tested first because size() - 1 on an unsigned zero would wrap to a huge
    // count.
    std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Replaces ids by their rank among the sorted distinct ids, reduces the time column to doubles or
// 64-bit integers, and sorts row positions on the two. Ids [7, 3, 7] with times [2, 1, 1] give
// codes [1, 0, 1], order [1, 2, 0] and starts [0, 1, 3].
Episodes episodes_of(py::object id_column, py::object time_column) {
    py::object pd = zp::lib::pandas();
    py::object np = zp::lib::numpy();
    py::tuple ids = pd.attr("factorize")(id_column, py::arg("sort") = true);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes{py::object(ids[0])};
    Episodes out;
    out.ids = ids[1];
    const auto n_codes = static_cast<std::int64_t>(py::len(out.ids));

    ep::TimeKeys keys;
    // Declared outside the branches because `keys` receives only a pointer and a length; the
    // arrays must stay alive until order_rows has finished.
    py::array_t<double, py::array::c_style | py::array::forcecast> real;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> whole;
    py::object dtype = time_column.attr("dtype");
    std::string kind;
    // `kind` stays empty for a pandas extension type, which is no numpy dtype. Such columns, like
    // unsigned integers and objects, fall through to the ranking branch at the end.
    if (py::isinstance(dtype, np.attr("dtype"))) kind = dtype.attr("kind").cast<std::string>();
    if (kind == "f") {
        real = py::array_t<double, py::array::c_style | py::array::forcecast>(
            time_column.attr("to_numpy")(py::arg("dtype") = "float64"));
        keys.real = {real.data(), static_cast<std::size_t>(real.size())};
    } else if (kind == "i" || kind == "b") {
        // No missing mark is set here, since a numpy integer or boolean column has no value for
        // "missing".
        whole = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
            time_column.attr("to_numpy")(py::arg("dtype") = "int64"));
        keys.whole = {whole.data(), static_cast<std::size_t>(whole.size())};
    } else if (kind == "M" || kind == "m") {
        // Dates and durations are compared through their underlying integers; one column has one
        // unit, so integer order is time order.
        whole = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
            np.attr("asarray")(time_column.attr("to_numpy")()).attr("view")("i8"));
        keys.whole = {whole.data(), static_cast<std::size_t>(whole.size())};
        // NaT is stored as the smallest int64. Without the mark it would count as the earliest
        // time instead of a missing one.
        keys.missing = std::numeric_limits<std::int64_t>::min();
        keys.has_missing_mark = true;
    } else {
        // any other kind: the rank of each time among the distinct times, -1 for missing
        py::tuple t = pd.attr("factorize")(time_column, py::arg("sort") = true);
        // Times ["b", "a", None] become [1, 0, -1]; only their order is used afterwards, so ranks
        // are enough.
        whole = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(py::object(t[0]));
        keys.whole = {whole.data(), static_cast<std::size_t>(whole.size())};
        keys.missing = -1;
        keys.has_missing_mark = true;
    }
    {
        ::zentra::py::WithoutGil released;
        // Works on raw buffers and C++ vectors alone, which is what allows the GIL to be released
        // around it. A Python call added to this block would need the GIL back.
        ep::order_rows({codes.data(), static_cast<std::size_t>(codes.size())}, n_codes, keys, out.order,
                       out.starts);
    }
    return out;
}

// The float64 data of a column, or nothing when the column takes the Series route.
std::optional<py::array_t<double>> float_column(const py::object &column) {
    py::object np = zp::lib::numpy();
    py::object dtype = column.attr("dtype");
    // Only exact float64 qualifies. An int64 or float32 column goes to the Series route, where the
    // calculator sees the column's own type.
    if (!dtype.equal(np.attr("dtype")("float64"))) return std::nullopt;
    // The flags guarantee a contiguous buffer, copying a strided column if need be, because
    // compute_all indexes the data pointer directly by row position.
    return py::array_t<double, py::array::c_style | py::array::forcecast>(column.attr("to_numpy")());
}

// Turns a kernel result into the matching Python scalar. Booleans travel in the integer field,
// where anything but zero means True.
py::object cell_object(const ep::Cell &c) {
    switch (c.kind) {
        case ep::Kind::real: return py::float_(c.real);
        case ep::Kind::integer: return py::int_(c.integer);
        case ep::Kind::boolean: return py::bool_(c.integer != 0);
    }
    return py::none();
}

// Every (episode, calculator, column) value of one table: kernels where there is one and the
// column is float64, else the calculator on the episode's Series (rows in time order with
// their labels).  values[(e * n_calcs + k) * n_columns + j]; `objects` holds the Series route.
struct Values {
    std::vector<ep::Cell> cells;
    std::vector<py::object> objects;  // set where the cell took the Series route
};

// Works in four steps whose order matters: resolve all calculators, run the kernels without the
// GIL, raise the warnings once the GIL is back, then run the Python calculators. With C = 2 and J
// = 3, episode 1, calculator 0, column 2 lies at (1 * 2 + 0) * 3 + 2 = 8.
Values compute_all(const py::object &table, const std::vector<py::object> &columns, const Episodes &eps,
                   const std::vector<py::object> &calc_names) {
    const std::size_t E = eps.size(), C = calc_names.size(), J = columns.size();
    py::object mapper = G("mapper");
    Resolver resolve;
    // Keeps a reference to each mapper result until the function returns. This satisfies the
    // Resolver's address cache and lets the Series route reuse the same object without asking the
    // mapper again.
    std::vector<py::object> found(E * C);
    std::vector<std::int16_t> calcs(E * C, -1);
    for (std::size_t e = 0; e < E; ++e)
        for (std::size_t k = 0; k < C; ++k) {
            found[e * C + k] = mapper(calc_names[k]);  // looked up anew for every episode
            // Stored per episode as well as per calculator, since the mapper may answer
            // differently from one call to the next.
            calcs[e * C + k] = resolve(found[e * C + k]);
        }

    std::vector<py::array_t<double>> sources;
    std::vector<char> on(J, 0);
    for (std::size_t j = 0; j < J; ++j) {
        // Without calculators no column is even looked up in the table.
        std::optional<py::array_t<double>> data = C ? float_column(table[columns[j]]) : std::nullopt;
        // An empty array stands in for a column on the Series route, so that `sources` keeps the
        // same index as `columns`.
        sources.push_back(data ? *data : py::array_t<double>());
        on[j] = data ? 1 : 0;
    }
    Values out;
    out.cells.assign(E * C * J, ep::Cell{});
    out.objects.resize(E * C * J);
    {
        // The data pointers are taken while the GIL is still held; `sources` owns the arrays and
        // outlives this block.
        std::vector<const double *> raw(J, nullptr);
        for (std::size_t j = 0; j < J; ++j)
            if (on[j]) raw[j] = sources[j].data();
        ::zentra::py::WithoutGil released;
        std::vector<std::vector<double>> gathered(J);
        const std::size_t rows = eps.order.size();
        for (std::size_t j = 0; j < J; ++j)
            if (on[j]) gathered[j].resize(rows);
        const unsigned threads = zentra::parallel::thread_count(rows * J, 1 << 18, 256);
        // Each thread writes its own range of row positions in every gathered column, so the
        // threads share no element and need no lock.
        zentra::parallel::parallel_for(rows, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = 0; j < J; ++j) {
                if (!on[j]) continue;
                const double *from = raw[j];
                double *to = gathered[j].data();
                // Puts values into episode and time order: order [1, 2, 0] over [10, 20, 30] gives
                // [20, 30, 10]. Each episode is then one contiguous run delimited by `starts`.
                for (std::size_t i = begin; i < end; ++i) to[i] = from[static_cast<std::size_t>(eps.order[i])];
            }
        });
        ep::compute_cells(gathered, on, eps.starts, calcs, C, out.cells);
    }
    // numpy's warning where the function warns, in episode, calculator and column order
    for (std::size_t e = 0; e < E; ++e)
        for (std::size_t k = 0; k < C; ++k)
            for (std::size_t j = 0; j < J; ++j)
                if (calcs[e * C + k] >= 0 && on[j] && out.cells[(e * C + k) * J + j].warned) zp::warn_mean_of_empty();

    // the Series route
    py::object np = zp::lib::numpy();
    for (std::size_t e = 0; e < E; ++e) {
        // Episodes whose values all came from kernels are skipped, which saves building their
        // sub-table.
        bool any = false;
        for (std::size_t k = 0; k < C && !any; ++k)
            for (std::size_t j = 0; j < J && !any; ++j) any = calcs[e * C + k] < 0 || !on[j];
        if (!any) continue;
        const auto b = static_cast<py::ssize_t>(eps.starts[e]), n = static_cast<py::ssize_t>(eps.starts[e + 1]) - b;
        py::array_t<std::int64_t> positions(n);
        std::copy(eps.order.begin() + b, eps.order.begin() + b + n, positions.mutable_data());
        // Selects by position, so repeated or unsorted row labels do no harm and the rows keep
        // their labels.
        py::object rows = table.attr("take")(positions);
        for (std::size_t k = 0; k < C; ++k)
            for (std::size_t j = 0; j < J; ++j) {
                // Leaving the object null is the sign for later readers to use the cell instead.
                if (calcs[e * C + k] >= 0 && on[j]) continue;
                py::object series = rows[columns[j]];
                const py::object &f = found[e * C + k];
                // An exception from a calculator ends the whole extraction. A calculator that
                // returns None or 0 still sets an object, because later tests look for a null
                // pointer and not for Python truth.
                out.objects[(e * C + k) * J + j] = PyUnicode_Check(f.ptr()) ? series.attr("agg")(f) : f(series);
            }
    }
    return out;
}

// One feature column of the table: a typed array when every value came from a kernel with one
// result kind, else the values as objects (the table library infers the column type).
py::object feature_column(const Values &v, std::size_t E, std::size_t C, std::size_t J, std::size_t k,
                          std::size_t j) {
    auto at = [&](std::size_t e) { return (e * C + k) * J + j; };
    bool typed = true;
    ep::Kind kind = ep::Kind::real;
    // The first episode sets the kind and the others must agree. Integer, integer gives an int64
    // array; integer, real goes through the list, from which pandas infers float64.
    for (std::size_t e = 0; e < E && typed; ++e) {
        if (v.objects[at(e)]) typed = false;
        else if (e == 0) kind = v.cells[at(e)].kind;
        else if (v.cells[at(e)].kind != kind) typed = false;
    }
    if (!typed) {
        py::list out;
        for (std::size_t e = 0; e < E; ++e) out.append(v.objects[at(e)] ? v.objects[at(e)] : cell_object(v.cells[at(e)]));
        // Passing through a Series makes pandas choose the type from the values, and to_numpy then
        // drops the index.
        return zp::lib::pandas().attr("Series")(out, py::arg("dtype") = py::none()).attr("to_numpy")();
    }
    switch (kind) {
        case ep::Kind::real: {
            py::array_t<double> a(static_cast<py::ssize_t>(E));
            for (std::size_t e = 0; e < E; ++e) a.mutable_data()[e] = v.cells[at(e)].real;
            return a;
        }
        case ep::Kind::integer: {
            py::array_t<std::int64_t> a(static_cast<py::ssize_t>(E));
            for (std::size_t e = 0; e < E; ++e) a.mutable_data()[e] = v.cells[at(e)].integer;
            return a;
        }
        case ep::Kind::boolean: {
            py::array_t<bool> a(static_cast<py::ssize_t>(E));
            for (std::size_t e = 0; e < E; ++e) a.mutable_data()[e] = v.cells[at(e)].integer != 0;
            return a;
        }
    }
    return py::none();
}

// The caller's `header` must list the id column first and then the features calculator by
// calculator, since the names are attached by position.
py::object table_mode(const py::object &X, const py::object &column_id, const py::object &column_sort,
                      const std::vector<py::object> &columns, const std::vector<py::object> &calc_names,
                      const py::list &header) {
    py::object pd = zp::lib::pandas();
    py::object print = builtin("print");
    Episodes eps = episodes_of(X[column_id], X[column_sort]);
    const std::size_t E = eps.size(), C = calc_names.size(), J = columns.size();
    if (E == 0) {
        // no row: labelling the empty frame fails as the table library says
        py::object frame = pd.attr("DataFrame")(py::list());
        print(frame);
        frame.attr("columns") = header;
        return frame.attr("set_index")(column_id);
    }
    Values v = compute_all(X, columns, eps, calc_names);
    py::dict data;
    // Integer keys hold the places until the labels are set: ids at 0 and feature (k, j) at 1 + k
    // * J + j. With J = 3, calculator 1 on column 0 lands at 4.
    data[py::int_(0)] = eps.ids;
    std::size_t position = 1;
    for (std::size_t k = 0; k < C; ++k)
        for (std::size_t j = 0; j < J; ++j) data[py::int_(position++)] = feature_column(v, E, C, J, k, j);
    py::object frame = pd.attr("DataFrame")(data);
    // Printed before the labels are set, so the output shows the integer positions as column
    // names.
    print(frame);
    frame.attr("columns") = header;
    return frame.attr("set_index")(column_id);
}

// Treats each attribute as a table with its own episodes, collects (value, id, name) triples and
// lets the pivot line the episodes up across attributes. This is why the tables need not hold the
// same ids.
py::object dict_mode(const py::object &X, const py::object &column_id, const py::object &column_sort,
                     const py::object &column_value, const std::vector<py::object> &attributes,
                     const std::vector<py::object> &calc_names) {
    py::object pd = zp::lib::pandas();
    py::list triples;
    const std::size_t C = calc_names.size();
    for (const py::object &attribute : attributes) {
        py::object table = X[attribute];
        Episodes eps = episodes_of(table[column_id], table[column_sort]);
        const std::size_t E = eps.size();
        if (E == 0 || C == 0) continue;
        std::vector<py::object> names;
        for (const py::object &calc : calc_names) names.push_back(concat_name(attribute, calc));
        // A single value column makes J equal to 1, so the index shrinks to e * C + k below.
        Values v = compute_all(table, {column_value}, eps, calc_names);
        py::list ids = eps.ids.attr("tolist")();
        for (std::size_t e = 0; e < E; ++e)
            for (std::size_t k = 0; k < C; ++k) {
                const std::size_t at = e * C + k;
                py::object value = v.objects[at] ? v.objects[at] : cell_object(v.cells[at]);
                triples.append(py::make_tuple(value, ids[e], names[k]));
            }
    }
    py::object frame = pd.attr("DataFrame")(triples);
    py::list labels;
    for (const char *l : {"value", "id", "column"}) labels.append(py::str(l));
    // With no triple at all the frame has no columns, and assigning three labels raises
    // ValueError.
    frame.attr("columns") = labels;
    builtin("print")(frame);
    // pivot rejects a repeated (id, column) pair. Ids are distinct within one attribute's table,
    // and the attribute is part of the column name.
    return frame.attr("pivot")(py::arg("index") = "id", py::arg("columns") = "column", py::arg("values") = "value");
}

py::object extract_features(py::object X, py::object column_id, py::object column_sort, py::object column_value,
                            py::object column_kind, py::object settings, py::object n_jobs) {
    (void)column_kind;
    zp::require_worker_count(n_jobs, zp::Where::argument("extract_features", "n_jobs"));  // no pool of its own
    std::vector<py::object> calc_names;
    for (py::handle item : settings.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // Settings {"mean": None, "quantile": [{"q": 0.1}]} leave just "mean".
        if (kv[1].is_none()) calc_names.push_back(kv[0]);
    }
    // Tests for the exact type: a dict subclass takes the table path and fails there unless it has
    // `columns`.
    const bool dictionary = Py_TYPE(X.ptr()) == &PyDict_Type;
    std::vector<py::object> columns;
    if (dictionary) {
        for (py::handle key : X) columns.push_back(py::reinterpret_borrow<py::object>(key));
    } else {
        for (py::handle label : X.attr("columns"))
            if (not_equal(label, column_id) && not_equal(label, column_sort))
                columns.push_back(py::reinterpret_borrow<py::object>(label));
    }
    py::list header;
    // Built before any calculation, so a label that cannot be joined with text fails early. In
    // dictionary mode it is printed but not used for the result.
    header.append(column_id);
    for (const py::object &calc : calc_names)
        for (const py::object &column : columns) header.append(concat_name(column, calc));
    builtin("print")(header);
    if (dictionary) return dict_mode(X, column_id, column_sort, column_value, columns, calc_names);
    return table_mode(X, column_id, column_sort, columns, calc_names, header);
}

}  // namespace

void define_extraction(py::module_ &m) {
    G.bind(m);
    // Places `mapper` in the module, where compute_all looks it up through G.
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_name_map", {"mapper"});
    zp::def(m, "extract_features",
            "(X, column_id, column_sort, column_value, column_kind, default_fc_parameters, n_jobs)", extract_features,
            "\nOne row of calculator features per episode.\n\n"
            "Only the calculators of `default_fc_parameters` whose value is None are computed (feature names carry "
            "no parameters, so entries with a parameter list yield nothing and their names are never looked up); "
            "each is found with `mapper` anew for every episode and applied to every data column of the episode, "
            "its rows in ascending `column_sort` order (rows without an episode id belong to no episode, rows "
            "without a time come last).\n\n"
            "Table mode (X a data frame): the data columns are every column but `column_id` and `column_sort`; "
            "the result has one row per episode in ascending id order, the index named after `column_id`, and "
            "the columns `label__calculator` calculator by calculator.  Dictionary mode (X exactly a dict of "
            "attribute tables with the columns `column_id`, `column_sort` and `column_value`): the columns are "
            "`attribute__calculator` in ascending order, the index is named \"id\" and the column axis "
            "\"column\", and an episode missing from an attribute table has NaN there.\n\n"
            "Prints the header list and the assembled table (in pandas' printed form).  `column_kind` and "
            "`n_jobs` have no effect; the calculators with a kernel of their own run on the thread pool.");
}

}  // namespace episode_features
