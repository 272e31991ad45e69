// A module used only by the tests of the class builder: it exercises every kind of
// parameter, method and class attribute the builder offers.
#include "zentra/py/array.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/type_check.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {
// A plain function (not a lambda) as a Function's implementation.
py::object plain_pair(py::object a, py::object b) { return py::make_tuple(b, a); }
}  // namespace

namespace {

// Declared parameters and method handles.
struct DeclaredParams {
    // These initial values are not the Python defaults; those are given in declare, where k is 3.
    std::int64_t k = 0;
    std::string mode;
    std::optional<double> alpha;
    std::vector<std::int64_t> columns;
    bool flag = false;

    // Ties each Python parameter to the field that receives it, in signature order, so moving a
    // line changes the positional arguments.
    template <class D>
    static void declare(D &d) {
        d.param("k", &DeclaredParams::k, 3, "How many.");
        d.param("mode", &DeclaredParams::mode, "a", "The mode.").one_of({"a", "b"});
        // A default of None maps to an empty optional, which declared_view turns back into None.
        d.param("alpha", &DeclaredParams::alpha, nullptr, "Optional weight.");
        // A Python list is mutable, so one default list shared by instances would carry a change
        // from one to the others.
        d.param("columns", &DeclaredParams::columns, zp::fresh_list({0, 1}), "Column positions.");
        // With no field to fill, the value stays on the Python object and is absent from what read
        // returns.
        d.param("estimator", nullptr, "Any estimator; stored, not read.");
        // Parameters declared after this call can be passed by keyword only, so flag has to follow
        // it.
        d.keyword_only();
        d.param("flag", &DeclaredParams::flag, false, "A switch.");
    }
};

py::object declared_step(py::object self, py::object x) { return py::int_(x.cast<long>() * 10); }
// The handle keeps the name, signature and implementation together: declared_run calls through it,
// and the module registers the same object on DeclaredProbe.
const zp::Method kStep{"_step", "(self, x)", declared_step, "One step."};

py::object declared_scale(py::object self, py::object x, py::object factor) { return x * factor; }
const zp::Method kScale{"_scale", "(self, x, factor=2)", declared_scale};

py::object declared_scaled(py::object self, py::object x) { return kScale(self, x, py::int_(2)); }

py::object declared_twice(py::object x) { return x * py::int_(2); }
const zp::StaticMethod kTwice{"_twice", "(x)", declared_twice};

// `**options`: the own function gets a new dict; an override gets keywords.
py::object declared_collect(py::object, py::dict options) {
    // A py::dict refers to a Python object, so this writes into the dict that was passed.
    // declared_statics returns its own options next to the result, which shows whether the key
    // reached them.
    options["seen"] = py::bool_(true);
    return options;
}
const zp::Method kCollect{"_collect", "(self, **options)", declared_collect};

// the lazy classes of the type checks, as handles
const zp::LazyAttr kProbeDefined{"lazy_probe_defines", "Thing"};
const zp::LazyAttr kProbeTaken{"lazy_probe_takes", "Thing"};

// (self._twice(x), type(self)._twice(x), self._collect(**options), options afterwards)
py::object declared_statics(py::object self, py::object x, py::dict options) {
    py::object on_instance = kTwice(self, x);
    py::object on_class = kTwice(py::type::of(self), x);
    py::object collected = kCollect(self, options);
    return py::make_tuple(on_instance, on_class, collected, options);
}

py::object declared_run(py::object self, py::object x) {
    // The parameters are read once before the loop, so a step that changes self.k does not change
    // the number of rounds.
    auto p = zp::read<DeclaredParams>(self);
    py::list out;
    // With k = 3 and x = 1 the steps get 1, 2 and 3, and the implementation above returns 10, 20
    // and 30. A k of zero or less gives an empty list.
    for (std::int64_t i = 0; i < p.k; ++i) out.append(kStep(self, py::int_(i + x.cast<long>())));
    return out;
}

py::object declared_view(py::object self) {
    auto p = zp::read<DeclaredParams>(self);
    py::list cols;
    for (auto c : p.columns) cols.append(c);
    // Both arms of the conditional are wrapped as py::object because a float and None have no
    // common type otherwise.
    return py::make_tuple(p.k, p.mode, p.alpha ? py::object(py::float_(*p.alpha)) : py::object(py::none()), cols,
                          p.flag);
}

}  // namespace

ZENTRA_MODULE(m) {
    // Imported while the module initialises, so the module cannot be loaded without scikit-learn.
    py::module_ base = py::module_::import("sklearn.base");
    py::module_ abc = py::module_::import("abc");

    // Positional-only arguments are read by index and the keyword-only one by name. For example,
    // add(1, 2, 3, scale=2, k=5) gives a sum of 12 and extra holding k.
    zp::def(m, "add", "(a, b=2, /, *rest, scale=1.0, **extra)", [](zp::Args &a) {
        double s = a.get<double>(0) + a.get<double>(1);
        for (auto v : a.var_args()) s += v.cast<double>();
        py::dict out;
        out["sum"] = s * a.get<double>("scale");
        out["extra"] = a.var_kwargs();
        return py::object(out);
    });
    zp::def(m, "need_key", "(x, *, key, flag=False)",
            [](py::object x, py::object key, bool flag) { return py::make_tuple(x, key, flag); });
    // The implementation returns its arguments swapped, so plain(1) gives (None, 1).
    zp::def(m, "plain", "(a, b=None)", plain_pair);
    // Each kind throws a different C++ exception; pybind11's standard translation makes them
    // ValueError, RuntimeError and IndexError. Any other kind returns None.
    zp::def(m, "fails", "(kind)", [](std::string kind) -> py::object {
        if (kind == "value") throw py::value_error("bad value");
        if (kind == "std") throw std::runtime_error("std failure");
        if (kind == "index") throw std::out_of_range("out of range");
        return py::none();
    });

    zp::def(m, "typed", "(name, items=None)", [](py::object name, py::object items) {
        zp::check_type(name, zp::str_type(), "name", "typed");
        zp::check_type(items, py::make_tuple(zp::list_type(), zp::dict_type()), "items", "typed", zp::NoneOk::yes);
        // The same check without a function name; a wrong name has already failed the first check,
        // so only a str gets here.
        zp::check_type(name, zp::str_type(), "name");
        return py::make_tuple(name, items);
    });

    py::object est_default = py::module_::import("sklearn.linear_model").attr("Ridge")();
    zp::ClassBuilder c(m, "Probe", {base.attr("BaseEstimator"), base.attr("RegressorMixin")}, "A probe.");
    // The model default is an object that cannot be written as a literal, so the signature refers
    // to entry 0 of Defaults, the Ridge built above.
    c.init("(self, alpha=1.0, items=[], model=@0, *, mode='fast')", zp::Defaults{est_default},
           [](zp::Args &a) { a.self().attr("_seen") = py::int_(1); });
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object X, py::object y) {
        self.attr("n_rows_") = py::len(X);
        return self;
    });
    // Returns alpha once per row, read at the time of the call: alpha = 1.0 and three rows give
    // three times 1.0.
    c.def("predict", "(self, X)", [](py::object self, py::object X) {
        return py::cast(std::vector<double>(py::len(X), self.attr("alpha").cast<double>()));
    });
    c.def("__hidden", "(self)", [](py::object) { return py::str("private"); });
    // Python mangles a double-underscore name only in source inside a class body, so C++ code has
    // to spell out the mangled form.
    c.def("call_hidden", "(self)", [](py::object self) { return self.attr("_Probe__hidden")(); });
    c.property("double_alpha", [](py::object self) { return self.attr("alpha").cast<double>() * 2; },
               "Twice alpha.");
    // The constructor body sets only _seen, so label has to be assigned before it is read;
    // otherwise the lookup of _label raises AttributeError.
    c.property(
        "label", [](py::object self) { return self.attr("_label"); },
        [](py::object self, py::object v) { self.attr("_label") = v; });
    c.def_static("twice", "(x)", [](double x) { return 2 * x; });
    // Calls the class it was invoked on, so a subclass builds an instance of itself.
    c.def_classmethod("make", "(cls, alpha)", [](py::object cls, py::object alpha) {
        return cls(py::arg("alpha") = alpha);
    });
    c.attr("KIND", py::str("probe"));
    c.finish();

    zp::ClassBuilder a(m, "AbstractProbe", {abc.attr("ABC")});
    a.abstract_method("run", "(self)");
    // Unlike run, step is abstract but has a body, which an override can reach through super().
    a.def_abstract("step", "(self, x)", [](py::object, py::object x) { return x; });
    a.finish();

    // a class its module defines, and one a module takes from another
    zp::lazy_globals(m, {{"ProbeDefined", "lazy_probe_defines", "Thing"}, {"ProbeTaken", "lazy_probe_takes", "Thing"}});
    // The module handle is captured by value because the function outlives this initialiser.
    zp::def(m, "is_instance_of_global", "(obj, name)", [m](py::object obj, std::string name) {
        return zp::is_instance_of_global(m, obj, name.c_str());
    });
    zp::def(m, "is_instance_of_lazy_attr", "(obj, name)", [](py::object obj, std::string name) {
        // Any name other than ProbeDefined selects kProbeTaken.
        return (name == "ProbeDefined" ? kProbeDefined : kProbeTaken).is_instance(obj);
    });

    zp::exception_class(m, "ProbeError", PyExc_ValueError, "Raised by the probe.");
    zp::exception_class(m, "ProbeCodeError", PyExc_LookupError, "Raised with a code.", "(self, code, detail='none')",
                        [](zp::Args &a) -> py::object {
                            // Builds the text from the declared arguments: code 7 with the default
                            // detail gives "code 7: none".
                            return py::str("code {0}: {1}").format(a["code"], a["detail"]);
                        });

    py::module_ module = m;
    zp::def(m, "counting_decorator", "(function)", [module](py::object function) {
        // Each decorated function gets its own counter, kept alive by the wrapper that shares it.
        auto calls = std::make_shared<int>(0);
        py::object wrapper = zp::function(
            module, "wrapper", "(*args, **kwargs)",
            [calls, function](zp::Args &a) {
                // Counted before the call, so a call that raises still counts. The tuple reads the
                // counter after function returns, so nested calls are included in the number.
                ++*calls;
                return py::make_tuple(*calls, function(*a.var_args(), **a.var_kwargs()));
            },
            {}, {}, "counting_decorator.<locals>.wrapper");
        zp::update_wrapper(wrapper, function);
        return wrapper;
    });
    zp::def(m, "optional_attr", "(module, name)", [](std::string module, std::string name) -> py::object {
        // A failed lookup becomes None, which the caller cannot tell from an attribute whose value
        // is None.
        auto found = zp::try_import_attr(module.c_str(), name.c_str());
        return found ? *found : py::object(py::none());
    });
    zp::def(m, "required_attr", "(module, name)", [](std::string module, std::string name) {
        return zp::require_import_attr(module.c_str(), name.c_str(), "the library " + module, "The probe");
    });

    zp::ClassBuilder d(m, "DeclaredProbe", {base.attr("BaseEstimator")}, "A class with declared parameters.");
    d.init<DeclaredParams>();
    d.def(kStep);
    d.def(kScale);
    d.def("scaled", "(self, x)", declared_scaled);
    d.def(kTwice);
    d.def(kCollect);
    d.def("statics", "(self, x, options)", declared_statics);
    d.def("run", "(self, x)", declared_run);
    d.def("view", "(self)", declared_view);
    d.finish();

    zp::ClassBuilder u(m, "UnlistedProbe", {base.attr("BaseEstimator")}, "Accepts anything, lists nothing.");
    // BaseEstimator takes parameter names from the constructor's signature and rejects variable
    // positional arguments there, so this class has none to list.
    u.init_unlisted("(self, *argv, **kwargs)");
    u.def_abstract("run", "(self, *argv, **kwargs)", [](zp::Args &a) { return a.var_args(); });
    u.finish();

    // The C++ parameter types decide the conversions. With values left as None or given as an
    // empty list, total is 0; the list [1, 2] gives 3.0.
    zp::def(m, "typed_args", "(n, q, name='x', values=None)",
            [](std::int64_t n, double q, std::string name, std::optional<std::vector<double>> values) {
                double total = 0;
                if (values)
                    for (double v : *values) total += v;
                return py::make_tuple(n, q, name, total);
            });
    // a conversion made without a converter: the Function's last line of defence names the call
    zp::def(m, "raw_cast", "(x)", [](py::object x) { return x.cast<std::int64_t>(); });
    // numpy's conversion of a caller's value, and of the package's own
    zp::def(m, "numbers_of", "(X)", [](py::object X) {
        return zp::array_of<double>(X, zp::Where::argument("numbers_of", "X"), "a table of numbers");
    });
    zp::def(m, "ints_from", "(X)", [](py::object X) { return zp::array_from<std::int64_t>(X); });
    zp::def(m, "attr_scope", "(obj, name, value, fail)", [](py::object obj, std::string name, py::object value,
                                                              bool fail) {
        // The scope object lives until the lambda exits, so its destructor runs both on a normal
        // return and when the raise below unwinds.
        zp::AttrScope scope(obj, name.c_str(), value);
        if (fail) zp::raise(PyExc_RuntimeError, "failed inside the scope");
        // Converting to py::object reads the attribute now, while the scope is active; a bare
        // accessor would put the read off until after it ended.
        return py::object(obj.attr(name.c_str()));
    });
}
