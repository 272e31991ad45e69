// The windowed regressor wrapper as an operator; its regressor is an operator or a
// pipeline of operators, turned into a scikit-learn pipeline before the wrapper sees it.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// The regressor the wrapper receives: None stays None, a trainable operator becomes a
// one-step pipeline around its implementation object, a pipeline of operators its
// scikit-learn export. Any other object that fits and predicts is passed on unchanged; a
// value that cannot serve as a regressor is refused here, not at the first fit.
py::object converted_regressor(py::module_ &m, py::object regressor) {
    if (regressor.is_none()) return py::none();
    py::object operators = zentra::py::import_module("fenna.operators");
    if (py::isinstance(regressor, operators.attr("TrainableIndividualOp")))
        return m.attr("make_pipeline")(regressor.attr("impl"));
    if (py::isinstance(regressor, operators.attr("BasePipeline")))
        return regressor.attr("export_to_sklearn_pipeline")();
    if (zp::has_attr(regressor, "fit") && zp::has_attr(regressor, "predict")) return regressor;
    zp::raise(PyExc_TypeError,
              "_ZentraWindowedWrappedRegressorImpl(): argument 'regressor' must be an operator, a pipeline of "
              "operators, an estimator with fit and predict, or None, not " +
                  py::str(py::type::of(regressor).attr("__name__")).cast<std::string>());
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The operator `ZentraWindowedWrappedRegressor` over the windowed regressor wrapper.";
    constexpr const char *kFrom = "zentra_ts_libs.sklearn.windowed_wrapped_regressors";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "ZentraWindowedWrappedRegressor");
    m.attr("make_pipeline") = zp::import_attr("sklearn.pipeline", "make_pipeline");
    od::bind_fenna(m);
    od::ImplTable table{"_ZentraWindowedWrappedRegressorImpl", "(self, regressor=None, n_jobs=None)"};
    table.convert = [](py::module_ &mod, zp::Args &a) {
        py::dict hp;
        hp["regressor"] = converted_regressor(mod, a["regressor"]);
        hp["n_jobs"] = a["n_jobs"];
        return hp;
    };
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y)", true, "Fits the wrapped regressor; returns this object."},
         {"predict", "(self, X, **predict_params)", false, "The wrapped regressor's predictions for X."}});
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"regressor",
         "Regressor object.\nFor a multi-variate case, this is wrapped in sklearn.multioutput.MultiOutputRegressor.",
         od::any_of(od::list({od::object({{"fennaType", py::str("operator")}}), od::null_enum()})), py::none()},
        {"n_jobs",
         "Number of CPU cores when parallelizing over targets in the case of a  multivariate time series.",
         od::any_of(od::list({
             od::object({{"description", py::str("1 unless in joblib.parallel_backend context.")},
                         {"enum", od::list({py::none()})}}),
             od::object({{"description", py::str("Use all processors.")}, {"enum", od::list({py::int_(-1)})}}),
             od::object({{"description", py::str("Number of CPU cores.")},
                         {"type", py::str("integer")},
                         {"minimum", py::int_(1)}}),
         })),
         py::none()},
    });
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X", "y"}));
    m.attr("_input_predict_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "windowed_regressor_op", kFrom, {"estimator", "regressor"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_predict", m.attr("_input_predict_schema")},
                       {"output_predict", m.attr("_output_predict_schema")}}});
    od::publish(m, "ZentraWindowedWrappedRegressor", impl, m.attr("_combined_schemas"));
}
