// The package's series pipeline as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// Because caching clones the transformers, the objects the caller passed in stay unfitted; fitted
// state has to be read from the pipeline's own steps. The default None leaves caching off.
constexpr const char *kMemory =
    "str or object with the joblib.Memory interface.\n"
    "Used to cache the fitted transformers of the pipeline. By default,\n"
    "no caching is performed. If a string is given, it is the path to\n"
    "the caching directory. Enabling caching triggers a clone of\n"
    "the transformers before fitting. Therefore, the transformer\n"
    "instance given to the pipeline cannot be inspected\n"
    "directly. Use the attribute ``named_steps`` or ``steps`` to\n"
    "inspect estimators within the pipeline. Caching the\n"
    "transformers is advantageous when fitting is time consuming.";

}  // namespace

// Wraps the pipeline class in an implementing class that offers fit and predict, then describes
// those two methods and the three constructor arguments by schemas. The joined schemas and the
// class are published at the end, once both exist.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `ZentraTSPipeline` over the package's series pipeline.";
    constexpr const char *kFrom = "zentra_ts_libs.sklearn.forecast_pipeline_operator";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "ZentraTSPipeline");
    od::bind_fenna(m);
    // steps has no default, so a pipeline cannot be constructed without it; the schema row says
    // the same with an empty py::object().
    od::ImplTable table{"_ZentraTSPipelineImpl", "(self, steps, memory=None, verbose=False)"};
    // The warning about pickles is given here because the schema text for memory, kMemory, speaks
    // of caching but not of what loading a cached file does.
    table.doc =
        "A series pipeline of the given steps. `memory` names a caching directory (or a joblib.Memory) in which "
        "the fitted transformers are stored as pickles and loaded back: give only a directory you trust, since "
        "loading a pickle runs the code it holds.";
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y=None, **fit_params)", true, "Fits the wrapped pipeline; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The wrapped pipeline's predictions."}});
    // The elements of steps may be any value, so the schema checks that a list is given but not
    // the form of its entries. memory is equally open, since it takes a path, a joblib object or
    // None.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"steps", "The pipeline steps.", od::array_of(od::any_value()), py::object()},
        {"memory", kMemory, od::any_value(), py::none()},
        {"verbose", "If True, the time elapsed while fitting each step will be printed as it is completed.",
         od::typed("boolean"), py::bool_(false)},
    });
    // Only X is required, as fit gives y a default of None and a pipeline may be fitted without
    // targets.
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    m.attr("_input_predict_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_predict_schema") = od::table_result();
    // Lists schemas for fit and predict, the two methods given to impl_class. Offering another
    // method means adding it there and its schemas here.
    m.attr("_combined_schemas") = od::combined({od::operator_description(false), "forecast_pipeline_operator", kFrom,
                                                {"classifer", "regressor", "estimator"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_predict", m.attr("_input_predict_schema")},
                                                 {"output_predict", m.attr("_output_predict_schema")}}});
    od::publish(m, "ZentraTSPipeline", impl, m.attr("_combined_schemas"));
}
