// The row mean-centring transformer as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

// Offers a row-centring transformer as an operator: the module body imports the wrapped class,
// makes an implementation class with `fit` and `transform`, stores the schemas on the module and
// publishes the operator. The combined schema reads the single schemas back by attribute name, so
// they have to be set before it.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `StandardRowMeanCenter` over the row mean-centring transformer.";
    constexpr const char *kFrom = "zentra_ts_libs.sklearn.row_centering_transformers";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "StandardRowMeanCenter");
    od::bind_fenna(m);
    py::object impl = od::impl_class(
        m,
        {"_StandardRowMeanCenterImpl", "(self, add_noise=True, noise_var=1e-05)"},
        {{"fit", "(self, X, y=None)", true, "Fits the wrapped transformer; returns this object."},
         {"transform", "(self, X, y=None)", false, "The wrapped transformer's pair of centred X and y."}});
    // Both defaults repeat the signature text above and have to change with it. `noise_var` is a
    // variance, not a deviation: 1e-05 means a standard deviation of about 0.0032.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"add_noise",
         "Whether zero-mean Gaussian noise should be added to the data rows before standardizing. Only affects "
         "rows which have zero standard deviation.",
         od::typed("boolean"), py::bool_(true)},
        {"noise_var", "Variance of the noise to be added. Only affects rows which have zero standard deviation.",
         od::typed("number"), py::float_(1e-05)},
    });
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    // Uses the builder for fit arguments because `transform` takes `X` and `y` too, and returns
    // them as a pair.
    m.attr("_input_transform_schema") = od::fit_arguments(od::names({"X", "y"}));
    m.attr("_output_transform_schema") = od::rows_result();
    m.attr("_combined_schemas") = od::combined({od::operator_description(), "row_centering_op", kFrom, {"transformer"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_transform", m.attr("_input_transform_schema")},
                                                 {"output_transform", m.attr("_output_transform_schema")}}});
    od::publish(m, "StandardRowMeanCenter", impl, m.attr("_combined_schemas"));
}
