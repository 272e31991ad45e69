// The short-series lag-window transformer as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

// Publishes a lag-window transformer as an operator with schemas for its settings, inputs and
// output. The steps run in order at module load: import the wrapped class, build the
// implementation class around it, store each schema as a module attribute, combine them, and
// publish the operator from the implementation and the combined schema.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `SmallDataWindowTransformer` over the short-series lag-window transformer.";
    constexpr const char *kFrom = "zentra_ts_libs.sklearn.compact_window_transformers";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "SmallDataWindowTransformer");
    od::bind_fenna(m);
    py::object impl = od::impl_class(m,
                                     {"_SmallDataWindowTransformerImpl",
                                      "(self, lookback_window=None, cache_last_window_trainset=False)"},
                                     {{"fit", "(self, X, y=None)", true, "Fits the wrapped transformer; returns this object."},
                                      {"transform", "(self, X)", false, "The wrapped transformer's lagged columns of X."}});
    // The names and defaults repeat those in the constructor signature above, None and False, and
    // must change together with them. Null is an accepted kind for lookback_window because its
    // default is None.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"lookback_window", "The number of time points to include in each of the generated feature windows.",
         od::any_of(od::list({od::typed("integer"), od::null_enum()})), py::none(), true, true},
        {"cache_last_window_trainset", "Cache the last window of train set to prepend the test set, if True",
         od::typed("boolean"), py::bool_(false), true, false},
    });
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    m.attr("_input_transform_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_transform_schema") = od::rows_result();
    // The four schemas are read back from the module, so they must be assigned before this point;
    // a missing one raises AttributeError and the import fails.
    m.attr("_combined_schemas") = od::combined({od::operator_description(), "compact_window_op", kFrom, {"transformer"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_transform", m.attr("_input_transform_schema")},
                                                 {"output_transform", m.attr("_output_transform_schema")}}});
    od::publish(m, "SmallDataWindowTransformer", impl, m.attr("_combined_schemas"));
}
