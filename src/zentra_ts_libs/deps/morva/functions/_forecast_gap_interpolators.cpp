// Builders of the engine's online interpolators: the objects that fill missing values
// and skipped ticks while a model or a windowed detector is updated point by point.
// Each call takes the context afresh and returns the bare engine object.
#include "zentra/py/module.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/domain/morva/engine_walk.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

zp::Globals G;

constexpr const char *kPath = "time_series.forecasting.transformation.interpolate.";

py::object build(const char *cls, py::object a, py::object b) {
    py::object ctx = G("_get_context")();
    return zm::engine_class(ctx, std::string(kPath) + cls)(a, b);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Builders of the engine's online gap interpolators.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.morva", {"_get_context"});
    zp::def(m, "linear", "(pre_cursors=1, post_cursors=1)",
            [](py::object pre, py::object post) { return build("OnlineLinearInterpolator", pre, post); },
            "Online linear interpolator over `pre_cursors` observations before and `post_cursors` after a gap.");
    zp::def(m, "spline", "(pre_cursors=3, post_cursors=3)",
            [](py::object pre, py::object post) { return build("OnlineSplineInterpolator", pre, post); },
            "Online spline interpolator over `pre_cursors` observations before and `post_cursors` after a gap.");
    zp::def(m, "average", "(pre_cursors, post_cursors)",
            [](py::object pre, py::object post) { return build("OnlineAveragingInterpolator", pre, post); },
            "Online interpolator filling a gap with the mean of the observations around it.");
    zp::def(
        m, "forecast", "(model)",
        [](py::object model) {
            py::object ctx = G("_get_context")();
            py::object cls = zm::engine_class(ctx, std::string(kPath) + "OnlineForecastingInterpolator");
            return cls(model.attr("_j_fm"));
        },
        "Online interpolator filling gaps with the forecasts of `model` (a ForecastingModel), whose engine "
        "model it shares.");
}
