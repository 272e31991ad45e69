// The window row-centring transformer for several series as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

// Offers a transformer that cuts several series into centred feature and target windows as an
// operator. The module body imports the class, makes an implementation class whose constructor
// takes the two window lengths, stores the schemas on the module, combines them and publishes the
// operator last. Each schema attribute has to exist before the combining step reads it.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `WindowStandardRowMeanCenterMTS` over the window row-centring transformer for several series.";
    constexpr const char *kFrom = "zentra_ts_libs.sklearn.row_centering_transformers";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "WindowStandardRowMeanCenterMTS");
    od::bind_fenna(m);
    py::object impl = od::impl_class(m,
                                     {"_WindowStandardRowMeanCenterMTSImpl", "(self, lookback_window=10, prediction_horizon=1)"},
                                     {{"fit", "(self, X, y=None)", true, "Fits the wrapped transformer; returns this object."},
                                      {"transform", "(self, X, y=None)", false,
                                       "The wrapped transformer's pair of centred feature and target windows."}});
    // The defaults 10 and 1 stand in the implementation's signature as well, and the two places
    // have to agree, or the schema would announce a default that the constructor does not use.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"lookback_window", "The number of time points to include in each of the generated feature windows.",
         od::typed("integer"), py::int_(10), false, true},
        {"prediction_horizon", "The number of time points to include in each of the generated target windows.",
         od::typed("integer"), py::int_(1), true, false},
    });
    // `fit` lists `X` alone, as its `y` may be left out; the schema for `transform` lists both
    // tables, from which the feature and target windows come.
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    m.attr("_input_transform_schema") = od::fit_arguments(od::names({"X", "y"}));
    m.attr("_output_transform_schema") = od::rows_result();
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "window_row_centering_multi_op", kFrom, {"transformer"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_transform", m.attr("_input_transform_schema")},
                       {"output_transform", m.attr("_output_transform_schema")}}});
    od::publish(m, "WindowStandardRowMeanCenterMTS", impl, m.attr("_combined_schemas"));
}
