// observations: the entry point that builds observation collections of the engine client,
// from nothing, from observation objects or from arrays of values (and time ticks).
//
// The functions only assemble engine-client objects.  `_get_context`, `builder` and
// `BoundTimeSeries` are read from this module's attributes at every call, so a caller
// who replaces one of them is the one served.
#include <cstdint>
#include <limits>

#include "zentra/py/imports.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

// The inter-arrival bounds before any pair of ticks is seen.  The high one is the
// negation of the largest index plus one (not minus one), so it is never reached by a
// real difference of int64 ticks.
constexpr std::int64_t kMinIatStart = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxIatStart = -std::numeric_limits<std::int64_t>::max() + 1;

py::object keyword(const py::kwargs &kw, const char *name) {
    py::str key(name);
    return kw.contains(key) ? py::object(kw[key]) : py::object();
}

// (smallest, largest) difference of consecutive ticks.  One-dimensional int64 arrays
// are scanned on their buffer; anything else takes Python's arithmetic and comparisons
// element by element, so every error is the one the values themselves raise.
py::tuple tick_bounds(py::object ticks) {
    py::object np = G("np");
    if (py::isinstance(ticks, np.attr("ndarray"))) {
        py::array arr = py::reinterpret_borrow<py::array>(ticks);
        if (arr.ndim() == 1 && arr.dtype().equal(py::dtype::of<std::int64_t>())) {
            const py::ssize_t n = arr.shape(0);
            const py::ssize_t stride = arr.strides(0);
            const char *base = static_cast<const char *>(arr.data());
            std::int64_t lo = kMinIatStart, hi = kMaxIatStart;
            bool seen = false;
            {
                ::zentra::py::WithoutGil unlocked;
                for (py::ssize_t i = 0; i + 1 < n; ++i) {
                    const auto a = *reinterpret_cast<const std::int64_t *>(base + i * stride);
                    const auto b = *reinterpret_cast<const std::int64_t *>(base + (i + 1) * stride);
                    // numpy's int64 subtraction wraps around
                    const auto cur = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) -
                                                               static_cast<std::uint64_t>(a));
                    if (cur < lo) lo = cur;
                    if (cur > hi) hi = cur;
                    seen = true;
                }
            }
            if (!seen) return py::make_tuple(kMinIatStart, kMaxIatStart);
            // the differences numpy would give are numpy int64 scalars
            py::object int64 = np.attr("int64");
            py::object lo_v = lo == kMinIatStart ? py::object(py::int_(lo)) : int64(lo);
            py::object hi_v = hi == kMaxIatStart ? py::object(py::int_(hi)) : int64(hi);
            return py::make_tuple(lo_v, hi_v);
        }
    }
    py::object lo = py::int_(kMinIatStart), hi = py::int_(kMaxIatStart);
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(ticks));
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        py::object cur = zp::py_sub(ticks[py::int_(i + 1)], ticks[py::int_(i)]);
        if (zp::py_lt(cur, lo)) lo = cur;
        if (zp::py_gt(cur, hi)) hi = cur;
    }
    return py::make_tuple(lo, hi);
}

py::object numpy_array(py::object tsc, py::args args, py::kwargs kw) {
    py::object period_kw = keyword(kw, "period");
    py::object period = period_kw ? period_kw : py::int_(1);
    py::object sort = keyword(kw, "sort");
    py::object values, ticks;
    bool supplied = false;
    if (args.size() == 2) {
        ticks = args[0];
        values = args[1];
        supplied = true;
    } else {
        if (args.size() == 1) {
            values = args[0];
        } else {
            if (!kw.contains("values")) zp::raise(PyExc_KeyError, "values");
            values = kw["values"];
        }
        ticks = keyword(kw, "time_ticks");
        supplied = static_cast<bool>(ticks);
    }
    py::object np = G("np");
    if (!ticks) ticks = np.attr("arange")(0, zp::py_mul(py::int_(py::len(values)), period), period);
    if (sort && zp::py_truth(sort)) {
        py::object inds = np.attr("argsort")(ticks);
        // whole-slice assignment: the caller's arrays are reordered in place
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        ticks[all] = ticks[inds];
        values[all] = values[inds];
    }
    py::tuple iat = (supplied && !period_kw) ? tick_bounds(ticks) : py::make_tuple(period, period);
    py::object collection_class =
        zentra::py::import_module("zentra_ts_libs.deps.morva.data_structures.cross_language.PythonObservationCollection")
            .attr("PythonObservationCollection");
    py::dict iat_kw;
    iat_kw["iat"] = iat;
    py::object py_obs_coll = collection_class(py::make_tuple(ticks, values), **iat_kw);
    py::object j_bound = tsc.attr("packages").attr("time_series").attr("core").attr("timeseries").attr(
        "BoundTimeSeries")(py_obs_coll);
    return G("BoundTimeSeries")(tsc, j_bound, py_obs_coll);
}

py::object of(py::args args) {
    py::object ts_builder = G("builder")();
    for (py::handle observation : args) ts_builder.attr("add")(observation);
    return ts_builder.attr("result")();
}

py::object empty(py::object tsc) { return G("BoundTimeSeries")(tsc); }

py::object observations(py::args args, py::kwargs kw) {
    py::object tsc = G("_get_context")();
    const bool array_form =
        kw.contains("values") || (!args.empty() && py::isinstance(args[0], G("np").attr("ndarray")));
    if (array_form) {
        py::list forwarded;
        forwarded.append(tsc);
        for (py::handle a : args) forwarded.append(a);
        return G("_numpy_array")(*py::tuple(forwarded), **kw);
    }
    if (!args.empty()) return G("_of")(*args);
    return G("_empty")(tsc);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Builders of observation collections bound to the engine.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}});
    zp::import_names(m, "zentra_ts_libs.deps.morva", {"_get_context"});
    zp::import_names(m, "zentra_ts_libs.deps.morva._others", {"builder"});
    zp::import_names(m, "zentra_ts_libs.deps.morva.data_structures", {"BoundTimeSeries"});
    m.attr("dtypes") = zentra::py::import_module("zentra_ts_libs.deps.morva.dtypes");

    zp::def(m, "observations", "(*args, **kwargs)", observations,
            "\nmain entry-point for creation of "
            ":class:`~zentra_ts_libs.deps.morva.data_structures.observations.ObservationCollection."
            "ObservationCollection`\n");
    zp::def(m, "_numpy_array", "(tsc, *args, **kwargs)", numpy_array,
            "A BoundTimeSeries of value (and tick) arrays: (ticks, values), (values) or the `values` keyword; "
            "`time_ticks`, `period` (default 1) and `sort` keywords. Sorting reorders the caller's arrays in place. "
            "The inter-arrival bounds are those of the supplied ticks (9223372036854775807 and "
            "-9223372036854775806 when fewer than two), or (period, period).");
    zp::def(m, "_of", "(*args)", of, "The builder's result after adding every argument, in order.");
    zp::def(m, "_empty", "(tsc)", empty, "An empty BoundTimeSeries of the context.");
}
