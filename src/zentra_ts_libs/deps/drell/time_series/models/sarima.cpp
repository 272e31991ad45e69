// SARIMAModel: one target column forecast with the statistics library's seasonal ARIMA
// model.
#include "zentra/py/module.hpp"
#include "zentra/py/state_space.hpp"
#include "zentra/py/statistical_forecast.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kSARIMAX{"statsmodels.tsa.statespace.sarimax", "SARIMAX"};

struct SarimaParams {
    template <class D>
    static void declare(D &d) {
        d.param("time_column", zp::fresh_list({0}), "Stored; not used.");
        d.param("feature_columns", zp::fresh_list({0}), "Stored; not used.");
        d.param("target_columns", zp::fresh_list({0}), "Position of the target column (at most one entry).");
        d.param("pred_win", 1, "Forecast horizon in steps.");
        d.param("p", 2, "Autoregressive order.");
        d.param("d", 0, "Degree of differencing.");
        d.param("q", 1, "Moving-average order.");
        d.param("P", 0, "Seasonal autoregressive order.");
        d.param("D", 0, "Seasonal degree of differencing.");
        d.param("Q", 0, "Seasonal moving-average order.");
        d.param("s", 0, "Seasonal period.");
        d.param("trend", "c",
                "Handed to the library's fit call only (the model is built without a trend); the library "
                "ignores it there with a warning, so it has no effect.");
        d.param("method", "lbfgs", "Fitting method handed to the library's fit.");
        d.param("transparams", true,
                "Handed to the library's fit call only; the library ignores it there with a warning.");
        d.param("maxiter", 35, "Maximum number of iterations handed to the library's fit.");
    }
};

py::object fit(py::object self, py::object X, py::object) {
    py::object series = zp::univariate_training_series(self, X);
    py::object order = py::make_tuple(self.attr("p"), self.attr("d"), self.attr("q"));
    py::object seasonal = py::make_tuple(self.attr("P"), self.attr("D"), self.attr("Q"), self.attr("s"));
    self.attr("model_") = kSARIMAX()(series, py::arg("order") = order, py::arg("seasonal_order") = seasonal);
    self.attr("fitted_model_") = self.attr("model_").attr("fit")(
        py::arg("method") = self.attr("method"), py::arg("trend") = self.attr("trend"),
        py::arg("transparams") = self.attr("transparams"), py::arg("maxiter") = self.attr("maxiter"),
        py::arg("full_output") = 0, py::arg("disp") = 0);
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A univariate forecaster over the statistics library's seasonal ARIMA model.";
    zp::ClassBuilder c(m, "SARIMAModel", zp::state_space_bases(true),
                       "Forecasts one target column with a seasonal ARIMA(p, d, q)(P, D, Q, s) model of the "
                       "statistics library.");
    c.init<SarimaParams>();
    c.def("fit", "(self, X, y=None)", fit,
          "Builds `model_` (SARIMAX on the target column, order (p, d, q), seasonal order (P, D, Q, s), no trend) "
          "and `fitted_model_` (its fit with method, trend, transparams and maxiter, quietly). More than one "
          "target column raises \"Only supported univariate prediction\". y is ignored.");
    c.def("predict", "(self, X, prediction_type='forecast')", zp::statistical_predict, zp::kStatisticalPredictDoc);
    c.finish();
}
