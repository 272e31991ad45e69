// Operators over implementation classes: an operator keeps its implementation class and
// its schema documents unchanged; called with hyper-parameters it gives a trainable
// operator whose `impl` is the class built with them. The documents are not checked.
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Wraps implementation classes as Python operators whose state lives in plain attributes. `_name`,
// `_impl_class` and `_schemas` are set at construction; `_impl` and `_hyperparams` appear only
// once an implementation object has been built. Calling an operator builds that object and returns
// a new trainable operator, fitting returns a new trained operator around the same object, and the
// prediction methods forward to it. A pipeline is a plain list of steps whose `impl` objects are
// passed to scikit-learn.
constexpr const char *kModule = "fenna.operators";
const zp::LazyAttr kMakePipeline{"sklearn.pipeline", "make_pipeline"};

// The class is looked up by name when a function runs, so these functions need no handle to the
// classes the module body creates.
py::object cls(const char *name) { return zp::import_attr(kModule, name); }

void init_operator(py::object self, py::str name, py::object impl, py::object schemas) {
    self.attr("_name") = name;
    self.attr("_impl_class") = impl;
    self.attr("_schemas") = schemas;
}

// Strips a leading underscore and a trailing "Impl" when both are present: "_FooImpl" has 8
// characters, so substr(1, 3) gives "Foo". "FooImpl" and the bare "_Impl" stay as they are, and an
// object without `__name__` is called "operator".
py::object name_of(py::handle impl) {
    py::object n = zp::attr_or(impl, "__name__", py::str("operator"));
    std::string s = n.cast<std::string>();
    if (s.size() > 5 && s.front() == '_' && s.compare(s.size() - 4, 4, "Impl") == 0) s = s.substr(1, s.size() - 5);
    return py::str(s);
}

py::object make_operator(py::object impl, py::object schemas) {
    return cls("IndividualOp")(name_of(impl), impl, schemas);
}

// op(**hyperparams): the trainable operator.
py::object call(py::object self, py::dict hyperparams) {
    py::object impl = self.attr("_impl_class")(**hyperparams);
    py::object op = cls("TrainableIndividualOp")(self.attr("_name"), self.attr("_impl_class"), self.attr("_schemas"));
    // Only keywords the caller passed are recorded; defaults that the class fills in itself do not
    // appear here.
    op.attr("_hyperparams") = hyperparams;
    op.attr("_impl") = impl;
    return op;
}

py::object impl_of(py::object self) { return zp::attr_or(self, "_impl", py::none()); }

// An operator that was never called gets an object built without arguments on first use. It is
// stored on the operator, so later calls reuse it and whatever it has learned. A class with
// required arguments raises here, before anything is stored.
py::object impl_or_default(py::object self) {
    py::object impl = impl_of(self);
    if (impl.is_none()) {
        impl = self.attr("_impl_class")();
        self.attr("_impl") = impl;
        self.attr("_hyperparams") = py::dict();
    }
    return impl;
}

py::object fit(py::object self, py::object X, py::object y, py::dict kwargs) {
    py::object impl = impl_or_default(self);
    // The return value is ignored, so the implementation must fit itself in place. `y` goes in by
    // position even when it is None.
    impl.attr("fit")(X, y, **kwargs);
    py::object trained = cls("TrainedIndividualOp")(self.attr("_name"), self.attr("_impl_class"), self.attr("_schemas"));
    trained.attr("_hyperparams") = self.attr("_hyperparams");
    // The trained operator and `self` share this object: fitting `self` again also changes the
    // operator returned earlier.
    trained.attr("_impl") = impl;
    return trained;
}

py::object forward(py::object self, const char *method, py::object X, py::dict kwargs) {
    return impl_or_default(self).attr(method)(X, **kwargs);
}

// None until an object is built, then the given keywords, or an empty dict for a default-built
// one.
py::object hyperparams(py::object self) { return zp::attr_or(self, "_hyperparams", py::none()); }
py::object hyperparam_schema(py::object self) {
    return py::dict(py::dict(self.attr("_schemas"))["properties"])["hyperparams"];
}
// An absent role raises KeyError.
py::object get_schema(py::object self, py::str role) {
    return py::dict(py::dict(self.attr("_schemas"))["properties"])[role];
}

// A pipeline: its steps in order.
void init_pipeline(py::object self, py::object steps) { self.attr("_steps") = py::list(steps); }

py::object export_to_sklearn_pipeline(py::object self) {
    py::list impls;
    // Reading `impl` does not build a default, so a step without an implementation object
    // contributes None.
    for (py::handle step : py::list(self.attr("_steps"))) impls.append(step.attr("impl"));
    return kMakePipeline()(*py::tuple(impls));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Operators made from implementation classes and schema documents; pipelines of operators.";

    zp::ClassBuilder op(m, "IndividualOp", {}, "An operator: its implementation class and schema documents.");
    op.def("__init__", "(self, name, impl, schemas)", init_operator);
    op.def("__call__", "(self, **hyperparams)", call,
           "The trainable operator whose `impl` is the implementation class built with `hyperparams`.");
    op.property("impl", impl_of, "The implementation object (None before hyper-parameters are given).");
    op.property("name", [](py::object self) { return self.attr("_name"); }, "The operator's name.");
    op.def("hyperparams", "(self)", hyperparams, "The hyper-parameters given to the operator.");
    op.def("hyperparam_schema", "(self)", hyperparam_schema, "The hyper-parameter schema.");
    op.def("get_schema", "(self, role)", get_schema, "The document of a role ('input_fit', ...).");
    op.def("fit", "(self, X, y=None, **fit_params)", fit,
           "Fits the implementation object and returns the trained operator.");
    for (const char *method : {"predict", "transform", "predict_proba"}) {
        // Each closure captures its own copy of the name, which keeps the pointer given to forward
        // valid after the loop ends.
        const std::string name = method;
        op.def(name, "(self, X, **kwargs)",
               [name](py::object self, py::object X, py::dict kwargs) {
                   return forward(self, name.c_str(), X, kwargs);
               },
               "The implementation object's `" + name + "`.");
    }
    // The finished class is needed as the base of the next one, so the three must be created in
    // this order.
    py::object individual = op.finish();

    zp::ClassBuilder trainable(m, "TrainableIndividualOp", {individual}, "An operator with its hyper-parameters.");
    py::object trainable_cls = trainable.finish();
    zp::ClassBuilder trained(m, "TrainedIndividualOp", {trainable_cls}, "A fitted operator.");
    trained.finish();

    zp::ClassBuilder pipe(m, "BasePipeline", {}, "A sequence of operators.");
    pipe.def("__init__", "(self, steps)", init_pipeline);
    pipe.def("steps_list", "(self)", [](py::object self) { return py::list(self.attr("_steps")); },
             "The steps in order.");
    pipe.def("__len__", "(self)", [](py::object self) { return zp::length(self.attr("_steps")); },
             "The number of steps.");
    // The index goes straight to the list: negative values count from the end, and a slice gives a
    // plain list, not a pipeline.
    pipe.def("__getitem__", "(self, index)",
             [](py::object self, py::object index) { return py::object(self.attr("_steps")[index]); },
             "The step at `index`.");
    pipe.def("export_to_sklearn_pipeline", "(self)", export_to_sklearn_pipeline,
             "scikit-learn's `make_pipeline` of the steps' implementation objects.");
    pipe.finish();

    zp::def(m, "make_operator", "(impl, schemas)", make_operator,
            "The operator of an implementation class (or estimator class) and its combined document, kept unchanged.");
}
