// SymbolicAggregateApproximation: every column replaced by its symbols (bin numbers of a
// binning trained on it), and mapped back through the trained binnings.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Finds names in this module's namespace. The module body has to bind it before anything below
// calls G(...).
zp::Globals G;

struct SymbolicParams {
    py::object n_bins, encode;  // handed to the one-column binning as given
    zp::Truth inverse;

    template <class D>
    static void declare(D &d) {
        d.param("n_bins", &SymbolicParams::n_bins, 5,
                "Bins per column, passed whole to every one-column binning (an array of one entry per feature "
                "cannot work there: the binning of one column refuses it); below 2 is a ValueError of the binning.");
        d.param("encode", &SymbolicParams::encode, "ordinal",
                "Encoding of the symbols: 'onehot', 'onehot-dense' or 'ordinal' (the bin identifier as an integer "
                "value).");
        d.param("inverse", &SymbolicParams::inverse, false,
                "When true, transform returns the values reconstructed from the symbols.");
    }
};

// Builds X[:, c] in Python terms, so X must accept a slice and a position together, as a NumPy
// array does.
py::object column(py::handle X, py::ssize_t c) {
    return py::reinterpret_borrow<py::object>(X)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
}

// Trains a new binning for every column at each call and reads nothing that fit recorded, so it
// also works on an object that was not fitted. The last argument, y, is ignored.
py::object transform(py::object self, py::object X, py::object) {
    py::object np = G("np");
    py::object copy = X.attr("copy")();
    // This exit comes before self.bins is replaced, so the binnings of an earlier transform stay
    // usable for inverse_transform.
    if (zp::length(copy) == 0) return py::float_(std::numeric_limits<double>::quiet_NaN());
    copy = X.attr("copy")();
    py::dict bins;
    // The dictionary is attached while still empty and filled in place by the loop, which is why a
    // failure at column 2 leaves the entries for 0 and 1 behind.
    self.attr("bins") = bins;
    py::tuple shape = X.attr("shape");
    py::object symbols = np.attr("zeros")(shape);
    // Needs a table with two dimensions; a one-dimensional shape has no entry 1 and raises, after
    // bins has already been emptied.
    const auto d = shape[1].cast<py::ssize_t>();
    const auto p = zp::read<SymbolicParams>(self);
    py::object aggregate = G("get_symbolicaggregation");
    for (py::ssize_t dim = 0; dim < d; ++dim) {
        // return_trained_bins is what makes the result a pair: the symbols first, the trained
        // binning second.
        py::object result = aggregate(column(copy, dim), py::arg("n_bins") = p.n_bins, py::arg("encode") = p.encode,
                                      py::arg("return_trained_bins") = true);
        // Accepts any iterable, as Python's unpacking does. The items read from it are borrowed,
        // so fast has to outlive them or they must take their own reference, as the two reads
        // below do.
        py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(result.ptr(), "cannot unpack"));
        if (!fast) throw py::error_already_set();
        const py::ssize_t k = PySequence_Fast_GET_SIZE(fast.ptr());
        // Reproduces Python's unpacking errors: one item gives "expected 2, got 1", three give
        // "too many values".
        if (k != 2)
            zp::raise(PyExc_ValueError, k < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(k) + ")"
                                              : "too many values to unpack (expected 2)");
        // The target is one column of the float table, so the symbols must broadcast to one entry
        // per row, and integer symbols are stored as floats.
        symbols[py::make_tuple(py::slice(py::none(), py::none(), py::none()), dim)] =
            py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), 0));
        bins[py::int_(dim)] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), 1));
    }
    // Called through self, so an override in a subclass is honoured. It reads the bins that the
    // loop has just filled.
    if (p.inverse) return self.attr("inverse_transform")(symbols);
    return symbols;
}

// Walks the stored bins rather than the columns of X, so a column without an entry keeps the zeros
// that out starts with.
py::object inverse_transform(py::object self, py::object X) {
    py::object np = G("np");
    py::object out = np.attr("zeros")(X.attr("shape"));
    py::dict bins = self.attr("bins");
    for (auto item : bins) {
        const auto dim = item.first.cast<py::ssize_t>();
        // The binning gets a table of one column: 4 symbols of shape (4,) become (4, 1).
        py::object col = column(X, dim).attr("reshape")(-1, 1);
        py::object values = item.second.attr("inverse_transform")(col);
        // Flattening undoes that shape, since a (4, 1) result cannot be assigned to a column slot
        // of shape (4,).
        out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), dim)] =
            np.attr("asarray")(values).attr("flatten")();
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The symbolic aggregate approximation sampler.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}});
    // The function becomes a global of this module, under the name by which transform fetches it.
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions",
                     {"get_symbolicaggregation"});
    py::object sampler = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.timeseries.sampler", "Sampler");
    // The constructor below fetches Sampler through G, so the name has to exist in the module as
    // well as serve as the base class.
    m.attr("Sampler") = sampler;
    zp::ClassBuilder c(
        m, "SymbolicAggregateApproximation", {sampler},
        "Replaces every column by its symbols: the bin numbers of a binning trained on that column at every "
        "transform (bins: column position -> trained binning).  A table without rows transforms to the float NaN "
        "and leaves bins alone; a transform that fails at column j leaves bins with the columns before j only.  "
        "inverse_transform maps every column that has bins back and leaves the others 0.");
    c.init<SymbolicParams>([](zp::Args &a) { G("Sampler").attr("__init__")(a.self()); },
                           "Stores n_bins, encode and inverse.");
    c.def("fit", "(self, X, y=None)",
          [](py::object self, py::object X, py::object) {
              // Only the shape is kept; no binning is trained until transform.
              self.attr("X_shape") = X.attr("shape");
              return self;
          },
          "Fits the symbolic approximator transformer (records the shape of X).");
    c.def("transform", "(self, X, y=None)", transform, "The symbol table of X (a new float64 array).");
    c.def(
        "fit_transform", "(self, X, y=None, **fit_params)",
        [](py::object self, py::object X, py::object, py::dict) { return self.attr("fit")(X).attr("transform")(X); },
        "fit(X), then transform(X); y and fit_params go to neither.");
    c.def("inverse_transform", "(self, X)", inverse_transform,
          "The values that the symbol table X stands for, column by column through the trained bins.");
    c.finish();
}
