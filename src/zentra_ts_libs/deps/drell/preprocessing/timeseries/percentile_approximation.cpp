// PercentileApproximator: every value becomes the nearest of its column's percentile
// edges learnt by fit.
#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/sampling/approximation.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Learns a row of percentile edges for each column and replaces values by the nearest edge. fit
// stores the edges on the Python object as `buckets`, and transform reads them back from there, so
// fit has to come first for any table that holds values. The nearest-edge search runs in
// nearest_edges on raw float64 buffers, and the result is then brought back to the element type of
// the input. G gives the functions access to names of the module, among them numpy, and is bound
// in the module body.
zp::Globals G;

struct PercentileParams {
    py::object n_bins;  // checked by the arithmetic that uses it, as Python's would
    zp::Truth inverse;

    template <class D>
    static void declare(D &d) {
        using P = PercentileParams;
        d.param("n_bins", &P::n_bins, 5, "Percentile segments per column (a column gets n_bins + 1 edges); a positive integer.");
        d.param("inverse", &P::inverse, false, "When true, transform passes its result through inverse_transform.");
    }
};

// Takes over a new reference returned by a C API call and turns null into the Python exception
// already set. A borrowed reference must not be passed, since it would be released once too often.
py::object check(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// (rows, columns) of a two-dimensional X, with the host's unpacking error otherwise.
std::pair<py::ssize_t, py::ssize_t> shape2(py::handle X) {
    py::tuple shape = py::reinterpret_borrow<py::object>(X).attr("shape");
    if (shape.size() != 2)
        zp::raise(PyExc_ValueError, shape.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                           std::to_string(shape.size()) + ")"
                                                     : "too many values to unpack (expected 2)");
    return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>()};
}

py::object fit(py::object self, py::object X, py::object) {
    py::object np = G("np");
    X = np.attr("asarray")(X);
    const auto [n, d] = shape2(X);
    py::object n_bins = zp::read<PercentileParams>(self).n_bins;
    // Floor division makes the step a whole number: 7 bins give 14.0, so the edges sit at 0, 14
    // and so on up to 98. With n_bins 0 Python's ZeroDivisionError comes out here.
    py::object width = check(PyNumber_FloorDivide(py::float_(100.0).ptr(), n_bins.ptr()));
    py::object edges_count = check(PyNumber_Add(n_bins.ptr(), py::int_(1).ptr()));
    // A fractional n_bins such as 2.5 passes the arithmetic above and is refused here, because 3.5
    // is no array dimension.
    py::object buckets = np.attr("zeros")(py::make_tuple(d, edges_count));
    py::list percentages;
    for (py::handle k : zentra::py::import_module("builtins").attr("range")(edges_count))
        percentages.append(check(PyNumber_Multiply(k.ptr(), width.ptr())));
    for (py::ssize_t c = 0; c < d; ++c) {
        py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
        // NaN entries are left out of the percentiles; a column of nothing but NaN gets a row of
        // NaN edges.
        buckets[py::int_(c)] = np.attr("nanpercentile")(column, percentages);
    }
    // The attributes are set only after every column has been worked out, so a fit that fails in
    // the loop leaves the earlier edges in place.
    self.attr("segments") = zentra::py::import_module("builtins").attr("list")(
        zentra::py::import_module("builtins").attr("range")(n_bins));
    self.attr("buckets") = buckets;
    return self;
}

py::object transform(py::object self, py::object X, py::object) {
    py::object np = G("np");
    py::object arr = np.attr("asarray")(X);
    const auto [n, d] = shape2(arr);
    const bool f64 = py::object(arr.attr("dtype")).equal(py::object(np.attr("dtype")("float64")));
    // A float64 table with values skips the copy because the freshly computed array becomes the
    // result. Other types need the copy as a target of the right type, and an empty table is
    // returned as its copy without a look at the fitted edges.
    py::object result = f64 && n > 0 && d > 0 ? py::object(py::none()) : arr.attr("copy")();
    if (n > 0 && d > 0) {
        zp::f64_array buckets = zp::as_f64(self.attr("buckets"));
        // Guards the raw pointers below, as one row of edges is needed per column. A table with
        // fewer columns than the fitted one passes, its columns matched to the edge rows by
        // position.
        if (buckets.ndim() != 2 || buckets.shape(0) < d)
            zp::raise(PyExc_IndexError, "index " + std::to_string(buckets.ndim() == 2 ? buckets.shape(0) : 0) +
                                            " is out of bounds for axis 0 of the fitted edges (the table has " +
                                            std::to_string(d) + " columns)");
        const auto e = static_cast<std::size_t>(buckets.shape(1));
        // With no edge per row there would be nothing to pick, so the search must not start.
        if (e == 0) zp::raise(PyExc_ValueError, "the fitted edges are empty (n_bins = -1): no edge to choose");
        zp::f64_array values = zp::as_f64(arr);
        zp::f64_array out = zp::new_f64({n, d});
        {
            ::zentra::py::WithoutGil nogil;
            zentra::sampling::nearest_edges(values.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(d),
                                            buckets.data(), e, out.mutable_data());
        }
        if (f64)
            result = out;
        else
            result[py::ellipsis()] = out;  // the result keeps X's element type
    }
    // Looked up on the object, so a subclass that overrides inverse_transform is respected.
    if (zp::read<PercentileParams>(self).inverse) return self.attr("inverse_transform")(result);
    return result;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The percentile approximation sampler.";
    G.bind(m);
    // G("np") in fit and transform depends on this entry.
    zp::lazy_globals(m, {{"np", "numpy"}});
    py::object sampler = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.timeseries.sampler", "Sampler");
    m.attr("Sampler") = sampler;
    zp::ClassBuilder c(
        m, "PercentileApproximator", {sampler},
        "Replaces every value by the nearest percentile edge of its column.  Edge k of a column is its "
        "nanpercentile at k * (100.0 // n_bins), so the last edge is the column's maximum only when n_bins divides "
        "100 (3 bins: the 0th, 33rd, 66th and 99th percentiles), and above 100 bins every value becomes the "
        "column's smallest training value.  A value equally far from two edges takes the lower one; NaN and "
        "+-inf take edge 0, the column's smallest training value.  The result keeps X's element type (integers "
        "truncated toward zero).  Fitted attributes: buckets (one row of edges per column), segments.");
    c.init<PercentileParams>();
    c.def("fit", "(self, X, y=None)", fit, "Learns the percentile edges of every column of X.");
    c.def("transform", "(self, X, y=None)", transform,
          "A copy of X with every value replaced by the nearest edge of its column (then inverse_transform of it "
          "when inverse is true).");
    // X reaches transform in the form the caller passed, not as the array fit made from it.
    c.def(
        "fit_transform", "(self, X, y=None, **fit_params)",
        [](py::object self, py::object X, py::object, py::dict) { return self.attr("fit")(X).attr("transform")(X); },
        "fit(X), then transform(X); y and fit_params go to neither.");
    c.def("inverse_transform", "(self, X)", [](py::object, py::object X) { return X; }, "X itself.");
    c.finish();
}
