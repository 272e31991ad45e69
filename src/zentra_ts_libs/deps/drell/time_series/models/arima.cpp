// ARIMAModel: one target column forecast with the statistics library's ARIMA model.
#include "zentra/py/module.hpp"
#include "zentra/domain/state_space.hpp"
#include "zentra/domain/statistical_forecast.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The first call, `kARIMA()`, yields the library's class; the second pair of parentheses in `fit`
// constructs the model from it.
const zp::LazyAttr kARIMA{"statsmodels.tsa.arima.model", "ARIMA"};

// The orders and the trend go to the library as given (it takes lag lists too).
struct ArimaParams : zp::StatisticalParams {
    // Kept as Python objects because a C++ integer field could not carry a lag list such as p =
    // [1, 4].
    py::object p, d, q, trend;

    template <class D>
    static void declare(D &d) {
        using P = ArimaParams;
        // Declares the inherited parameters too; without this call the class would offer only the
        // four below.
        zp::StatisticalParams::declare(d);
        d.param("p", &P::p, 2, "Autoregressive order.");
        d.param("d", &P::d, 0, "Degree of differencing.");
        d.param("q", &P::q, 1, "Moving-average order.");
        d.param("trend", &P::trend, "c",
                "Trend term handed to the model ('c': a constant). With d >= 1 the library refuses a constant, "
                "which differencing would eliminate: give 'n' (or 't' for d = 1) then.");
    }
};

py::object fit(py::object self, py::object X, py::object) {
    py::object series = zp::univariate_training_series(self, X);
    const auto p = zp::read<ArimaParams>(self);
    // Runs before the model is built, so orders rejected here leave `model_` and `fitted_model_`
    // as they were. The last argument is the place of the seasonal period, which SARIMAModel
    // fills; the null handle stands for having none.
    zp::require_convertible_orders("ARIMAModel", {{"p", p.p}, {"d", p.d}, {"q", p.q}}, py::handle());
    py::object order = py::make_tuple(p.p, p.d, p.q);
    // With the defaults the order is (2, 0, 1). `model_` is stored before its fit runs, so a fit
    // that raises leaves the new `model_` in place and does not touch `fitted_model_`.
    self.attr("model_") = kARIMA()(series, py::arg("order") = order, py::arg("trend") = p.trend);
    self.attr("fitted_model_") = self.attr("model_").attr("fit")();
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A univariate forecaster over the statistics library's ARIMA model.";
    zp::ClassBuilder c(m, "ARIMAModel", zp::state_space_bases(true),
                       "Forecasts one target column with an ARIMA(p, d, q) model of the statistics library.");
    c.init<ArimaParams>();
    c.def("fit", "(self, X, y=None)", fit,
          "Builds `model_` (ARIMA on the target column, order (p, d, q), the trend) and `fitted_model_` (its "
          "fit). More than one target column raises \"Only supported univariate prediction\". y is ignored.");
    c.def("predict", "(self, X=None, prediction_type='forecast')", zp::statistical_predict, zp::kStatisticalPredictDoc);
    c.finish();
}
