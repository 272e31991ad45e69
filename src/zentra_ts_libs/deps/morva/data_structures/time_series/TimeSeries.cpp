// TimeSeries: the client's wrapper of an engine series, with its batch operations.
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/engine/transform/shift.hpp"
#include "zentra/engine/transform/transformer.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/series_py.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

bool is_integer(py::handle v) {
    PyNumberMethods *nb = Py_TYPE(v.ptr())->tp_as_number;
    return PyLong_Check(v.ptr()) || (nb && nb->nb_index && !PyFloat_Check(v.ptr()));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine series.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "TimeSeries", {},
                       "A series of observations (time tick, value) held by the engine; its operations return "
                       "new series.");
    c.def(
        "__init__", "(self, tsc, j_ts)",
        [](py::object self, py::object tsc, py::object j_ts) {
            zm::as_engine_series(j_ts, "j_ts");
            self.attr("_tsc") = tsc;
            self.attr("_j_ts") = j_ts;
        },
        "Wraps the engine series j_ts (time_series builds series).");
    c.def(
        "fillna", "(self, interpolator, missing_value=nan)",
        [](py::object self, py::object interpolator, py::handle missing_value) {
            if (interpolator.is_none()) throw eng::EngineError("fillna needs an interpolator");
            if (!py::isinstance<eng::BatchInterpolator>(interpolator))
                zm::type_error("interpolator", "an interpolator of functions.interpolators", interpolator);
            const auto &interp = interpolator.cast<const eng::BatchInterpolator &>();
            const double missing = zm::to_value(missing_value, "missing_value");
            const eng::Series &s = zm::engine_series_of(self);
            eng::Series filled;
            {
                py::gil_scoped_release unlocked;
                filled = eng::fillna(s, interp, missing);
            }
            return zm::wrap_series(std::move(filled));
        },
        "A new series of the same length whose missing entries (NaN, or equal to missing_value) are filled by "
        "the interpolator.");
    c.def(
        "shift", "(self, shift_amount=1, default_value=0.0)",
        [](py::object self, py::handle shift_amount, py::handle default_value) {
            const std::int64_t k = is_integer(shift_amount)
                                       ? zm::to_int64(shift_amount, "shift_amount")
                                       : eng::whole_shift_amount(zm::to_real(shift_amount, "shift_amount"));
            const double fill = zm::to_value(default_value, "default_value");
            return zm::wrap_series(eng::shift(zm::engine_series_of(self), k, fill));
        },
        "A new series whose entry i holds entry i - shift_amount (a whole number of entries, negative allowed); "
        "vacated entries hold default_value; the ticks are unchanged.");
    c.def(
        "transform", "(self, transformer)",
        [](py::object self, py::object transformer) {
            if (transformer.is_none()) throw eng::EngineError("transform needs a transformer");
            if (!py::isinstance<eng::SeriesTransformer>(transformer))
                zm::type_error("transformer", "a transformer of functions.transformers", transformer);
            const auto &t = transformer.cast<const eng::SeriesTransformer &>();
            eng::NormalGenerator &gen = zm::process_noise_generator();
            const eng::Series &s = zm::engine_series_of(self);
            // The noise transformers share the process generator: they keep the GIL.
            const bool noise = t.kind == eng::TransformerKind::AdditiveNoise ||
                               t.kind == eng::TransformerKind::MultiplicativeNoise;
            eng::Series out;
            if (noise) {
                out = t.apply(s, gen);
            } else {
                py::gil_scoped_release unlocked;
                out = t.apply(s, gen);
            }
            return zm::wrap_series(std::move(out));
        },
        "A new series made by the transformer.");
    c.def(
        "to_df", "(self, convert_dates=True)",
        [](py::object self, py::handle convert_dates) {
            return zm::series_to_frame(zm::engine_series_of(self), zm::to_bool(convert_dates));
        },
        "A data frame: column \"timestamp\" (int64 ticks, or datetime64 for a series built from dates when "
        "convert_dates is true), then \"value\", or one column per component of vector values.");
    c.def("__len__", "(self)", [](py::object self) { return zm::engine_series_of(self).size(); });
    c.def("__repr__", "(self)", [](py::object self) {
        const eng::Series &s = zm::engine_series_of(self);
        std::string r = "TimeSeries(" + std::to_string(s.size()) + " observations";
        if (s.size() > 0) r += ", ticks " + std::to_string(s.ticks.front()) + " to " + std::to_string(s.ticks.back());
        if (s.dim > 1) r += ", " + std::to_string(s.dim) + " values each";
        return r + ")";
    });
    zm::add_context_free_pickling(c);
    c.finish();
}
