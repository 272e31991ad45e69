// TimeSeries: the client's wrapper of an engine series, with its batch operations.
#include <optional>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/engine/transform/expressions.hpp"
#include "zentra/engine/transform/resample.hpp"
#include "zentra/domain/morva/collections_py.hpp"
#include "zentra/domain/morva/multi_series_py.hpp"
#include "zentra/engine/transform/shift.hpp"
#include "zentra/engine/transform/transformer.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Gives Python the batch operations of an engine series. The usual path is to fetch the series
// from self, compute a new one and wrap that, so the held series is only read. Filling,
// resampling, mapping an expression and transforming without noise release the GIL during the
// engine work; Python callables and noise transformers run with it held. A None interpolator or
// transformer is reported as an engine error before that work starts.
struct SeriesParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_ts", zp::required, "The engine series (kept as `_j_ts`).");
    }
};

void init(py::object self, py::object tsc, zm::Engine<eng::Series> j_ts) {
    zm::keep_context(self, tsc);
    // The engine object itself is stored, so several wrappers can share one series.
    self.attr("_j_ts") = j_ts.object;
}

py::object fillna(py::object self, std::optional<zm::Engine<eng::BatchInterpolator>> interpolator,
                  zm::Value missing_value) {
    // The optional lets None through argument conversion, so it is reported here with a message
    // naming the operation.
    if (!interpolator) throw eng::EngineError("fillna needs an interpolator");
    const eng::Series &s = zm::engine_series_of(self);
    // Declared outside the unlocked block because the result is wrapped after it: making a Python
    // object needs the GIL back.
    eng::Series filled;
    {
        ::zentra::py::WithoutGil unlocked;
        filled = eng::fillna(s, **interpolator, missing_value);
    }
    return zm::wrap_series(std::move(filled));
}

// Integers are converted directly, so they do not lose digits above 2**53 by passing through a
// double; other numbers go through whole_shift_amount. Values 5, 6, 7 shifted by 1 with default 0
// become 0, 5, 6, and shifted by -1 they become 6, 7, 0.
py::object shift(py::object self, py::handle shift_amount, zm::Value default_value) {
    // a whole number of entries: an integer, or a real number without fraction
    const std::int64_t k = PyIndex_Check(shift_amount.ptr())
                               ? zm::to_int64(shift_amount, "shift_amount")
                               : eng::whole_shift_amount(zm::to_real(shift_amount, "shift_amount"));
    return zm::wrap_series(eng::shift(zm::engine_series_of(self), k, default_value));
}

py::object transform(py::object self, std::optional<zm::Engine<eng::SeriesTransformer>> transformer) {
    if (!transformer) throw eng::EngineError("transform needs a transformer");
    // The first star opens the optional and the second the Engine holder, which is why the None
    // test must come before this line.
    const eng::SeriesTransformer &t = **transformer;
    eng::NormalGenerator &gen = zm::process_noise_generator();
    const eng::Series &s = zm::engine_series_of(self);
    // The noise transformers share the process generator: they keep the GIL.
    const bool noise =
        t.kind == eng::TransformerKind::AdditiveNoise || t.kind == eng::TransformerKind::MultiplicativeNoise;
    eng::Series out;
    // Both branches pass the generator, but only the kinds named above are treated as drawing from
    // it. A new kind that draws from it must join that test, or two threads could change the
    // shared generator at once.
    if (noise) {
        out = t.apply(s, gen);
    } else {
        ::zentra::py::WithoutGil unlocked;
        out = t.apply(s, gen);
    }
    return zm::wrap_series(std::move(out));
}

py::object resample(py::object self, py::handle period, std::optional<zm::Engine<eng::BatchInterpolator>> interpolator) {
    // Converted before the interpolator is tested, so a bad period is the error reported when both
    // arguments are wrong.
    const std::int64_t p = zm::whole_ticks(period, "resample", "period");
    if (!interpolator) throw eng::EngineError("resample needs an interpolator");
    const eng::Series &s = zm::engine_series_of(self);
    eng::Series out;
    {
        ::zentra::py::WithoutGil unlocked;
        // Ticks 0, 4 and 10 with period 4 give the grid 0, 4, 8. The first two keep their values,
        // 8 is interpolated, and 10 gets no entry because it is not on the grid.
        out = eng::resample(s, p, **interpolator);
    }
    return zm::wrap_series(std::move(out));
}

// Takes one of two paths. An engine expression is applied to the whole series in one call without
// the GIL; another callable is called once per value, and a series is built from its results on
// the same ticks. The expression test comes first, so an expression does not reach the per-value
// loop.
py::object map(py::object self, py::object fn) {
    const eng::Series &s = zm::engine_series_of(self);
    if (py::isinstance<eng::SeriesExpression>(fn)) {
        const eng::SeriesExpression &e = fn.cast<eng::SeriesExpression &>();
        eng::Series out;
        {
            ::zentra::py::WithoutGil unlocked;
            out = e.apply(s);
        }
        return zm::wrap_series(std::move(out));
    }
    // Tested before the loop, so an object that cannot be called is refused even for an empty
    // series, where no call would reveal it.
    if (!PyCallable_Check(fn.ptr()))
        zp::raise(PyExc_TypeError, std::string("map(): argument 'fn_or_expression' must be a callable or an expression of "
                                               "functions.expressions, not ") + Py_TYPE(fn.ptr())->tp_name);
    // A Python function runs with the GIL held; its exception reaches the caller as it is.
    std::vector<py::object> results;
    // The results are collected first because together they decide the kind of the new values.
    results.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) results.push_back(fn(zm::observation_value(s, i)));
    eng::Series out = zm::series_from_values(s.ticks, results);
    // The builder receives only ticks and results, so the dates have to be carried over separately
    // for the new series to keep them.
    out.dates = s.dates;
    return zm::wrap_series(std::move(out));
}

// Three two-component entries at ticks 1 to 3 give "TimeSeries(3 observations, ticks 1 to 3, 2
// values each)". The last part appears only above one component, and the ticks only when there are
// entries.
std::string repr(py::object self) {
    const eng::Series &s = zm::engine_series_of(self);
    std::string r = "TimeSeries(" + std::to_string(s.size()) + " observations";
    if (s.size() > 0) r += ", ticks " + std::to_string(s.ticks.front()) + " to " + std::to_string(s.ticks.back());
    if (s.dim > 1) r += ", " + std::to_string(s.dim) + " values each";
    return r + ")";
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine series.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<SeriesParams>(
        m, "TimeSeries",
        "A series of observations (time tick, value) held by the engine; its operations return new series.", init,
        "Wraps the engine series j_ts (time_series builds series).");
    c.def("fillna", "(self, interpolator, missing_value=nan)", fillna,
          "A new series of the same length whose missing entries (NaN, or equal to missing_value) are filled by "
          "the interpolator.");
    // The defaults stand in this signature text and not in the C++ function, so a bare shift()
    // moves the values one entry later.
    c.def("shift", "(self, shift_amount=1, default_value=0.0)", shift,
          "A new series whose entry i holds entry i - shift_amount (a whole number of entries, negative allowed); "
          "vacated entries hold default_value; the ticks are unchanged.");
    c.def("transform", "(self, transformer)", transform, "A new series made by the transformer.");
    c.def(
        "to_df", "(self, convert_dates=True)",
        [](py::object self, zm::Truth convert_dates) {
            return zm::series_to_frame(zm::engine_series_of(self), convert_dates);
        },
        "A data frame: column \"timestamp\" (int64 ticks, or datetime64 for a series built from dates when "
        "convert_dates is true), then \"value\", or one column per component of vector values.");
    c.def("resample", "(self, period, interpolator)", resample,
          "A new series on the ticks first, first + period, ..., up to the last tick (period a whole number of at "
          "least 1 tick); a grid tick holding an observation keeps its value, the others are filled by the batch "
          "interpolator, per component for vector values.");
    c.def("map", "(self, fn_or_expression)", map,
          "A new series of fn applied to each value: a Python callable (its results decide the kind of the new "
          "values), or an expression of functions.expressions, run in the engine.");
    // The bound series receives the same context and engine object as this one, so no observations
    // are copied here; the host collection is left at its default.
    c.def(
        "materialize", "(self)", [](py::object self) {
            return zm::bound_series_class()(self.attr("_tsc"), self.attr("_j_ts"));
        },
        "A BoundTimeSeries of the observations.");
    c.def("__len__", "(self)", [](py::object self) { return zm::engine_series_of(self).size(); });
    c.def("__repr__", "(self)", repr);
    c.finish();
}
