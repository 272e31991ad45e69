// Construction, the parameter protocol (get_params / set_params) and the description
// of a forecaster.
#include "flatten_ensemble_estimators.hpp"

namespace flatten_ensemble_estimators {

namespace {

const zp::LazyAttr kGetScorer{"sklearn.metrics", "get_scorer"};
const zp::LazyAttr kDeepCopy{"copy", "deepcopy"};

py::object base_estimator() { return zp::lib::sklearn_base().attr("BaseEstimator"); }

// py_truth turns the Python result of startswith into a C++ bool, so keys stay Python objects
// throughout.
bool starts_with(py::handle key, py::handle prefix) { return zp::py_truth(key.attr("startswith")(prefix)); }

py::object get_params(py::object self, bool deep) {
    // Called on BaseEstimator itself with self passed in, so the class's own get_params, which is
    // this function, is not entered again.
    py::dict params = base_estimator().attr("get_params")(self, deep);
    // An unfitted forecaster built without an estimator lists its constructor
    // parameters alone, so that it can be cloned and printed.
    if (zp::has_attr(self, "estimator")) params["estimator"] = self.attr("estimator");
    return params;
}

// Keys are checked before anything changes: a misspelt key is an error, not a new attribute.
void check_keys(py::object self, py::handle steps, const py::dict &params) {
    if (params.empty()) return;
    // Three sources make up the plain names: the constructor signature as scikit-learn reads it,
    // the declared forecaster parameters, and "estimator", which arrives through the further
    // keywords.
    py::list names = py::type::of(self).attr("_get_param_names")();
    for (const auto &entry : zp::declaration<ForecasterParams>().entries()) names.append(entry.name);
    names.append("estimator");
    py::list prefixes;
    // Only the prefix is checked here. For a step named "scale", any key beginning "scale__"
    // passes, and the rest of the key is left to that step's own set_params.
    for (py::handle step : steps) prefixes.append(step_name(step) + py::str("__"));
    for (auto item : params) {
        if (zp::contains(names, item.first)) continue;
        bool addressed = false;
        for (py::handle prefix : prefixes) addressed = addressed || starts_with(item.first, prefix);
        if (addressed) continue;
        // The set drops names that both the signature and the declaration supply.
        py::list valid = zp::lib::builtins().attr("sorted")(py::set(names));
        zp::raise(PyExc_ValueError, "Invalid parameter " + py::repr(item.first).cast<std::string>() +
                                        " for estimator " + zp::class_name_of(self) +
                                        ". Valid parameters are: " + py::repr(valid).cast<std::string>() + ".");
    }
}

// The description: the class name and every parameter but the estimator, sorted.
py::str describe(py::object self) {
    py::object params = kGetParams(self, true);
    py::list keys = zp::lib::builtins().attr("sorted")(params);
    std::string text = zp::class_name_of(self) + "(";
    for (py::handle key : keys) {
        const std::string k = key.cast<std::string>();
        if (k == "estimator") continue;
        text += k + "=" + py::str(params[key]).cast<std::string>() + ",\n\t\t\t\t";
    }
    // Cuts the separator after the last parameter: "F(a=1,\n\t\t\t\t" becomes "F(a=1". With no
    // parameters the search stops at the bracket, giving "F()".
    text.erase(text.find_last_not_of(",\n\t") + 1);
    return py::str(text + ")");
}

}  // namespace

void init_forecaster(zp::Args &a) {
    py::object self = a.self();
    self.attr("scoring") = kGetScorer()("neg_mean_absolute_error");
    self.attr("cv") = py::none();
    // The scheme goes through str, so "log" gives "_log" and None gives "_None".
    self.attr("algorithm") = py::str("_") + py::str(a["data_transformation_scheme"]);
    self.attr("named_steps") = kGetNamedSteps(self, a["steps"]);
    self.attr("transformer_steps") = py::none();
    self.attr("is_automate_run") = true;
    // Of the further keywords only `estimator` is kept.
    py::dict extra = a.var_kwargs();
    // Without the keyword the attribute stays absent rather than None; get_params tests for its
    // presence.
    if (extra.contains("estimator")) self.attr("estimator") = extra["estimator"];
}

// Works in a fixed order: check all keys, hand prefixed ones to the steps, mirror the look-back
// window, then store the rest. The steps are read once at the start, so a new "steps" value in the
// same call takes effect only after the prefixed keys have gone to the present steps.
py::object set_forecaster_params(py::object self, py::dict params) {
    py::object steps = zp::read_param<py::object>(self, "steps");
    check_keys(self, steps, params);
    // Keys are popped from this copy while the loops iterate over params, which must not change
    // size during iteration.
    py::dict own = kDeepCopy()(params);  // what is left after the steps took theirs
    for (py::handle step : steps) {
        if (params.empty()) {
            step_component(step).attr("set_params")();
            continue;
        }
        py::object prefix = step_name(step) + py::str("__");
        const auto skip = static_cast<py::ssize_t>(zp::length(prefix));
        py::dict sub;
        for (auto item : params) {
            if (!starts_with(item.first, prefix)) continue;
            // For the key "scale__alpha" the prefix "scale__" has length 7, so the step receives
            // "alpha".
            py::object name = item.first[py::slice(skip, zp::length(item.first), 1)];
            // Popping keeps the prefixed key from being set as an attribute of the forecaster at
            // the end.
            sub[name] = own.attr("pop")(item.first);
        }
        step_component(step).attr("set_params")(**sub);
    }
    // A look-back window is mirrored into the first step.
    for (auto item : params)
        if (starts_with(item.first, py::str("lookback_win")))
            step_component(steps[py::int_(0)]).attr("set_params")(py::arg("lookback_win") = item.second);
    // A look-back window was mirrored but not popped, so it is stored here too and both places
    // hold the same value.
    for (auto item : own) py::setattr(self, item.first, item.second);
    return self;
}

const zp::Method<py::object(py::object, bool)> kGetParams{
    "get_params", "(self, deep=True)", get_params,
    "The constructor parameters, and the final estimator under \"estimator\" once there is one."};

void define_parameters(zp::ClassBuilder &c) {
    c.def(kGetParams);
    // The positional `attr` is accepted and ignored; only the keywords have an effect.
    c.def("set_params", "(self, attr='steps', **params)",
          [](py::object self, py::object, py::dict params) { return set_forecaster_params(self, params); },
          "Hands keys \"<step name>__<parameter>\" to that step, mirrors a look-back window into the first step "
          "and stores the other parameters on the forecaster. Unknown keys raise ValueError.");
    c.def("__str__", "(self)", describe);
}

}  // namespace flatten_ensemble_estimators
