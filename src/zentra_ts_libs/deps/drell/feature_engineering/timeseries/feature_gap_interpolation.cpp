// Feature columns of a time-indexed table sampled at given time points: numpy's linear
// interpolation between the rows where the time and the value are present, and no value at
// points more than `delta_boundary` beyond the last such row.
#include <cmath>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives the functions below access to np, pd and LOGGER by name. The module body has to bind it
// and set those names before the first transform.
zp::Globals G;

struct Params {
    py::object feature_column, time_id, interpolation_point, delta_boundary;
    template <class D>
    static void declare(D &d) {
        d.param("feature_column", &Params::feature_column, nullptr,
                "List of the feature columns to sample, one output row each.");
        d.param("time_id", &Params::time_id, nullptr, "The time column: numbers, increasing down the rows.");
        d.param("interpolation_point", &Params::interpolation_point, nullptr,
                "Time values at which every feature is sampled (None: an empty list).");
        d.param("delta_boundary", &Params::delta_boundary, 0.05,
                "How far beyond a feature's last present sample a point still gets a value.");
    }
};

// Copies a column into a vector of its own. The conversion to contiguous float64 has to come
// first, because the copy walks a raw pointer from data() over size() elements and would read
// wrong cells from a strided or integer column.
std::vector<double> as_doubles(py::object column) {
    zp::f64_array a = zp::as_f64(G("np").attr("ascontiguousarray")(column.attr("to_numpy")(), "float64"));
    return std::vector<double>(a.data(), a.data() + a.size());
}

// Each feature gets its own list of present rows, so a gap in one does not drop rows of another.
// With times 0, 1, 2, 3, values 10, NaN, 30, NaN and delta 0.05, the rows kept are (0, 10) and (2,
// 30): point 1 gives 20, point -1 gives 10 by clamping, point 2.04 gives 30 and point 2.06 gives
// NaN.
py::object transform(py::object self, py::object X, py::kwargs) {
    if (!zp::lib::is_data_frame(X)) {
        G("LOGGER").attr("info")("Feature Sampler needs pandas dataframe");
        zp::raise(PyExc_ValueError, "Input must be panda dataframe");
    }
    py::object features = self.attr("feature_column"), time_id = self.attr("time_id");
    py::list points(self.attr("interpolation_point"));  // a shallow copy
    py::array_t<double> at = G("np").attr("asarray")(points, "float64");
    const double delta = py::float_(self.attr("delta_boundary")).cast<double>();
    const std::vector<double> times = as_doubles(X[time_id]);
    py::list rows;
    for (py::handle label : features) {
        const std::vector<double> values = as_doubles(X[label]);
        std::vector<double> kt, kv;
        for (std::size_t r = 0; r < times.size(); ++r) {
            // A row counts only when both parts are present; a NaN left among the sample points
            // would spread into the interpolated results.
            if (std::isnan(times[r]) || std::isnan(values[r])) continue;
            kt.push_back(times[r]);
            kv.push_back(values[r]);
        }
        // Has to come before the interpolation and before kt.front(): numpy's interp rejects an
        // empty list of sample points, and front() of an empty vector is undefined.
        if (kt.empty())
            zp::raise(PyExc_ValueError, "feature " + py::repr(label).cast<std::string>() +
                                            " has no row where both the time and the value are present");
        py::array_t<double> sampled = G("np").attr("interp")(at, py::array_t<double>(kt.size(), kt.data()),
                                                             py::array_t<double>(kv.size(), kv.data()));
        // Takes the largest present time and not the one in the last row, so the cut-off does not
        // depend on row order, though the interpolation itself does.
        double last = kt.front();
        for (double t : kt) last = std::max(last, t);
        double *p = sampled.mutable_data();
        // numpy's interp repeats the last value for every point to the right, so points too far
        // out are blanked afterwards. The comparison is strict: a point exactly at last + delta
        // keeps its value.
        for (py::ssize_t i = 0; i < sampled.size(); ++i)
            if (last + delta < at.data()[i]) p[i] = NAN;
        rows.append(sampled);
    }
    if (py::len(rows) == 0) zp::raise(PyExc_ValueError, "feature_column names no feature to sample");
    py::object values = G("np").attr("vstack")(rows);
    // feature_column is walked a second time here for the row labels, so it must be something that
    // can be iterated more than once. The columns carry the points as given, not their float64
    // form.
    return G("pd").attr("DataFrame")(values, py::arg("index") = py::list(features), py::arg("columns") = points);
}

// Returning the estimator is what lets fit(...).transform(...) be chained, which scikit-learn's
// fit_transform relies on.
py::object fit(py::object self, py::object, py::object, py::kwargs) { return self; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Feature columns of a time-indexed table sampled at given time points.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "FeatureInterpolation", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                       "Samples the feature columns feature_column at the time points interpolation_point by "
                       "numpy's linear interpolation (clamped at both ends) between the rows where the time "
                       "(time_id) and the value are present; points more than delta_boundary beyond a feature's last "
                       "present time get NaN. The times are taken as increasing, as numpy's interp does (nothing "
                       "sorts them). The result has one row per feature and one column per point.");
    // Without this step transform would fail on None, since it turns the attribute into a list.
    c.init<Params>([](zp::Args &a) {
        // no points: a new empty list (a given list, empty or not, is kept as it is)
        if (a.self().attr("interpolation_point").is_none()) a.self().attr("interpolation_point") = py::list();
    });
    c.def("fit", "(self, X, y=None, **kwargs)", fit, "Learns nothing; returns the estimator.");
    c.def("transform", "(self, X, **kwargs)", transform,
          "The sampled features as a new frame (rows labelled by feature_column, columns by the points). A table "
          "that is not a data frame logs \"Feature Sampler needs pandas dataframe\" and raises ValueError; a feature "
          "without any present (time, value) pair, or an empty feature_column, raises ValueError.");
    c.finish();
}
