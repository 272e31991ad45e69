// Copy of estimators and (name, estimator) steps; neural networks are cloned with their weights.
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPurpose = "Copying a Keras network";

const zp::LazyAttr kDeepCopy{"copy", "deepcopy"};
const zp::LazyAttr kPartial{"functools", "partial"};
const zp::LazyAttr kIsDl{"zentra_ts_libs.deps.drell.utils.estimator_type_checks", "check_model_type_is_dl"};
const zp::LazyAttr kWrapModel{"zentra_ts_libs.deps.drell.utils.deep_copying", "_wrap_model"};

// clone_model(net) with the weights of `net`, compiled with its optimizer and loss.
py::object clone_network(py::handle net) {
    py::object clone_model = zp::require_import_attr("tensorflow.keras.models", "clone_model", "TensorFlow", kPurpose);
    py::object clone = clone_model(net);
    clone.attr("set_weights")(net.attr("get_weights")());
    clone.attr("compile")(net.attr("optimizer"), net.attr("loss"));
    return clone;
}

bool mentions(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// A fitted wrapper rebuilt around a clone of its network: a new regressor or
// classifier wrapper whose build function returns the clone, or the clone itself for
// any other model type.
py::object rebuilt_wrapper(py::handle net, py::handle model_type) {
    py::object clone = clone_network(net);
    py::object regressor = zp::require_import_attr("scikeras.wrappers", "KerasRegressor", "scikeras", kPurpose);
    py::object classifier = zp::require_import_attr("scikeras.wrappers", "KerasClassifier", "scikeras", kPurpose);
    // A module function bound with functools.partial, so the new wrapper still pickles.
    py::object build_fn = kPartial()(kWrapModel(), clone);
    if (model_type.equal(py::str("regression"))) return regressor(py::arg("build_fn") = build_fn);
    if (model_type.equal(py::str("classification"))) return classifier(py::arg("build_fn") = build_fn);
    return clone;
}

py::object deeper_copy(py::object option, py::object model_type) {
    const bool pair = py::isinstance<py::tuple>(option);
    py::object name = pair ? py::object(option[py::int_(0)]) : py::object();
    py::object model = pair ? py::object(option[py::int_(1)]) : option;
    const std::string cls = py::str(py::type::of(model)).cast<std::string>();
    py::object copy;
    std::optional<py::object> net;
    if (mentions(cls, "keras.engine"))
        copy = clone_network(model);
    else if ((mentions(cls, "keras.wrappers") || zp::py_truth(kIsDl()(model))) && (net = zp::try_getattr(model, "model_")))
        copy = rebuilt_wrapper(*net, model_type);
    else
        copy = kDeepCopy()(model);
    return pair ? py::object(py::make_tuple(name, copy)) : copy;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`deeper_copy`: copies of estimators that also clone the neural networks they hold.";
    zp::def(m, "_wrap_model", "(model)", [](py::object model) { return model; },
            "Returns the network it is given.");
    zp::def(m, "deeper_copy", "(option, model_type='regression')", deeper_copy,
            "Copy of option, or (option[0], copy of option[1]) for a tuple; Keras networks and fitted "
            "KerasRegressor/KerasClassifier wrappers are cloned with their weights (model_type picks the new wrapper).");
}
