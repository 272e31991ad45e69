// Copy of estimators and (name, estimator) steps; neural networks are cloned with their weights.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPurpose = "Copying a Keras network";

// clone_model(net) with the weights of `net`, compiled with its optimizer and loss.
py::object clone_network(py::handle net) {
    py::object clone_model = zp::require_import_attr("tensorflow.keras.models", "clone_model", "TensorFlow", kPurpose);
    py::object clone = clone_model(net);
    clone.attr("set_weights")(net.attr("get_weights")());
    clone.attr("compile")(net.attr("optimizer"), net.attr("loss"));
    return clone;
}

bool contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`deeper_copy`: copies of estimators that also clone the neural networks they hold.";
    py::object deepcopy = zp::import_attr("copy", "deepcopy");
    py::object is_dl = zp::import_attr("zentra_ts_libs.deps.drell.utils.estimator_type_checks", "check_model_type_is_dl");
    py::object partial = zp::import_attr("functools", "partial");
    // The build function of a rebuilt wrapper: returns the network it was made with.
    // (A module function bound with functools.partial, so the wrapper still pickles.)
    py::object wrap_model = zp::function(m, "_wrap_model", "(model)", [](py::object model) { return model; },
                                         "Returns the network it is given.");
    m.attr("_wrap_model") = wrap_model;

    zp::def(
        m, "deeper_copy", "(option, model_type='regression')",
        [=](py::object option, py::object model_type) -> py::object {
            bool pair = py::isinstance<py::tuple>(option);
            py::object name, model;
            if (pair) {
                name = option[py::int_(0)];
                model = option[py::int_(1)];
            } else {
                model = option;
            }
            std::string cls = py::str(py::type::of(model)).cast<std::string>();
            py::object copy;
            std::optional<py::object> net;
            if (contains(cls, "keras.engine")) {
                copy = clone_network(model);
            } else if ((contains(cls, "keras.wrappers") || is_dl(model).cast<bool>()) &&
                       (net = zp::try_getattr(model, "model_"))) {
                py::object clone = clone_network(*net);
                py::object regressor =
                    zp::require_import_attr("scikeras.wrappers", "KerasRegressor", "scikeras", kPurpose);
                py::object classifier =
                    zp::require_import_attr("scikeras.wrappers", "KerasClassifier", "scikeras", kPurpose);
                py::object build_fn = partial(wrap_model, clone);
                if (model_type.equal(py::str("regression")))
                    copy = regressor(py::arg("build_fn") = build_fn);
                else if (model_type.equal(py::str("classification")))
                    copy = classifier(py::arg("build_fn") = build_fn);
                else
                    copy = clone;
            } else {
                copy = deepcopy(model);
            }
            if (pair) return py::make_tuple(name, copy);
            return copy;
        },
        "Copy of option, or (option[0], copy of option[1]) for a tuple; Keras networks and fitted "
        "KerasRegressor/KerasClassifier wrappers are cloned with their weights (model_type picks the new wrapper).");
}
