// The sparse Hawkes causal estimator L0HawkesNh (also bound as L0Hawkes) and its input
// adapter.  The fit is one call of the fitting library's L0HawkesNh, looked up on the
// library module at every fit; the estimator keeps the library's result dictionary and
// reads every accessor out of it.
//
// Event type order: index i of mu, beta and both impact matrices is the i-th distinct training
// event type in ascending order (numpy's unique); `variable_names` holds their text forms in
// that order, and fit refuses a result whose `event_list` is in another order (every cause would
// be mislabelled).
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives functions access to this module's attributes by name at the time of the call. Each name
// used with G must match one assigned in the module initialiser below.
zp::Globals G;
// The adapter class object, filled in when the module initialiser finishes building the class. The
// functions below reach the converters through it.
zp::Persistent g_adapter;

const char *const kTimeSeriesModule = "zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries";

// Each name serves as both the estimator's attribute and the library's keyword, so the spelling
// must suit both. Nh has to stay at index 0: fit resolves it separately and starts its loop at 1.
// The size 16 is repeated as the bound of that loop.
const char *const kParamNames[16] = {"Nh",     "sparse_level", "decayfunc", "prior",   "itr_max", "err_threshold",
                                     "reporting_interval", "nu_mu", "nu_beta", "nu_A", "epsilon",
                                     "a_mu",   "b_mu",         "a_beta",    "b_beta",  "eta"};

// Only Nh has a typed member, because fit must test it for None. The other fifteen parameters are
// declared with a default and a text alone, and fit reads them as attributes of the estimator.
struct HawkesParams {
    py::object Nh;
    template <class D>
    static void declare(D &d) {
        d.param("Nh", &HawkesParams::Nh, nullptr,
                "Event instances kept in the history of each event; None means every earlier event (N). With None "
                "the library's qhist holds (N + 1) x N numbers (10,000 events: 800 MB).");
        d.param("sparse_level", 0.75, "Probability of a zero entry of the impact matrix under its Bernoulli prior.");
        d.param("decayfunc", "power", "Decay function, 'power' or 'exponential' (first three letters, any case).");
        d.param("prior", "gg", "Prior of base intensities and decays: 'gauss', 'gamma' or 'gg' (both).");
        d.param("itr_max", 50, "Largest number of MM iterations.");
        d.param("err_threshold", 0.0001, "Convergence threshold on the largest relative change of an iteration.");
        d.param("reporting_interval", 10, "Iterations between two residual lines.");
        d.param("nu_mu", 0.1, "L2 strength of the base intensities (ignored by the prior 'gamma').");
        d.param("nu_beta", 0.1, "L2 strength of the decays (ignored by the prior 'gamma').");
        d.param("nu_A", 0.1, "L2 strength of the impact matrix.");
        d.param("epsilon", 0.01, "Entries of the final impact matrix below it are set to 0.");
        d.param("a_mu", 1.001, "Gamma shape of the base intensities' prior (greater than 1).");
        d.param("b_mu", 0.01, "Gamma rate of the base intensities' prior (positive).");
        d.param("a_beta", 1.01, "Gamma shape of the decays' prior (greater than 1).");
        d.param("b_beta", 0.01, "Gamma rate of the decays' prior (positive).");
        d.param("eta", 2, "Exponent of the power decay (greater than 1).");
    }
};

py::object adapter() { return g_adapter.obj(); }

// np.array copies its input, so later changes to the caller's data do not reach the result.
// Numbers given as text are converted by astype, while text that is not a number raises a
// ValueError.
py::object as_float_array(py::object values) { return zp::np().attr("array")(values).attr("astype")(zp::np().attr("float64")); }

// A column position: an int as it is, a text of a decimal integer read as that integer.
py::object position(py::handle v) {
    // Python's int() does the parsing, so "1" gives 1, but a column name such as 'timestamp'
    // raises ValueError. The default column names of fit therefore suit data frames, while arrays
    // and tuples need explicit positions.
    if (py::isinstance<py::str>(v)) return zp::lib::builtins().attr("int")(v);
    return py::reinterpret_steal<py::object>([&] {
        // PyNumber_Index accepts integers and numpy integers but refuses floats, so 1.0 raises
        // TypeError instead of being truncated. It returns a new reference, or null with the error
        // set; the null must be thrown before the steal.
        PyObject *r = PyNumber_Index(v.ptr());
        if (!r) throw py::error_already_set();
        return r;
    }());
}

// The timestamps must be convertible to float64, whereas the event types keep whatever element
// type numpy gives the column.
py::object from_dataframe(py::object data, py::object ts_column, py::object value_column) {
    py::object timestamp_list = data[ts_column];
    py::object event_type_list = data[value_column];
    return py::make_tuple(as_float_array(timestamp_list), zp::np().attr("array")(event_type_list));
}

// The timestamps are copied by astype, but the event types are a view into the caller's array.
// They also keep the array's element type: in a float array, type 1 is 1.0, and its name after fit
// is "1.0".
py::object from_array(py::object data, py::object ts_column, py::object value_column) {
    py::object ts_idx = position(ts_column), value_idx = position(value_column);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object ts = data[py::make_tuple(all, ts_idx)].attr("astype")(zp::np().attr("float64"));
    py::object types = data[py::make_tuple(all, value_idx)];
    return py::make_tuple(ts, types);
}

// The tuple holds whole columns, not rows: with (times, types) the positions are 0 and 1. A
// negative position counts from the end.
py::object from_tuple(py::object data, py::object ts_column, py::object value_column) {
    py::object ts_idx = position(ts_column), value_idx = position(value_column);
    return py::make_tuple(as_float_array(data[ts_idx]), zp::np().attr("array")(data[value_idx]));
}

// The column names are fixed here, so those passed by the caller have no effect. The conversion
// itself is left to from_dataframe, looked up on the class.
py::object from_timeseries(py::object data, py::object, py::object) {
    py::object frame = data.attr("to_df")();
    return adapter().attr("from_dataframe")(frame, "timestamp", "value");
}

py::object from_tes(py::object data, py::object, py::object) {
    // Squeezing turns an N x 1 column into a flat array of N values, the shape that the other
    // converters give for a plain column.
    py::object ts = zp::np().attr("squeeze")(as_float_array(data.attr("get_ts")()));
    py::object types = zp::np().attr("squeeze")(zp::np().attr("array")(data.attr("get_eid")()));
    return py::make_tuple(ts, types);
}

// PyObject_IsInstance can run Python code and answers -1 with an error set when that fails; the
// error is thrown instead of being read as a "no".
bool is_instance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The tests run in order and the first match wins, so a subclass goes to the converter of its
// base. The converter is then called by name on the class, and all of them share one signature,
// even those that ignore the two column arguments.
py::object from_data(py::object data, py::object ts_column, py::object value_column) {
    py::object cls = adapter();
    const char *converter = nullptr;
    // the checks import no library and no module of ours that cannot have made `data`
    if (zp::lib::is_data_frame(data)) converter = "from_dataframe";
    else if (is_instance(data, zp::np().attr("ndarray"))) converter = "from_array";
    else if (PyTuple_Check(data.ptr())) converter = "from_tuple";
    else if (zp::is_instance_of(data, kTimeSeriesModule, "TimeSeries")) converter = "from_timeseries";
    else if (is_instance(data, G("tes"))) converter = "from_tes";
    // A null converter means that no test matched. A list of two columns ends up here as well,
    // since only a real tuple or a subclass of it passes the tuple test.
    if (!converter)
        zp::raise(PyExc_TypeError, std::string("L0HawkesInputDatatypeAdapter.from_data cannot convert data of type ") +
                                       Py_TYPE(data.ptr())->tp_name +
                                       ": expected a data frame, a numpy array, a tuple, a TimeSeries or a tes");
    py::object pair = cls.attr(converter)(data, ts_column, value_column);
    auto [ts, types] = zp::unpack_pair(pair);
    return py::make_tuple(ts, types);
}

// Uses the same conversion as fit, but applies no scaling factor: the strips show the timestamps
// in the caller's own units.
py::object adapter_show_points(zp::Args &a) {
    py::object pair = adapter().attr("from_data")(a["data"], a["ts_column"], a["value_column"]);
    auto [ts, types] = zp::unpack_pair(pair);
    py::dict kwargs = a.var_kwargs();
    return G("hawkes_report_tools").attr("show_multivariate_points")(ts, types, **kwargs);
}

// ---- the estimator ----

py::list text_forms(py::handle values) {
    // Turns labels into plain text so that numpy scalars and Python values compare equal: the
    // integer 3 becomes "3" from either side.
    py::list out;
    for (py::handle v : values) out.append(py::str(v));
    return out;
}

// Control runs from conversion through scaling and the library call to the order check, and only
// then is the fitted state stored. An error before the library call returns leaves the earlier
// result in place.
py::object fit(py::object self, py::object data, py::object ts_column, py::object value_column,
               py::object scaling_factor) {
    py::object library_fit = G("l0hawkeslib").attr("L0HawkesNh");
    py::object pair = adapter().attr("from_data")(data, ts_column, value_column);
    auto [timestamps, event_types] = zp::unpack_pair(pair);
    // Python division gives a new array, so the caller's timestamps are not changed. A factor of
    // 3600 turns seconds into hours, and the fitted decays and intensities then refer to hours.
    timestamps = zp::py_div(timestamps, scaling_factor);
    py::object Nh = zp::read<HawkesParams>(self).Nh;
    // The last event has len - 1 predecessors, so this value covers the full history: 1001 events
    // give 1000. The estimator's own Nh remains None, so a later fit on other data computes the
    // number afresh.
    py::object effective = Nh.is_none() ? py::int_(py::len(timestamps) - 1) : Nh;
    self.attr("effective_Nh") = effective;
    py::dict kwargs;
    // Parameters are read at each fit, so a value changed on the estimator after construction
    // takes effect in the next one.
    for (int i = 1; i < 16; ++i) kwargs[py::str(kParamNames[i])] = self.attr(kParamNames[i]);
    py::object result = library_fit(timestamps, event_types, effective, **kwargs);

    // one order of event types: the distinct training types ascending, as the library indexes them
    py::object training_types = result[py::str("training_data")][py::str("event_types")];
    // Names come from the event types that the library reports as its training data, not from the
    // caller's input. tolist turns numpy scalars into Python values before the text is taken.
    py::list names = text_forms(zp::np().attr("unique")(training_types).attr("tolist")());
    py::list library_names = text_forms(result[py::str("event_list")]);
    // If the library listed ['b', 'a'] while names is ['a', 'b'], entry 0 of mu would be credited
    // to the wrong type. The check runs before result and variable_names are assigned, so a
    // refused fit does not replace them.
    if (!zp::py_eq(names, library_names))
        zp::raise(PyExc_ValueError,
                  "the fitting library's event_list " + py::repr(library_names).cast<std::string>() +
                      " is not the distinct training event types in ascending order " +
                      py::repr(names).cast<std::string>() + ": its per-type arrays cannot be labelled");
    self.attr("result") = result;
    self.attr("variable_names") = names;
    py::object learned = result[py::str("learned_params")];
    self.attr("weighted_causal_array") = learned[py::str("A")];
    // A_epsilon fills the raw matrix, whatever its name suggests: single_causes reads it when
    // sparse is false, and A when sparse is true.
    self.attr("raw_weighted_causal_array") = learned[py::str("A_epsilon")];
    return self;
}

py::object single_causes(py::object self, py::object variable_name, py::object sparse) {
    py::object names = self.attr("variable_names");
    // The lookup compares texts, so an integer event type 3 must be asked for as "3". An unknown
    // name raises ValueError. The position found selects a row, which stands for the effect; the
    // columns are the causes.
    py::object index = names.attr("index")(variable_name);
    py::object matrix = zp::py_truth(sparse) ? self.attr("weighted_causal_array") : self.attr("raw_weighted_causal_array");
    py::object row = matrix[index];
    py::dict causes;
    const py::ssize_t count = py::len(row);
    // With names ['a', 'b', 'c'], variable 'b' and row [0.2, 0, 0.7], the result is {'b': {'a':
    // 0.2, 'b': 0, 'c': 0.7}}.
    for (py::ssize_t c = 0; c < count; ++c) causes[names[py::int_(c)]] = row[py::int_(c)];
    py::dict out;
    out[variable_name] = causes;
    return out;
}

// One Method value is both registered on the class and called by weighted_causes, so the signature
// and the behaviour are defined in one place.
const zp::Method kSingleCauses{"_get_single_variable_weighted_causes", "(self, variable_name, sparse=True)",
                               single_causes,
                               "{variable_name: {cause: weight}}: the row of variable_name (its first position in "
                               "variable_names) of the final impact matrix (sparse) or of the raw one, every cause "
                               "listed in variable_names order, zero weights and the effect itself included."};

py::object weighted_causes(py::object self, py::object variable_name, py::object sparse) {
    // None is the signal for all effects; any other value, even an empty text, is looked up as a
    // name.
    if (!variable_name.is_none()) return kSingleCauses(self, variable_name, sparse);
    py::dict out;
    for (py::handle name : self.attr("variable_names")) {
        // Each call returns a dictionary with a single effect, so update merges them without
        // collisions, in the order of variable_names.
        py::object one = kSingleCauses(self, py::reinterpret_borrow<py::object>(name), sparse);
        out.attr("update")(one);
    }
    return out;
}

// Pairs each name with the value at the name's position in the list: names ['a', 'b'] with mu
// [0.5, 0.1] give {'a': 0.5, 'b': 0.1}. This relies on the order check in fit.
py::object per_type(py::object self, const char *key) {
    py::object values = self.attr("result")[py::str("learned_params")][py::str(key)];
    py::object names = self.attr("variable_names");
    py::dict out;
    for (py::handle name : names) out[name] = values[names.attr("index")(name)];
    return out;
}

// Hands out the library's own object without copying it, so a change made by the caller would show
// in later reads. Before the first fit, result is None and the subscript raises TypeError.
py::object learned_entry(py::object self, const char *key) {
    return self.attr("result")[py::str("learned_params")][py::str(key)];
}

py::object show_triggers(zp::Args &a) {
    py::object self = a.self();
    py::object result = self.attr("result");
    py::object qself = result[py::str("learned_params")][py::str("qself")];
    py::object qhist = result[py::str("learned_params")][py::str("qhist")];
    // Timestamps and event types come from the stored training data, because instance n must mean
    // the same event there as in the rows of qself and qhist. Data passed in by the caller could
    // be ordered or scaled differently.
    py::object timestamps = result[py::str("training_data")][py::str("timestamps")];
    py::object event_types = result[py::str("training_data")][py::str("event_types")];
    py::dict kwargs = a.var_kwargs();
    return G("hawkes_report_tools").attr("show_causal_triggers_of")(a["n"], qself, qhist, timestamps, event_types,
                                                                    **kwargs);
}

py::object show_model(zp::Args &a) {
    // The keyword arguments are not checked here; a wrong name is reported by the report function
    // itself.
    py::dict kwargs = a.var_kwargs();
    return G("hawkes_report_tools").attr("show_model")(a.self().attr("result"), **kwargs);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The sparse Hawkes causal estimator L0HawkesNh and its input adapter.";
    // Binding connects G to this module, so it has to happen before any function that uses G is
    // called.
    G.bind(m);
    // numpy and pandas are exposed as module attributes without being imported by this line.
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
    m.attr("time_series") = zp::import_attr("zentra_ts_libs.deps.morva.time_series", "time_series");
    m.attr("multi_time_series") = zp::import_attr("zentra_ts_libs.deps.morva.multi_time_series", "multi_time_series");
    // from_data looks this name up for its last type test, so removing it would break the refusal
    // of unsupported types as well as the conversion of a tes.
    m.attr("tes") = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model", "tes");
    // The base class is needed while the estimator class is being built, so it is imported at load
    // time.
    py::object base = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.estimators",
                                      "CausalityEstimator");
    m.attr("CausalityEstimator") = base;
    // fit reads the library through this attribute and the plotting methods read
    // hawkes_report_tools in the same way; replacing either attribute changes what the next call
    // uses.
    m.attr("l0hawkeslib") = zentra::py::import_module("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.l0hawkeslib");
    m.attr("hawkes_report_tools") =
        zentra::py::import_module("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.hawkes_report_tools");

    {
        zp::ClassBuilder c(m, "L0HawkesInputDatatypeAdapter", {},
                           "Converters of one event stream into (timestamps as float64, event types as given), "
                           "called on the class; nothing is sorted, cleaned or checked.");
        const char *sig = "(data, ts_column, value_column)";
        c.def_static("from_data", sig, from_data,
                     "The pair from the converter chosen by the type of data: data frame, numpy array, tuple, "
                     "TimeSeries, tes (first match, subclasses included); TypeError naming any other type.");
        c.def_static("from_dataframe", sig, from_dataframe, "Columns ts_column and value_column of a data frame.");
        c.def_static("from_array", sig, from_array,
                     "Columns ts_column and value_column (positions: integers or decimal texts) of a 2-D array.");
        c.def_static("from_tuple", sig, from_tuple,
                     "Elements ts_column and value_column (positions: integers or decimal texts) of a tuple.");
        c.def_static("from_timeseries", sig, from_timeseries,
                     "Columns \"timestamp\" and \"value\" of the series' to_df() (ts_column and value_column unused).");
        c.def_static("from_tes", sig, from_tes,
                     "get_ts() and get_eid() of a tes, every axis of length one removed (ts_column and "
                     "value_column unused).");
        // No branch of from_data selects this converter, so it runs only when called directly, and
        // a multi-series input gets the TypeError unless it matches one of the tested types.
        c.def_static("from_multitimeseries", sig, [](py::object, py::object, py::object) { return py::none(); },
                     "Converts nothing; returns None.");
        c.def_static("show_multivariate_points", "(data, ts_column, value_column, **kwargs)", adapter_show_points,
                     "hawkes_report_tools.show_multivariate_points of the converted stream, the keyword arguments "
                     "passed on.");
        // finish returns the completed class, and storing it makes adapter() usable; the
        // converters are not called before that.
        g_adapter = c.finish();
    }

    zp::ClassBuilder c(m, "L0HawkesNh", {base},
                       "Sparse multivariate Hawkes causal estimator with a history of Nh event instances and an L0 "
                       "prior on the impact matrix (row effect, column cause). fit converts its input with "
                       "L0HawkesInputDatatypeAdapter.from_data, divides the timestamps by scaling_factor and calls "
                       "l0hawkeslib.L0HawkesNh once; the accessors read the stored result. A failing library call "
                       "leaves the new effective_Nh beside the previous result.");
    // The lambda captures base by value, which keeps the class alive as long as the initialiser
    // exists. The base initialiser runs first, so the assignments after it have the last word on
    // the attributes they share.
    c.init<HawkesParams>([base](zp::Args &a) {
        py::object self = a.self();
        base.attr("__init__")(self);
        py::list keys;
        for (const char *k : kParamNames) keys.append(k);
        self.attr("valid_keys") = keys;
        // These three stay None until fit succeeds; an accessor called earlier fails on the None
        // instead of returning an empty answer.
        self.attr("variable_names") = py::none();
        self.attr("weighted_causal_array") = py::none();
        self.attr("result") = py::none();
    });
    c.def("fit", "(self, data, ts_column='timestamp', value_column='value', scaling_factor=1.0)", fit,
          "Fits the library on the converted stream (timestamps divided by scaling_factor; Nh None means the "
          "event count minus 1) and stores effective_Nh, result, variable_names (text forms of the distinct "
          "event types, ascending), weighted_causal_array (A) and raw_weighted_causal_array (A_epsilon). "
          "ValueError when the library's event_list is in another order. Returns the estimator.");
    c.def(kSingleCauses);
    c.def("get_weighted_causes", "(self, variable_name=None, sparse=True)", weighted_causes,
          "{effect: {cause: weight}} for every effect in variable_names order, or for variable_name alone.");
    c.def("get_base_intensities", "(self)", [](py::object self) { return per_type(self, "mu"); },
          "{event type: base intensity} in variable_names order.");
    c.def("get_decay_parameters", "(self)", [](py::object self) { return per_type(self, "beta"); },
          "{event type: decay parameter} in variable_names order.");
    c.def("get_instance_triggering_probabilities", "(self, n)",
          [](py::object self, py::object n) { return learned_entry(self, "qhist")[n]; },
          "Row n of qhist: the probabilities that instance n was triggered by each of its history instances.");
    // The index is passed straight to the array, so n=-1 reads the last instance, unlike
    // show_causal_triggers_of, which accepts only 1 to N.
    c.def("get_instance_self_triggering_probability", "(self, n)",
          [](py::object self, py::object n) { return learned_entry(self, "qself")[n]; },
          "Entry n of qself: the probability that instance n was self-triggered.");
    c.def("show_causal_triggers_of", "(self, n, **kwargs)", show_triggers,
          "hawkes_report_tools.show_causal_triggers_of for instance n of the training stream (its timestamps "
          "divided by scaling_factor), the keyword arguments passed on.");
    c.def("show_model", "(self, **kwargs)", show_model,
          "hawkes_report_tools.show_model of the stored result, the keyword arguments passed on.");
    py::object cls = c.finish();
    // The second name is bound to the same class object, not to a subclass: isinstance works with
    // either name, and the class reports itself as L0HawkesNh.
    m.attr("L0Hawkes") = cls;
}
