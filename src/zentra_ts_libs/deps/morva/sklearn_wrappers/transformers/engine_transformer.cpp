// The engine series transformer: one engine series transform (differencing, constant
// fill, shift, noise, z-score) applied to every value column of a series table.
#include <cmath>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/engine_columns.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Applies one engine transform to the value columns of a table, with its settings kept in the
// instance's all_args dict and read again at each call. transform hands the table to
// zm::engine_columns together with its rules and the callback transform_column. That callback
// pairs one column with the shared _timestamps in a small frame, runs it through kTransform, which
// picks the engine call by transform_name, and turns the result back into a float64 array. The
// constructor leaves _timestamps at None, so it must hold the tick column before transform_column
// or shift_amount runs. Names such as morva and logger are looked up through G, which the module
// initialiser binds first.
zp::Globals G;

// A module name bound only when the engine client imported: Python's NameError when it
// is absent.
py::object engine_name(const char *name) { return G.global(name); }


struct TransformerParams {
    template <class D>
    static void declare(D &d) {
        d.param("transform_name", "awgn_noise",
                "'difference', 'fill_na', 'shift', 'awgn_noise', 'mwgn_noise' or 'z_score'; the transform in use is "
                "the entry 'transform_name' of all_args.");
        d.param("append_tranform", true, "Keep the input columns and append the transformed ones.");
        d.param("ts_icol_loc", -1, "-1 (no time stamp column) or [position of the input's time stamp column].");
        d.param("ts_ocol_loc", -1, "-1 (no time stamps in the output) or [position of the output's time stamps].");
        d.var_keyword("kwargs");
    }
};

void construct(zp::Args &a) {
    py::object self = a.self();
    py::dict K = a.var_kwargs();
    self.attr("debug") = K.contains("debug") ? py::object(K["debug"]) : py::object(py::bool_(false));
    // all_args refers to the same dict as K, so the two entries written below show up in it, and
    // any debug entry stays among the settings. The parameter is spelled append_tranform but its
    // key is append_transform; code that reads the dict needs the key's spelling.
    self.attr("all_args") = K;
    K["transform_name"] = a["transform_name"];
    K["append_transform"] = a["append_tranform"];
    self.attr("_timeseries") = py::none();
    self.attr("_timestamps") = py::none();
}

void debug_text(py::handle self, const py::str &text) {
    G("logger").attr("debug")(text);
    py::print(text);
}

bool has(const py::dict &d, const char *key) { return d.contains(key); }

// The shift amount in ticks: a stored amount from 0 up to 1 is a fraction of the
// series, converted once and stored; 1 or more (and a negative number of ticks) stays.
py::object shift_amount(py::object self, py::dict all_args) {
    if (!has(all_args, "shift_amount")) {
        // The default is written into all_args, so after the first shift get_model_params reports
        // 1 as well.
        all_args["shift_amount"] = 1;
    } else {
        const double amount = py::float_(all_args["shift_amount"]).cast<double>();
        if (amount >= 0.0 && amount < 1.0) {
            // With 250 time stamps an amount of 0.05 gives 12.5, cut to 12 ticks. The 12 replaces
            // the 0.05 in all_args, so a later table of another length is also shifted by 12
            // ticks. Truncation means a small fraction of a short series becomes 0: 0.05 of 15
            // rows is 0.75, stored as 0.
            const double ticks = amount * static_cast<double>(zp::length(self.attr("_timestamps")));
            all_args["shift_amount"] = py::int_(static_cast<std::int64_t>(std::trunc(ticks)));
        }
    }
    return all_args["shift_amount"];
}

// Builds the engine series first and keeps it in _timeseries, then chooses the engine call by
// name. The series therefore exists, and the attribute is replaced, even when the name turns out
// to be invalid.
py::object engine_transform(py::object self, py::object frame, py::object) {
    py::object series = engine_name("morva").attr("time_series")(frame, py::arg("ts_column") = "timestamp",
                                                       py::arg("value_column") = "value");
    self.attr("_timeseries") = series;
    py::dict all_args = self.attr("all_args");
    const bool debug = py::bool_(self.attr("debug"));
    py::str cls = py::str(py::type::handle_of(self));
    if (debug) debug_text(self, cls + py::str(" transform \n TimeSeries=="));
    if (debug) debug_text(self, cls + py::str(" transform \n ==") + py::str(all_args["transform_name"]));
    py::object name = all_args["transform_name"];
    // The type check comes first, so a name that is not a string matches no branch and ends in the
    // ValueError below instead of being compared.
    auto is = [&](const char *n) { return PyUnicode_Check(name.ptr()) && name.equal(py::str(n)); };
    if (is("fill_na")) {
        // Here the default 0 is stored in all_args, while the shift branch below uses 0 for the
        // call only and leaves the dict as it was.
        if (!has(all_args, "default_value")) all_args["default_value"] = 0;
        return series.attr("fillna")(engine_name("morva_interpolators").attr("fill")(all_args["default_value"]));
    }
    if (is("shift")) {
        py::object amount = shift_amount(self, all_args);
        py::object fill = has(all_args, "default_value") ? py::object(all_args["default_value"]) : py::object(py::int_(0));
        return series.attr("shift")(py::arg("shift_amount") = amount, py::arg("default_value") = fill);
    }
    if (is("awgn_noise")) {
        // Only the settings that are present are passed, so an absent mean or stdev is left to the
        // builder's own default. The setting stdev goes to the engine under the keyword sd.
        py::dict kw;
        if (has(all_args, "mean")) kw["mean"] = py::float_(all_args["mean"]);
        if (has(all_args, "stdev")) kw["sd"] = py::float_(all_args["stdev"]);
        return series.attr("transform")(engine_name("morva_transformers").attr("awgn")(**kw));
    }
    // These three take no settings. The engine's builder has the same name as the transform except
    // for mwgn_noise, which is built by mwgn.
    for (const char *n : {"mwgn_noise", "difference", "z_score"})
        if (is(n)) {
            const char *builder = std::string(n) == "mwgn_noise" ? "mwgn" : n;
            return series.attr("transform")(engine_name("morva_transformers").attr(builder)());
        }
    zp::raise(PyExc_ValueError, py::str("Invalid 'transform_name' {0} specified.").format(name));
}
const zp::Method kTransform{"_transform", "(self, ts_val_df, gateway_context=None)", engine_transform,
                            "The engine series of the frame ts_val_df (columns 'timestamp', 'value') transformed by "
                            "all_args['transform_name']; gateway_context is not used."};

// Runs one column through the engine and returns its values as float64. The position argument is
// not needed, since the result depends on the column, the time stamps and the settings alone.
py::object transform_column(py::handle self_h, const zm::column_array &column, py::ssize_t) {
    py::object self = py::reinterpret_borrow<py::object>(self_h);
    py::object np = zp::lib::numpy(), pd = zp::lib::pandas();
    py::dict data;
    data["timestamp"] = self.attr("_timestamps");
    data["value"] = column;
    py::list order;
    order.append("timestamp");
    order.append("value");
    // Fixed types give the engine integer ticks and double values whatever the table held. pandas
    // refuses to cast a missing time stamp to int64, so such a table raises here.
    py::dict types;
    types["timestamp"] = "int64";
    types["value"] = "float64";
    py::object frame = pd.attr("DataFrame")(data, py::arg("columns") = order).attr("astype")(types);
    py::object result = kTransform(self, frame, py::none()).attr("to_df")();
    py::object values = result[py::str("value")].attr("to_numpy")(py::arg("dtype") = "float64");
    py::object name = py::dict(self.attr("all_args"))["transform_name"];
    if (PyUnicode_Check(name.ptr()) && name.equal(py::str("difference"))) {
        // the differenced series lacks the first tick: the column's first cell goes back in front
        py::list first;
        // A column of four cells starting with 5.0 comes back with three differences, and putting
        // 5.0 in front restores four values, in line with the time stamps and the other columns.
        // An empty column has no first cell, so NaN is used and data()[0] is not read.
        first.append(column.size() ? py::float_(column.data()[0]) : py::float_(std::nan("")));
        values = np.attr("concatenate")(py::make_tuple(np.attr("array")(first), values));
    }
    return values;
}

py::object transform(py::object self, py::object X) {
    zm::ColumnRules rules;
    rules.as_float = false;
    rules.marker_to_nan = false;
    rules.debug = [](py::handle self, py::handle table) {
        py::object all_args = py::reinterpret_borrow<py::object>(self).attr("all_args");
        py::print(all_args);
        G("logger").attr("debug")(all_args);
        py::str text = py::str(py::type::handle_of(self)) + py::str(" transform \n X==") + py::str(table);
        G("logger").attr("debug")(text);
        py::print(text);
    };
    // A bad input position raises and ends the call, whereas a bad output position, handled by
    // out_of_range below, is only printed and logged as a warning.
    rules.bad_time_column = [](py::handle, py::handle position) {
        zp::raise(PyExc_RuntimeError,
                  "Improper timestamp column(<0 or >#featurs) for input data. Input timestamp col=" +
                      std::to_string(position.cast<std::int64_t>()) + ".");
    };
    rules.out_of_range = [](py::handle position) {
        py::str text = py::str("Timestamp output location is outside range ts_ocol_loc=") + py::str(position);
        py::print(text);
        G("logger").attr("warning")(text);
    };
    return zm::engine_columns(self, X, rules, transform_column);
}

// The names must match the branches of engine_transform, or a search would be offered a name that
// raises ValueError. Their order counts too, because get_param_ranges refers to them by position.
// Each call builds a new list, so a caller may change the one it gets.
py::list transform_names() {
    py::list names;
    for (const char *n : {"difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"}) names.append(n);
    return names;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The engine series transformer: one engine series transform applied to every value column of a table.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}, {"check_array", "sklearn.utils.validation", "check_array"}});
    m.attr("logging") = zentra::py::import_module("logging");
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    // At this level the debug records are dropped, so debug text shows through the py::print
    // beside each logger call unless the level is lowered.
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;
    // A failed import of the engine client is logged and the module still loads; the error then
    // comes when a transform looks the name up. The names are bound one by one, so those imported
    // before the failure stay available. The logger has to exist before this block because the
    // handler uses it.
    try {
        m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
        m.attr("morva_interpolators") = zentra::py::import_module("zentra_ts_libs.deps.morva.functions.interpolators");
        m.attr("morva_transformers") = zentra::py::import_module("zentra_ts_libs.deps.morva.functions.transformers");
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // are not logged as a failed import.
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("warning")("Exception importing zentra_ts_libs.deps.morva");
        logger.attr("warning")(e.value());
    }

    // TransformerMixin supplies fit_transform on top of the fit and transform defined below.
    zp::ClassBuilder c(m, "TarvoTransformer", {zp::lib::sklearn_base().attr("TransformerMixin")},
                       "Applies one engine series transform to every value column of a series table: "
                       "'difference', 'fill_na' (the constant all_args['default_value'], 0 when absent), 'shift' "
                       "(all_args['shift_amount'] ticks, 1 when absent; an amount from 0 up to 1 is a fraction of "
                       "the first table's rows, converted once and stored), 'awgn_noise' (all_args 'mean' and "
                       "'stdev'), 'mwgn_noise' or 'z_score'. Each column becomes an engine series with the table's "
                       "time stamps; the results ('tran_<position>') follow the kept input columns "
                       "(append_tranform) or stand alone, with the time stamps at ts_ocol_loc. The settings are "
                       "read from all_args at transform time; get_model_params reports them.");
    c.init<TransformerParams>(construct);
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("all_args"); },
          "all_args itself (not a copy).");
    c.def_classmethod(
        "get_param_dist", "(cls, size=None)",
        [](py::object, py::object) {
            py::dict d;
            d["transform_name"] = transform_names();
            // These amounts are all below 1, so shift_amount reads them as fractions of the
            // series: 0.1499 of 100 rows is 14 ticks.
            d["shift_amount"] = zp::lib::numpy().attr("arange")(0.0, 0.15, 0.0001);
            return d;
        },
        "{'transform_name': the six names, 'shift_amount': numpy.arange(0.0, 0.15, 0.0001)}; size is not used.");
    c.def_classmethod(
        "get_param_ranges", "(cls)",
        [](py::object) {
            py::dict ranges, categorical;
            ranges["transform_name"] = transform_names();
            ranges["shift_amount"] = py::make_tuple(0.0, 0.15, 0.0001);
            // 0 and 5 are the first and last positions in transform_names, so adding a name there
            // means raising the 5.
            categorical["transform_name"] = py::make_tuple(0, 5, 0);
            return py::make_tuple(ranges, categorical);
        },
        "(ranges, categorical indices).");
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
          "Returns the transformer; nothing is learnt.");
    c.def("transform", "(self, X)", transform,
          "The transformed table as a float64 array, laid out by append_tranform and ts_ocol_loc.");
    c.def(kTransform);
    c.finish();
}
