// PiecewiseAggregateApproximation: every column cut into n_segments segments replaced by
// their means, and stretched back to the fitted row count.
#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/sampling/approximation.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Shrinks each column to a fixed number of segment means and can stretch such a table back.
// transform calls the imported Python function piecewise_aggregate_mean column by column, and
// inverse_transform hands the stretching to expand_segments. The two are linked by `X_shape`,
// which fit records: a plain transform does not read it, but inverse_transform does, and so does
// transform when `inverse` is set. The module body puts the names that G looks up in place.
zp::Globals G;

struct PiecewiseParams {
    py::object n_segments;  // handed to numpy and the segment means as given
    zp::Truth inverse;

    template <class D>
    static void declare(D &d) {
        using P = PiecewiseParams;
        d.param("n_segments", &P::n_segments, 5, "Number of segments to divide the data into (the rows of the reduced table).");
        d.param("inverse", &P::inverse, false, "When true, transform returns the reduced table expanded back to the fitted shape.");
    }
};

py::object transform(py::object self, py::object X, py::object) {
    py::object np = G("np");
    // Nothing converts X, so it has to offer copy(), shape and [:, column] indexing as a numpy
    // array does. The segment means work on the copy and cannot alter the caller's table.
    py::object copy = X.attr("copy")();
    const auto p = zp::read<PiecewiseParams>(self);
    const py::object &n_segments = p.n_segments;
    // A one-dimensional X has no second entry in its shape and fails here.
    const auto d = py::tuple(copy.attr("shape"))[1].cast<py::ssize_t>();
    // a reduced table the memory cannot hold is refused before numpy tries to allocate it
    if (PyLong_Check(n_segments.ptr()) && zp::py_gt(n_segments, py::int_(0)))
        zp::require_memory_for(py::float_(n_segments).cast<double>() * static_cast<double>(d) * sizeof(double),
                               zp::Where::parameter_of("PiecewiseAggregateApproximation", "n_segments"), n_segments,
                               "a number of segments whose reduced table fits in memory");
    py::object reduced = np.attr("zeros")(py::make_tuple(n_segments, d));
    py::object mean = G("piecewise_aggregate_mean");
    for (py::ssize_t dim = 0; dim < d; ++dim) {
        auto col = py::make_tuple(py::slice(py::none(), py::none(), py::none()), dim);
        // Fills one column of the float64 table per turn, so means of integer data keep their
        // fractions.
        reduced[col] = mean(copy[col], py::arg("n_segments") = n_segments);
    }
    // The expanded table has the row count seen by fit, which may differ from that of the X given
    // here.
    if (p.inverse) return self.attr("inverse_transform")(reduced);
    return reduced;
}

py::object inverse_transform(py::object self, py::object X) {
    py::object np = G("np");
    py::tuple shape = zp::fitted_attr(self, "X_shape");
    zp::f64_array reduced = zp::as_f64(X);
    zp::require_ndim(reduced, 2, "the reduced table");
    const auto rows = shape[0].cast<py::ssize_t>();
    // A one-dimensional fitted shape counts as one column, which matches the buffer of the array
    // created from that shape below.
    const py::ssize_t cols = shape.size() > 1 ? shape[1].cast<py::ssize_t>() : 1;
    const py::ssize_t m = reduced.shape(0), d = reduced.shape(1);
    // the segment length divides the fitted rows by the reduced ones
    if (m == 0)
        zp::raise_value_error_also(PyExc_ZeroDivisionError,
                                   "PiecewiseAggregateApproximation.inverse_transform(): X has no rows (shape " +
                                       py::str(reduced.attr("shape")).cast<std::string>() +
                                       "); a reduced table needs at least one row");
    // More columns than the fitted table has would not fit into a row of the output. Fewer are let
    // through.
    if (d > cols)
        zp::raise(PyExc_IndexError, "index " + std::to_string(cols) + " is out of bounds for axis 1 with size " +
                                        std::to_string(cols));
    // Shaped after the fitted table rather than after X; this is what makes the result line up
    // with the original rows.
    zp::f64_array out = np.attr("zeros")(shape);
    // With 10 fitted rows and 4 reduced ones a block is 2 rows long: rows 0 and 1 take segment 0,
    // rows 6 and 7 take segment 3, and the leftover rows 8 and 9 repeat segment 3.
    zentra::sampling::expand_segments(reduced.data(), static_cast<std::size_t>(m), static_cast<std::size_t>(d),
                                      static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                                      out.mutable_data());
    return std::move(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The piecewise aggregate approximation sampler.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}});
    // Makes the segment mean a name of this module, where transform finds it through G.
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions",
                     {"piecewise_aggregate_mean"});
    py::object sampler = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.timeseries.sampler", "Sampler");
    // The constructor below looks up "Sampler" through G, so this attribute is needed for more
    // than export.
    m.attr("Sampler") = sampler;
    zp::ClassBuilder c(
        m, "PiecewiseAggregateApproximation", {sampler},
        "Transforms the data into a piecewise aggregate approximation: every column cut into n_segments segments, "
        "each replaced by its mean.  inverse_transform repeats row k of a reduced table over the k-th block of "
        "fitted rows / reduced rows rows of the fitted shape; rows after the last block repeat the last segment, "
        "and a reduced table longer than the fitted rows expands to NaN.");
    // The base constructor is called by hand, as a Python subclass would do it.
    c.init<PiecewiseParams>([](zp::Args &a) { G("Sampler").attr("__init__")(a.self()); },
                            "Stores n_segments and inverse.");
    c.def("fit", "(self, X, y=None)",
          [](py::object self, py::object X, py::object) {
              // Only the shape is kept, not the data; fitting again replaces it and changes what
              // later expansions return.
              self.attr("X_shape") = X.attr("shape");
              return self;
          },
          "Fits the piecewise aggregate approximator transformer (records the shape of X).");
    c.def("transform", "(self, X, y=None)", transform, "The reduced table of X (n_segments rows, float64).");
    // transform is called on whatever fit returned, so an overriding fit must return the fitted
    // object.
    c.def(
        "fit_transform", "(self, X, y=None, **fit_params)",
        [](py::object self, py::object X, py::object, py::dict) { return self.attr("fit")(X).attr("transform")(X); },
        "fit(X), then transform(X); y and fit_params go to neither.");
    c.def("inverse_transform", "(self, X)", inverse_transform,
          "The reduced table X expanded to the fitted shape.");
    c.finish();
}
