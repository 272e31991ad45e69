// The data objects that carry input to the causal estimators: a data matrix (Inputdata), a
// timestamped event sequence (tes) and a multivariate series (mts).  Every object keeps its
// values in one dictionary, `_datadict`, under fixed keys; nothing is copied or validated on
// the way in or out.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Registers three Python classes whose objects hold their values in one dictionary per instance.
// Each setter and create method ends in store and each getter in entry, so the key strings are the
// whole contract between writer and reader. The derived classes tes and mts extend Inputdata, so
// its constructor has to run first: it creates the dictionary that later writes go into. The class
// handles are filled at the end of each class block, because the derived classes and the super
// calls need the finished class.
zp::Globals G;
zp::Persistent g_inputdata;  // the classes, for the constructors' super calls
zp::Persistent g_tes;
zp::Persistent g_mts;

// Looks the attribute up on each call, so a dictionary that Python code has put in its place is
// the one used. Before the constructor has run the lookup raises AttributeError.
py::object datadict(py::handle self) { return self.attr("_datadict"); }

// The entry under `key`: the host's KeyError naming the key when there is none.
py::object entry(py::handle self, const char *key) { return datadict(self)[py::str(key)]; }

// Adds the key or replaces its value. The dictionary keeps a reference to the very object passed
// in, so later changes to that object show through the getters.
void store(py::handle self, const char *key, py::handle value) { datadict(self)[py::str(key)] = value; }

// A value as one column: a value of exactly the type list becomes an array first; then any
// value is reshaped to (-1, 1), row-major, a view wherever numpy can (no other type is converted,
// so a tuple or a list subclass fails with AttributeError before anything is stored).
py::object as_column(py::object value) {
    // The exact type test keeps list subclasses out of this conversion. [1, 2, 3] becomes an array
    // of shape (3,) here and (3, 1) after the reshape.
    if (Py_IS_TYPE(value.ptr(), &PyList_Type)) value = G("np").attr("array")(value);
    // The -1 lets numpy work out the row count, so a 2 x 3 array becomes 6 x 1. Callers evaluate
    // this before store runs, which is why a failure leaves the old entry in place.
    return value.attr("reshape")(-1, 1);
}

// Shape and dtype go to numpy unchecked, so bad sizes surface as numpy's own exceptions and
// nothing is stored.
py::object zeros(py::object shape, py::handle dtype) {
    return G("np").attr("zeros")(shape, py::arg("dtype") = dtype);
}

// The Python type float as default dtype of the matrix and timestamp arrays.
zp::Defaults float_default() { return {zentra::py::import_module("builtins").attr("float")}; }
// Event ids default to the Python type int, unlike the other arrays.
zp::Defaults int_default() { return {zentra::py::import_module("builtins").attr("int")}; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Data objects of the causal estimators: a data matrix, a timestamped event sequence and a "
              "multivariate series, each keeping its values in one dictionary.";
    G.bind(m);
    m.attr("abc") = zentra::py::import_module("abc");
    // as_column and zeros ask for numpy under the name np, so this entry must keep that name.
    zp::lazy_globals(m, {{"np", "numpy"}});

    {
        zp::ClassBuilder c(m, "Inputdata", {zp::import_attr("abc", "ABC")},
                           "A data matrix: each causal variable contributes one value (or nfeatures values) per "
                           "sample, stored flat (samples by variables times features) or three-dimensional. The "
                           "values live in the dictionary _datadict, created new for each object; no operation is "
                           "abstract.");
        c.def(
            "__init__", "(self)",
            [](py::object self) {
                // A new dictionary per object; it must exist before store is called on the next
                // line.
                self.attr("_datadict") = py::dict();
                // With the key present from the start, get_dm returns None rather than raising
                // KeyError before any matrix is set.
                store(self, "dm", py::none());
            },
            "Creates the data dictionary with \"dm\" set to None.");
        c.def(
            "get_datadict", "(self)", [](py::object self) { return datadict(self); },
            "The data dictionary itself (not a copy).");
        c.def(
            "create_dm", "(self, nsamples, nvariables, nfeatures=1, dtype=@0)",
            [](py::object self, py::object nsamples, py::object nvariables, py::object nfeatures, py::object dtype) {
                // The product is taken with Python's own multiplication. For nsamples=100,
                // nvariables=5 and nfeatures=3 the shape is (100, 15).
                store(self, "dm", zeros(py::make_tuple(nsamples, zp::py_mul(nvariables, nfeatures)), dtype));
            },
            "Stores under \"dm\" a new zero array of shape (nsamples, nvariables * nfeatures) and element type "
            "dtype; numpy's errors for sizes or types it refuses pass unchanged.",
            float_default());
        c.def(
            "create_dm3d", "(self, nsamples, nvariables, nfeatures=1, dtype=@0)",
            [](py::object self, py::object nsamples, py::object nvariables, py::object nfeatures, py::object dtype) {
                // The same sizes 100, 5 and 3 give the shape (100, 5, 3) here. Both create methods
                // write the same key, so the later call replaces the earlier matrix.
                store(self, "dm", zeros(py::make_tuple(nsamples, nvariables, nfeatures), dtype));
            },
            "Stores under \"dm\" a new zero array of shape (nsamples, nvariables, nfeatures) and element type dtype.",
            float_default());
        c.def(
            "set_dm", "(self, mat)", [](py::object self, py::object mat) { store(self, "dm", mat); },
            "Stores mat itself under \"dm\" (no check, no copy).");
        c.def(
            "get_dm", "(self)", [](py::object self) { return entry(self, "dm"); }, "The value under \"dm\".");
        // Has to be set before the next two blocks, which name this class as their base.
        g_inputdata = c.finish();
    }
    {
        zp::ClassBuilder c(m, "tes", {g_inputdata.obj()},
                           "A timestamped event sequence: a data matrix plus one timestamp (\"ts\") and one event id "
                           "(\"eid\") per event, each stored as an N x 1 column.");
        c.def(
            "__init__", "(self)",
            [](py::object self) {
                // Passes the fixed class g_tes and not the type of self. With the type of self, a
                // Python subclass would find this same constructor again and recurse without end.
                zp::super(g_tes.get(), self).attr("__init__")();
                store(self, "ts", py::none());
            },
            "Runs the constructor of Inputdata, then sets \"ts\" to None (there is no \"eid\" entry yet).");
        c.def(
            "create_ts", "(self, nsamples, dtype=@0)",
            [](py::object self, py::object nsamples, py::object dtype) {
                store(self, "ts", zeros(py::make_tuple(nsamples, 1), dtype));
            },
            "Stores under \"ts\" a new zero array of shape (nsamples, 1).", float_default());
        c.def(
            "set_ts", "(self, ts_arr)", [](py::object self, py::object ts_arr) { store(self, "ts", as_column(ts_arr)); },
            "Stores the timestamps under \"ts\" as one column: a value of exactly the type list becomes an array, "
            "then the value is reshaped to (-1, 1) in row-major order (a view of a given array wherever numpy "
            "can). A value without reshape (a tuple, a list subclass) raises AttributeError and the earlier value "
            "stays.");
        c.def(
            "get_ts", "(self)", [](py::object self) { return entry(self, "ts"); }, "The value under \"ts\".");
        c.def(
            "create_eid", "(self, nsamples, dtype=@0)",
            [](py::object self, py::object nsamples, py::object dtype) {
                // This is the first write of the key when set_eid has not been called, since the
                // constructor makes no such entry.
                store(self, "eid", zeros(py::make_tuple(nsamples, 1), dtype));
            },
            "Stores under \"eid\" a new zero array of shape (nsamples, 1).", int_default());
        c.def(
            "set_eid", "(self, eid_arr)",
            [](py::object self, py::object eid_arr) { store(self, "eid", as_column(eid_arr)); },
            "Stores the event ids under \"eid\" as one column, as set_ts does for the timestamps.");
        c.def(
            "get_eid", "(self)", [](py::object self) { return entry(self, "eid"); },
            "The value under \"eid\"; KeyError 'eid' before create_eid or set_eid.");
        g_tes = c.finish();
    }
    {
        zp::ClassBuilder c(m, "mts", {g_inputdata.obj()},
                           "A multivariate time series: a data matrix only (its samples are taken at regular steps, "
                           "so no times are stored).");
        // The super call goes through g_mts for the same reason as in tes. The handle is read when
        // an object is constructed, by which time the block below has filled it.
        c.def(
            "__init__", "(self)", [](py::object self) { zp::super(g_mts.get(), self).attr("__init__")(); },
            "Runs the constructor of Inputdata and nothing else.");
        g_mts = c.finish();
    }
}
