// Bindings of engine series, the batch interpolators and the series transformers.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/multi_series.hpp"
#include "zentra/engine/core/observations.hpp"
#include "zentra/engine/transform/expressions.hpp"
#include "zentra/engine/transform/reducers.hpp"
#include "zentra/domain/morva/collections_py.hpp"
#include "zentra/domain/morva/package_tree.hpp"
#include "zentra/engine/core/series.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/engine/transform/noise.hpp"
#include "zentra/engine/transform/transformer.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/function.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;

// One generator for the whole process, empty until `_noise_generator` is first called.
Persistent g_generator;

// Copies the values into a new array, so writing to it leaves the series unchanged. General series
// give an object array, the others float64.
py::array series_values(const eng::Series &s) {
    if (s.general) {
        py::list items;
        for (const auto &v : s.items) items.append(value_to_python(v));
        // The object array is allocated empty and filled one entry at a time. Handing the list to
        // numpy would let it merge items of equal length: two items [1, 2] and [3, 4] must give
        // shape (2,), not (2, 2).
        py::array out = zentra::py::lib::numpy().attr("empty")(static_cast<py::ssize_t>(s.size()), py::arg("dtype") = "object");
        for (std::size_t i = 0; i < s.size(); ++i) out[py::int_(i)] = items[i];
        return out;
    }
    // Scalar series get one dimension and vector series two: 3 ticks of 2 components give shape
    // (3, 2).
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(s.size())};
    if (s.vector_values()) shape.push_back(static_cast<py::ssize_t>(s.dim));
    py::array_t<double> out(shape);
    // The flat storage is copied in one go, which relies on the components of a tick lying side by
    // side, as numpy's row order expects. The number of stored values must equal the product of
    // the shape.
    std::copy(s.values.begin(), s.values.end(), out.mutable_data());
    return out;
}

// The kind of a pickled batch operation, checked against the kinds there are.
int checked_kind(const py::tuple &t, std::size_t size, int last, const char *what) {
    // The size is compared first, so reading entry 0 is valid for callers that expect at least one
    // entry.
    if (t.size() != size || !PyLong_Check(t[0].ptr()))
        throw eng::EngineError(std::string("corrupt pickled ") + what);
    const int kind = t[0].cast<int>();
    // The callers cast this number to an enum, and that cast checks nothing. `last` is the highest
    // kind accepted, so an enumerator added beyond it needs the callers' argument changed too, or
    // its pickles are refused.
    if (kind < 0 || kind > last) throw eng::EngineError(std::string("corrupt pickled ") + what);
    return kind;
}

// The engine copy of a host collection: its `time_ticks` (whole numbers), `values` and
// `iat` pair, read as given.
eng::BoundTimeSeries bound_from_host(py::handle host) {
    eng::BoundTimeSeries b;
    // The ticks are converted first and then moved into the series together with the values, so
    // `ticks` must not be used after the next statement.
    std::vector<std::int64_t> ticks = series_ticks(host.attr("time_ticks"), "the time ticks");
    b.series = series_from_value_array(std::move(ticks), host.attr("values"));
    py::object iat = host.attr("iat");
    if (!iat.is_none()) {
        // reinterpret_borrow does no type check of its own; an object without a length fails in
        // py::len with Python's own error.
        py::sequence pair = py::reinterpret_borrow<py::sequence>(iat);
        if (py::len(pair) != 2) throw eng::EngineError("iat must be a pair");
        b.iat_first = to_int64(pair[0], "iat");
        b.iat_second = to_int64(pair[1], "iat");
        // Set only after both numbers have been converted. With None the flag stays unset, and
        // iat() tests it before reading the pair.
        b.has_iat = true;
    }
    return b;
}

}  // namespace

void bind_series(py::module_ &m) {
    // The shared_ptr holder matches the shared pointers that other bindings return, such as the
    // matchers' results and the copies made by member().
    py::class_<eng::Series, std::shared_ptr<eng::Series>> series(m, "EngineSeries",
                                                                "An engine series: observations in tick order.");
    def_engine_state(series);
    series.def("__len__", &eng::Series::size)
        .def("ticks",
             [](const eng::Series &s) {
                 // A new int64 array for each call, so Python code cannot alter the tick order
                 // through it.
                 py::array_t<std::int64_t> out(static_cast<py::ssize_t>(s.size()));
                 std::copy(s.ticks.begin(), s.ticks.end(), out.mutable_data());
                 return out;
             })
        .def("values", &series_values, "The values: one per tick, or one row of components per tick.")
        .def_property_readonly("names", [](const eng::Series &s) { return s.names; })
        .def_property_readonly("dates", [](const eng::Series &s) { return s.dates; })
        .def("__repr__", [](const eng::Series &s) {
            // The component count appears only for more than one: 3 ticks of 2 values read
            // "EngineSeries(3 observations of 2 values)".
            std::string r = "EngineSeries(" + std::to_string(s.size()) + " observations";
            if (s.dim > 1) r += " of " + std::to_string(s.dim) + " values";
            return r + ")";
        });

    // dynamic_attr gives instances a `__dict__`, without which Python could not set
    // `_member_keys`. The k-shape bindings read that attribute to label their answers.
    py::class_<eng::MultiSeries, std::shared_ptr<eng::MultiSeries>> multi(
        m, "EngineMultiSeries",
        "An engine multi-series: member series in key order (the client's cache() hands it the member keys, "
        "`_member_keys`, which the analytics report results under).",
        py::dynamic_attr());
    def_engine_state(multi);
    multi.def("__len__", &eng::MultiSeries::size)
        .def("member",
             [](const eng::MultiSeries &mts, std::size_t i) {
                 // The index is unsigned, so counting from the end is not supported: -1 already
                 // fails in argument conversion with a TypeError, while an index past the end
                 // raises IndexError here.
                 if (i >= mts.size()) zentra::py::raise(PyExc_IndexError, "member index out of range");
                 return std::make_shared<eng::Series>(mts.members[i]);
             },
             "A copy of member i.")
        .def("__repr__",
             [](const eng::MultiSeries &mts) { return "EngineMultiSeries(" + std::to_string(mts.size()) + " members)"; });

    // The engine copy of a host collection, at time_series.core.timeseries.BoundTimeSeries.
    py::class_<eng::BoundTimeSeries, std::shared_ptr<eng::BoundTimeSeries>> bound(
        m, "EngineBoundTimeSeries",
        "The engine copy of a host observation collection: its (time ticks, values), stably sorted by tick with "
        "duplicates kept, and its iat pair as given.");
    def_engine_state(bound);
    // The host is read once, at construction. The object keeps the engine copy and no reference to
    // the host, so later changes there do not show.
    bound.def(py::init([](py::handle host) { return std::make_shared<eng::BoundTimeSeries>(bound_from_host(host)); }),
              py::arg("py_obs_coll"))
        .def("__len__", [](const eng::BoundTimeSeries &b) { return b.series.size(); })
        .def("iat",
             [](const eng::BoundTimeSeries &b) -> py::object {
                 // The flag decides, not the numbers, so a pair of zeros is reported as (0, 0) and
                 // not as None.
                 if (!b.has_iat) return py::none();
                 return py::make_tuple(b.iat_first, b.iat_second);
             },
             "The host's iat pair as given, or None.")
        .def("series", [](const eng::BoundTimeSeries &b) { return std::make_shared<eng::Series>(b.series); },
             "A copy of the observations as an engine series.")
        .def("__repr__", [](const eng::BoundTimeSeries &b) {
            return "EngineBoundTimeSeries(" + std::to_string(b.series.size()) + " observations)";
        });
    register_engine_path("time_series.core.timeseries.BoundTimeSeries", bound);

    // discords casts engine observations to Python, which works only once this class is
    // registered, so this binder must have run before that method is called.
    py::class_<eng::Observation, std::shared_ptr<eng::Observation>>(m, "EngineObservation",
                                                                    "An engine observation: a time tick and a value.")
        .def(py::init([](std::int64_t tick, py::handle value) {
                 // The value is converted to an engine value here and back in getValue, so Python
                 // receives a converted value rather than the object it passed in.
                 return std::make_shared<eng::Observation>(eng::Observation{tick, value_from_python(value)});
             }),
             py::arg("tick"), py::arg("value"))
        .def("getTimeTick", [](const eng::Observation &o) { return o.tick; })
        .def("getValue", [](const eng::Observation &o) { return value_to_python(o.value); })
        .def("__repr__", [](const eng::Observation &o) {
            return "EngineObservation(" + std::to_string(o.tick) + ", " +
                   py::repr(value_to_python(o.value)).cast<std::string>() + ")";
        });

    // The batch operations pickle (and deep-copy) by kind and settings.
    py::class_<eng::BatchInterpolator, std::shared_ptr<eng::BatchInterpolator>>(
        m, "BatchInterpolator", "Fills the missing entries of a whole series (see functions.interpolators).")
        .def("__repr__", &eng::BatchInterpolator::describe)
        // equal by kind and setting, so a clone's deep copy equals its source
        .def("__eq__",
             [](const eng::BatchInterpolator &a, py::object other) -> py::object {
                 // NotImplemented lets Python try the other operand and then fall back to
                 // identity, so comparing with an unrelated type gives False instead of an error.
                 if (!py::isinstance<eng::BatchInterpolator>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto &b = other.cast<const eng::BatchInterpolator &>();
                 // NaN differs from itself, so `a.value != a.value` is the test for it. Two
                 // interpolators of one kind whose values are both NaN count as equal; NaN against
                 // 0.0 does not.
                 const bool same = a.kind == b.kind && (a.value == b.value || (a.value != a.value && b.value != b.value));
                 return py::bool_(same);
             })
        .def("__hash__",
             [](const eng::BatchInterpolator &b) {
                 // Equal objects must hash alike, and Python may hash a NaN by object identity, so
                 // NaN is replaced by 0.0. An interpolator with a real 0.0 then shares the hash
                 // but still compares unequal, which is allowed.
                 return py::hash(py::make_tuple(static_cast<int>(b.kind), b.value != b.value ? 0.0 : b.value));
             })
        .def(py::pickle(
            [](const eng::BatchInterpolator &b) { return py::make_tuple(static_cast<int>(b.kind), b.value); },
            [](py::tuple t) {
                // Fill is passed as the highest kind accepted. The value is stored for every kind,
                // so the state always has two entries.
                const int kind = checked_kind(t, 2, static_cast<int>(eng::InterpolatorKind::Fill), "BatchInterpolator");
                return std::make_shared<eng::BatchInterpolator>(
                    eng::BatchInterpolator{static_cast<eng::InterpolatorKind>(kind), t[1].cast<double>()});
            }));

    py::class_<eng::SeriesTransformer, std::shared_ptr<eng::SeriesTransformer>>(
        m, "SeriesTransformer", "A batch operation on a whole series (see functions.transformers).")
        .def("__repr__", &eng::SeriesTransformer::describe)
        .def(py::pickle(
            [](const eng::SeriesTransformer &x) { return py::make_tuple(static_cast<int>(x.kind), x.mean, x.sd); },
            [](py::tuple t) {
                // The state holds kind, mean and sd, in the order in which the braces below fill
                // the struct.
                const int kind = checked_kind(t, 3, static_cast<int>(eng::TransformerKind::ZScore), "SeriesTransformer");
                eng::SeriesTransformer x{static_cast<eng::TransformerKind>(kind), t[1].cast<double>(), t[2].cast<double>()};
                // checked_kind looks only at the kind; the restored object goes through its own
                // check() before Python gets it.
                x.check();
                return std::make_shared<eng::SeriesTransformer>(x);
            }));

    py::class_<eng::SeriesReducer, std::shared_ptr<eng::SeriesReducer>>(
        m, "SeriesReducer", "One number from a whole series (see functions.reducers).")
        .def("__repr__", &eng::SeriesReducer::describe)
        .def(py::pickle([](const eng::SeriesReducer &r) { return py::make_tuple(static_cast<int>(r.kind)); },
                        [](py::tuple t) {
                            // A reducer has no settings besides its kind, so its state is a tuple
                            // of one entry.
                            const int kind = checked_kind(t, 1, static_cast<int>(eng::ReducerKind::StandardDeviation),
                                                          "SeriesReducer");
                            return std::make_shared<eng::SeriesReducer>(
                                eng::SeriesReducer{static_cast<eng::ReducerKind>(kind)});
                        }));

    py::class_<eng::SeriesExpression, std::shared_ptr<eng::SeriesExpression>>(
        m, "SeriesExpression", "A function of one observation value (see functions.expressions).")
        .def("__repr__", &eng::SeriesExpression::describe)
        .def(py::pickle(
            [](const eng::SeriesExpression &e) { return py::make_tuple(static_cast<int>(e.kind), e.key); },
            [](py::tuple t) {
                const int kind = checked_kind(t, 2, static_cast<int>(eng::ExpressionKind::Id), "SeriesExpression");
                // The key travels with every expression, whatever its kind, and check() then runs
                // on the two together.
                eng::SeriesExpression e{static_cast<eng::ExpressionKind>(kind), t[1].cast<std::int64_t>()};
                e.check();
                return std::make_shared<eng::SeriesExpression>(e);
            }));

    // The class must be registered before `_noise_generator` is first called, as the cast there
    // depends on it.
    py::class_<eng::NormalGenerator, std::shared_ptr<eng::NormalGenerator>>(
        m, "NormalGenerator", "The seeded generator of the noise transformers.");
    zentra::py::def(
        m, "_noise_generator", "()",
        [] {
            // Created on first use and kept, so all callers get the same object and share its
            // state. A second call returns the existing generator and does not start the sequence
            // again.
            if (!g_generator) g_generator = py::cast(std::make_shared<eng::NormalGenerator>());
            return g_generator.obj();
        },
        "The process generator of the noise transformers, seeded with a fixed constant.");
}

}  // namespace zentra::py::morva
