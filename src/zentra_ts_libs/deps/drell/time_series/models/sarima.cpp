// SARIMAModel: one target column forecast with the statistics library's seasonal ARIMA
// model.
#include "zentra/py/module.hpp"
#include "zentra/domain/state_space.hpp"
#include "zentra/domain/statistical_forecast.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Calling it yields the library class, which `fit` then calls with the series and the orders.
const zp::LazyAttr kSARIMAX{"statsmodels.tsa.statespace.sarimax", "SARIMAX"};

// Every model setting goes to the library as given: it checks them.
struct SarimaParams : zp::StatisticalParams {
    // The names differ by case alone: lower-case p, d, q form the plain order and upper-case P, D,
    // Q the seasonal one. Swapping the case of one still compiles and silently fits another model.
    py::object p, d, q, P, D, Q, s, trend, method, transparams, maxiter;

    // The template parameter is called `Decl`, not `D` as in the sibling models, because `D` is a
    // field of this struct.
    template <class Decl>
    static void declare(Decl &d) {
        using S = SarimaParams;
        // Brings in the parameters shared with ARIMAModel; leaving it out would drop them from the
        // class.
        zp::StatisticalParams::declare(d);
        d.param("p", &S::p, 2, "Autoregressive order.");
        d.param("d", &S::d, 0, "Degree of differencing.");
        d.param("q", &S::q, 1, "Moving-average order.");
        d.param("P", &S::P, 0, "Seasonal autoregressive order.");
        d.param("D", &S::D, 0, "Seasonal degree of differencing.");
        d.param("Q", &S::Q, 0, "Seasonal moving-average order.");
        d.param("s", &S::s, 0, "Seasonal period.");
        d.param("trend", &S::trend, "c",
                "Handed to the library's fit call only (the model is built without a trend); the library "
                "ignores it there with a warning, so it has no effect.");
        d.param("method", &S::method, "lbfgs", "Fitting method handed to the library's fit.");
        d.param("transparams", &S::transparams, true,
                "Handed to the library's fit call only; the library ignores it there with a warning.");
        d.param("maxiter", &S::maxiter, 35, "Maximum number of iterations handed to the library's fit.");
    }
};

// Extracts the single target series first, so a request for several target columns fails before
// the orders are looked at.
py::object fit(py::object self, py::object X, py::object) {
    py::object series = zp::univariate_training_series(self, X);
    const auto p = zp::read<SarimaParams>(self);
    // The flag true marks the seasonal orders, and the seasonal period is passed on its own at the
    // end. The check precedes both assignments, so a refused order leaves an earlier fit in place.
    zp::require_convertible_orders(
        "SARIMAModel", {{"p", p.p}, {"d", p.d}, {"q", p.q}, {"P", p.P, true}, {"D", p.D, true}, {"Q", p.Q, true}}, p.s);
    py::object order = py::make_tuple(p.p, p.d, p.q);
    // The library expects the period last: yearly seasons in monthly data would be (1, 1, 1, 12).
    // The defaults give (0, 0, 0, 0), a model without a seasonal part.
    py::object seasonal = py::make_tuple(p.P, p.D, p.Q, p.s);
    py::object model = kSARIMAX()(series, py::arg("order") = order, py::arg("seasonal_order") = seasonal);
    // Stored before the fit starts, so a fit that raises leaves the new `model_` in place and does
    // not touch `fitted_model_`.
    self.attr("model_") = model;
    // `disp` = 0 keeps the optimiser from printing its progress, and `full_output` = 0 asks for no
    // extra solver details in the result. `maxiter` is an upper bound: the search may stop there
    // before it has converged.
    self.attr("fitted_model_") = model.attr("fit")(
        py::arg("method") = p.method, py::arg("trend") = p.trend,
        py::arg("transparams") = p.transparams, py::arg("maxiter") = p.maxiter,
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
    // X has no default in this signature, unlike in ARIMAModel, so a caller without new rows must
    // pass None explicitly. The function behind it is the same for both models, so a change to it
    // affects both.
    c.def("predict", "(self, X, prediction_type='forecast')", zp::statistical_predict, zp::kStatisticalPredictDoc);
    c.finish();
}
