// The engine interpolator: fills the gaps of every value column of a series table with
// one of the engine's six batch interpolators.
#include <limits>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/engine_columns.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Access to this module's own names. `logger` is set at load, but `morva` and
// `morva_interpolators` may be absent, which is why those two are fetched through `engine_name`.
zp::Globals G;

// A module name bound only when the engine client imported: Python's NameError when it
// is absent.
py::object engine_name(const char *name) { return G.global(name); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// default_value has a field because `construct` may replace it with 0.0 and `get_transform` has to
// read the value that is then in force.
struct InterpolatorParams {
    py::object default_value;
    template <class D>
    static void declare(D &d) {
        d.param("interpolator_type", "nearest",
                "One of 'linear', 'cubic', 'nearest', 'next', 'prev', 'fill' (any case); the type in use is the "
                "entry 'interpolator_type' of all_args.");
        // The spelling is part of the interface: the catalogue classes built on this one pass the
        // keyword under exactly this name. Only the copy in all_args is called append_transform.
        d.param("append_tranform", false, "Keep the input columns and append the filled ones.");
        d.param("ts_icol_loc", -1, "-1 (no time stamp column) or [position of the input's time stamp column].");
        d.param("ts_ocol_loc", -1, "-1 (no time stamps in the output) or [position of the output's time stamps].");
        d.param("debug", false, "Print and log diagnostics.");
        d.param("missing_val_identifier", kNaN, "The marker of a missing cell (NaN cells are missing too).");
        d.param("default_value", &InterpolatorParams::default_value, 0.0,
                "The value of 'prev' and 'next' where no previous or next value exists, and the fill value of "
                "'cubic'; None, or a value equal to the marker, means 0.0.");
        d.var_keyword("kwargs");
    }
};

// True and False pass, since Python's bool derives from int. NumPy's float64 passes as a subclass
// of float, while None, strings and NumPy's integer scalars do not.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// Checks the settings of 'fill' and collects the keywords in all_args. With the type 'fill', an
// imputer_fill_type must be 'mean', 'median' or 'value'. With another type, either of the two
// imputer keywords is an error.
void construct(zp::Args &a) {
    py::object self = a.self();
    py::dict K = a.var_kwargs();
    py::object type = a["interpolator_type"];
    self.attr("input_missing_val_identifier") = a["missing_val_identifier"];
    // Fetched at construction, so creating an interpolator without the engine client ends in a
    // NameError here and not later in `transform`.
    self.attr("morva_interpolators") = engine_name("morva_interpolators");
    // Case counts here, although `get_transform` lowers the name. 'Fill' together with
    // imputer_fill_type takes the error branch; 'Fill' alone is accepted and fills with the
    // constant 0.0.
    const bool exactly_fill = type.equal(py::str("fill"));
    if (K.contains("imputer_fill_type") && exactly_fill) {
        py::object kind = K["imputer_fill_type"];
        self.attr("imputer_fill_type") = kind;
        const bool value = kind.equal(py::str("value"));
        if (!value && !kind.equal(py::str("mean")) && !kind.equal(py::str("median")))
            zp::raise_catalogue("VERERIVEZIRU0062E");
        if (value && K.contains("imputer_fill_value")) {
            py::object v = K["imputer_fill_value"];
            self.attr("imputer_fill_value") = v;
            if (!is_number(v)) zp::raise_catalogue("VERERIVEZIRU0066E");
        } else {
            // For 'mean' and 'median' no constant can be known before a column is seen, so None
            // holds the place until `fill_column` computes one. For 'value' without a number the
            // constant is 0.0.
            self.attr("imputer_fill_value") = value ? py::object(py::float_(0.0)) : py::object(py::none());
        }
    } else if ((K.contains("imputer_fill_type") || K.contains("imputer_fill_value")) && !exactly_fill) {
        zp::raise_catalogue("VERERIVEZIRU0064E");
    } else {
        self.attr("imputer_fill_type") = "value";
        self.attr("imputer_fill_value") = 0.0;
    }
    py::object dv = a["default_value"];
    // Keeps the marker from being written back as a filled value: with missing_val_identifier=-1
    // and default_value=-1, 'prev' would otherwise put -1 into a leading gap. With the default
    // marker NaN, a default_value of 0.0 stays as it is.
    if (dv.is_none() || dv.equal(a["missing_val_identifier"])) self.attr("default_value") = 0.0;
    K["interpolator_type"] = type;
    K["append_transform"] = a["append_tranform"];
    // From here on the type in use is the entry in this dictionary, not the interpolator_type
    // attribute; `fill_column` passes the dictionary to `get_transform` for each column.
    self.attr("all_args") = K;
    self.attr("_timeseries") = py::none();
    self.attr("_timestamps") = py::none();
    if (py::bool_(a["debug"]))
        G("logger").attr("debug")(py::str("Interpolator called with ") + py::str(K));
}

// Makes a new engine interpolator on each call, from two sources: the type comes from kwargs, the
// constants from self. 'cubic', 'next' and 'prev' use default_value, 'fill' uses
// imputer_fill_value, and 'linear' and 'nearest' take no constant.
py::object get_transform(py::object self, py::object kwargs) {
    py::object type = kwargs[py::str("interpolator_type")];
    const std::string t = py::str(type.attr("lower")());
    py::object fns = self.attr("morva_interpolators");
    py::object dv = zp::read<InterpolatorParams>(self).default_value;
    if (t == "linear") return fns.attr("linear")();
    // The conversion turns an integer 0 into 0.0 for 'cubic'; 'next' and 'prev' receive
    // default_value in the type it was given.
    if (t == "cubic") return fns.attr("cubic")(py::arg("fill_value") = py::float_(dv));
    if (t == "nearest") return fns.attr("nearest")();
    if (t == "next") return fns.attr("next")(py::arg("default_value") = dv);
    if (t == "prev") return fns.attr("prev")(py::arg("default_value") = dv);
    if (t == "fill") return fns.attr("fill")(self.attr("imputer_fill_value"));
    return py::none();
}
const zp::Method kGetTransform{"_getTransform", "(self, kwargs)", get_transform,
                               "The engine interpolator named by kwargs['interpolator_type'] (any case), or None "
                               "for another name."};

// The per-column worker that `transform` hands to `engine_columns`: one column goes in, its filled
// values come out as a NumPy array. It keeps the current series and model on self, and each column
// overwrites those of the one before, so two transforms must not run on one instance at the same
// time.
py::object fill_column(py::handle self_h, const zm::column_array &column, py::ssize_t) {
    py::object self = py::reinterpret_borrow<py::object>(self_h);
    py::object np = zp::lib::numpy();
    py::dict all_args = self.attr("all_args");
    // 'mean' and 'median' are computed anew for each column from its cells that are not NaN: [1,
    // NaN, 3] gives the constant 2.0. With 'value' the constant set by the constructor is left
    // alone.
    if (py::object(all_args[py::str("interpolator_type")]).equal(py::str("fill"))) {
        py::object kind = self.attr("imputer_fill_type");
        if (kind.equal(py::str("mean")))
            self.attr("imputer_fill_value") = np.attr("nanmean")(column);
        else if (kind.equal(py::str("median")))
            self.attr("imputer_fill_value") = np.attr("nanmedian")(column);
    }
    // Must follow the block above, because `get_transform` reads imputer_fill_value at this
    // moment; called earlier it would use the constant of the previous column, or None for the
    // first.
    py::object model = kGetTransform(self, all_args);
    self.attr("model") = model;
    py::object series = engine_name("morva").attr("time_series")(column);
    self.attr("_timeseries") = series;
    // the engine's own marker: the caller's marker is already NaN here
    py::object filled = series.attr("fillna")(model, py::float_(kNaN));
    return filled.attr("to_df")()[py::str("value")].attr("to_numpy")();
}

// Sets the rules for reading the table and leaves the walk over its columns to `engine_columns`,
// with `fill_column` doing the filling. As `fit` learns nothing, this works without it, and the
// mean or median used is that of the table given here, not of an earlier one.
py::object transform(py::object self, py::object X) {
    zm::ColumnRules rules;
    rules.as_float = true;
    // `fill_column` depends on this: nanmean, nanmedian and the fill itself look for NaN, so a
    // marker such as -1 has to be NaN by then or it would count as a value.
    rules.marker_to_nan = true;
    // The text is both printed and logged. The print appears whatever the logger's level, while
    // the log entry is held back at the level set when the module loads.
    rules.debug = [](py::handle self, py::handle table) {
        py::str text = py::str(py::type::handle_of(self)) + py::str(" transform \n X==") + py::str(table);
        py::print(text);
        G("logger").attr("debug")(text);
    };
    rules.bad_time_column = [](py::handle, py::handle position) {
        zp::raise_catalogue_of(PyExc_AssertionError, "ZENTRATS0029E", py::make_tuple(py::str(position)));
    };
    // A report only: unlike the rule above, this one prints the position and does not raise.
    rules.out_of_range = [](py::handle position) {
        py::print(py::str("Timestamp output location is outside range ts_ocol_loc=") + py::str(position));
    };
    return zm::engine_columns(self, X, rules, fill_column);
}

// Works on a copy of `__dict__`, so blanking the engine objects leaves the live instance usable.
// `model` is in the state as None even if no transform has run yet.
py::object get_state(py::object self) {
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(py::dict(self.attr("__dict__")).ptr()));
    for (const char *engine_object : {"_timeseries", "model", "morva_interpolators"}) state[engine_object] = py::none();
    return std::move(state);
}

// The order matters: the saved state carries None for morva_interpolators, so the module has to be
// bound after the update. Restoring therefore needs the engine client and raises NameError without
// it. `model` and `_timeseries` remain None until a column is filled.
py::object set_state(py::object self, py::dict state) {
    self.attr("__dict__").attr("update")(state);
    self.attr("morva_interpolators") = engine_name("morva_interpolators");
    return py::none();
}

// Builds a new list on each call, so a caller may change the one received. A type added here also
// needs a branch in `get_transform`, which answers None for a name it does not know.
py::list interpolator_types() {
    py::list types;
    for (const char *t : {"linear", "cubic", "prev", "next", "nearest", "fill"}) types.append(t);
    return types;
}

// Makes at most two attempts and logs a warning for each failure, so the module still loads
// without the engine client and the gap shows only when an interpolator is constructed. `logger`
// must already be set on the module.
void import_engine(py::module_ &m) {
    py::object os = zentra::py::import_module("os");
    py::object logger = m.attr("logger");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            // the client must not start the engine at import: it starts at its first use
            os.attr("environ")["MORVA_LAZY_JVM"] = "true";
            py::object morva = zentra::py::import_module("zentra_ts_libs.deps.morva");
            py::object fns = zentra::py::import_module("zentra_ts_libs.deps.morva.functions.interpolators");
            // Reached only when both imports have succeeded, so the two names are bound together
            // and not one without the other.
            m.attr("morva") = morva;
            m.attr("morva_interpolators") = fns;
            return;
        } catch (py::error_already_set &e) {
            // Errors outside Exception, such as KeyboardInterrupt, end the import at once and are
            // not retried.
            if (!e.matches(PyExc_Exception)) throw;
            logger.attr("warning")(attempt == 0 ? "Exception importing morva" : "Exception importing morva twice");
            logger.attr("warning")(e.value());
        }
    }
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The engine interpolator: gap filling of series tables by the engine's batch interpolators.";
    G.bind(m);
    m.attr("logging") = zentra::py::import_module("logging");
    m.attr("os") = zentra::py::import_module("os");
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    import_engine(m);

    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "TarvoInterpolator", {base.attr("TransformerMixin"), base.attr("BaseEstimator")},
                       "Fills the missing cells of every value column of a series table with an interpolator of "
                       "the engine: 'linear', 'cubic', 'nearest', 'next', 'prev' or 'fill'. Each value column "
                       "becomes an engine series (the row position is its time), is filled, and is placed as "
                       "'tran_<position>' after the kept input columns (append_tranform) or alone, with the time "
                       "stamps at ts_ocol_loc. Extra keywords go to all_args; 'imputer_fill_type' ('mean', "
                       "'median', 'value') and 'imputer_fill_value' choose the constant of 'fill'.");
    c.init<InterpolatorParams>(construct);
    c.def(kGetTransform);
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("all_args"); },
          "all_args itself (not a copy).");
    // The keywords must include interpolator_type, since `fill_column` reads that entry and a
    // missing one is a KeyError. set_params(interpolator_type='cubic') switches the type, while
    // default_value and the imputer settings stay as the constructor left them.
    c.def(
        "set_params", "(self, **params)",
        [](py::object self, py::dict params) {
            self.attr("all_args") = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
            return self;
        },
        "Replaces all_args by exactly the given keywords; no attribute changes.");
    // Static, so that the forecasting pipeline can ask the class itself; creating an instance
    // would need the engine client.
    c.def_static(
        "get_param_dist", "(size=None)",
        [](py::object) {
            py::dict d;
            d["interpolator_type"] = interpolator_types();
            return d;
        },
        "{'interpolator_type': the six types}; size is not used.");
    c.def_static(
        "get_param_ranges", "()",
        [] {
            py::dict ranges, categorical;
            ranges["interpolator_type"] = interpolator_types();
            categorical["interpolator_type"] = py::make_tuple(0, 5, 0);
            return py::make_tuple(ranges, categorical);
        },
        "(ranges, categorical indices) of 'interpolator_type'.");
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
          "Returns the interpolator; nothing is learnt.");
    c.def("transform", "(self, X)", transform,
          "The filled table as a float64 array, laid out by append_tranform and ts_ocol_loc (the caller's table is "
          "not changed).");
    c.def("__getstate__", "(self)", get_state, "The attributes without the engine objects.");
    c.def("__setstate__", "(self, state)", set_state, "Restores the attributes and rebinds the engine module.");
    c.finish();
}
