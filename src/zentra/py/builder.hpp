// The class builder: real Python classes (created with their metaclass from the
// bases a module names) whose methods are C++ functions.
//
//   ClassBuilder c(m, "NoOp", {sklearn_base.attr("BaseEstimator"), ...}, "doc");
//   c.init("(self, a=1, b=None)");                  // stores a and b unchanged
//   c.def("fit", "(self, X, y=None)", [](py::object self, py::object X, py::object y) {...});
//   py::object cls = c.finish();                     // also set as a module attribute
//
// Module functions:  def(m, "name", "(x, /, k=2)", impl, "doc");
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentra/py/function.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py {

std::string module_name(const py::module_ &m);

template <class F>
py::object function(const py::module_ &m, const std::string &name, std::string_view sig, F &&f,
                    const std::string &doc = {}, const Defaults &defaults = {},
                    const std::string &qualname = {}) {
    FunctionSpec fdef;
    fdef.name = name;
    fdef.qualname = qualname.empty() ? name : qualname;
    fdef.module = module_name(m);
    fdef.doc = doc;
    fdef.signature = Signature::parse(sig, defaults);
    fdef.impl = adapt(std::forward<F>(f), fdef.signature, fdef.qualname);
    return make_function(std::move(fdef));
}

// Defines a module function (pickles by name) and sets it as a module attribute.
template <class F>
py::object def(py::module_ &m, const std::string &name, std::string_view sig, F &&f,
               const std::string &doc = {}, const Defaults &defaults = {}) {
    py::object fn = function(m, name, sig, std::forward<F>(f), doc, defaults);
    m.attr(name.c_str()) = fn;
    return fn;
}

using InitHook = std::function<void(Args &)>;

// The defaults of a declared signature as the builder takes them (@N objects and factories).
Defaults declared_defaults(const DeclaredSignature &sig);

class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, std::vector<py::object> bases = {}, std::string doc = {});

    const std::string &name() const { return name_; }
    // "__x" -> "_Name__x", as the compiler does for private names in a class body.
    std::string mangle(const std::string &attr) const;

    // __init__ that stores every parameter except self under its own name, unchanged,
    // then runs `after` (for constructors that do more).
    ClassBuilder &init(std::string_view sig, const Defaults &defaults = {}, InitHook after = {},
                       const std::string &doc = {});

    // __init__ that accepts the arguments of `sig` (any positional and keyword arguments:
    // "(self, *argv, **kwargs)"), ignores and stores none of them, and lists no parameter:
    // introspection shows "(self)", so scikit-learn's parameter listing (get_params, repr,
    // clone), which refuses a var-positional constructor, sees a class without parameters.
    ClassBuilder &init_unlisted(std::string_view sig, const std::string &doc = {});

    // __init__ from the declared parameters of T (params.hpp): the signature, the storing
    // constructor (then `after`), and the "Parameters" section appended to the class doc.
    template <class T>
    ClassBuilder &init(InitHook after = {}, const std::string &doc = {}) {
        return init_declared(declared_signature<T>(), std::move(after), doc);
    }

    // __init__ with the declared parameters of T (signature, defaults, "Parameters" doc)
    // whose body is `ctor`, typed as any method (self, then one argument per parameter),
    // and which stores nothing itself: for classes that keep what they are given under
    // other names (not for estimators, whose parameters must be stored unchanged).
    template <class T, class F>
    ClassBuilder &init_custom(F &&ctor, const std::string &doc = {}) {
        const DeclaredSignature sig = declared_signature<T>();
        def("__init__", sig.text, std::forward<F>(ctor), doc, declared_defaults(sig));
        append_doc(sig.doc_section);
        return *this;
    }

    // The method of a handle (method.hpp); calls through the handle run it directly
    // unless a subclass overrides it.
    template <class Fn>
    ClassBuilder &def(const Method<Fn> &m) {
        py::object fn = make(m.name(), m.signature(), m.impl(), m.doc(), m.defaults());
        m.registered(fn);
        add(m.name(), fn);
        return *this;
    }
    // The staticmethod of a handle.
    template <class Fn>
    ClassBuilder &def(const StaticMethod<Fn> &m) {
        py::object fn = wrap("staticmethod", make(m.name(), m.signature(), m.impl(), m.doc(), m.defaults()));
        m.registered(fn);
        add(m.name(), fn);
        return *this;
    }

    template <class F>
    ClassBuilder &def(const std::string &name, std::string_view sig, F &&f, const std::string &doc = {},
                      const Defaults &defaults = {}) {
        add(name, make(name, sig, std::forward<F>(f), doc, defaults));
        return *this;
    }
    template <class F>
    ClassBuilder &def_static(const std::string &name, std::string_view sig, F &&f,
                             const std::string &doc = {}, const Defaults &defaults = {}) {
        add(name, wrap("staticmethod", make(name, sig, std::forward<F>(f), doc, defaults)));
        return *this;
    }
    template <class F>
    ClassBuilder &def_classmethod(const std::string &name, std::string_view sig, F &&f,
                                  const std::string &doc = {}, const Defaults &defaults = {}) {
        add(name, wrap("classmethod", make(name, sig, std::forward<F>(f), doc, defaults)));
        return *this;
    }
    // Read-only property: getter(self).
    template <class G>
    ClassBuilder &property(const std::string &name, G &&getter, const std::string &doc = {}) {
        py::object g = make(name, "(self)", std::forward<G>(getter), doc, {});
        add(name, make_property(g, py::none(), doc));
        return *this;
    }
    // Read-write property: getter(self), setter(self, value).
    template <class G, class S>
        requires(!std::is_convertible_v<S, std::string>)
    ClassBuilder &property(const std::string &name, G &&getter, S &&setter, const std::string &doc = {}) {
        py::object g = make(name, "(self)", std::forward<G>(getter), doc, {});
        py::object s = make(name, "(self, value)", std::forward<S>(setter), {}, {});
        add(name, make_property(g, s, doc));
        return *this;
    }
    // Method marked abstract (ABCMeta refuses to instantiate a class that keeps it);
    // calling it raises NotImplementedError.
    ClassBuilder &abstract_method(const std::string &name, std::string_view sig, const std::string &doc = {});
    // Abstract method that still has a body: subclasses must override it and may call
    // the base version (as an @abstractmethod with code in a Python class).  The marker
    // (__isabstractmethod__) is enforced only by the ABCMeta metaclass: under the ordinary
    // metaclass (a BaseEstimator base alone) it is reported and the class still instantiates.
    template <class F>
    ClassBuilder &def_abstract(const std::string &name, std::string_view sig, F &&f, const std::string &doc = {},
                               const Defaults &defaults = {}) {
        py::object fn = make(name, sig, std::forward<F>(f), doc, defaults);
        fn.attr("__isabstractmethod__") = true;
        add(name, fn);
        return *this;
    }

    ClassBuilder &attr(const std::string &name, py::object value);
    // Keyword arguments of the class statement (passed to __init_subclass__).
    ClassBuilder &class_kwarg(const std::string &name, py::object value);

    // Creates the class, sets it as a module attribute and returns it.
    py::object finish();

private:
    template <class F>
    py::object make(const std::string &name, std::string_view sig, F &&f, const std::string &doc,
                    const Defaults &defaults) {
        return function(module_, name, sig, std::forward<F>(f), doc, defaults, name_ + "." + mangle(name));
    }
    void add(const std::string &name, py::object value);
    // __init__ of `sig` storing the parameter at position stored_from[k] under stored[k].
    ClassBuilder &init_storing(std::string_view sig, const Defaults &defaults, const std::vector<std::string> &stored,
                               const std::vector<std::size_t> &stored_from, InitHook after, const std::string &doc);
    ClassBuilder &init_declared(const DeclaredSignature &sig, InitHook after, const std::string &doc);
    void append_doc(const std::string &section);
    static py::object wrap(const char *builtin, py::object fn);
    static py::object make_property(py::object getter, py::object setter, const std::string &doc);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    py::dict kwargs_;
    bool finished_ = false;
};

// Creates an exception class deriving from `base` (a Python exception type).
py::object exception_class(py::module_ &m, const std::string &name, py::handle base, const std::string &doc = {});

// The one value an exception constructor hands to its base initialiser, made from the
// constructor's bound arguments (self included).
using ExceptionMessage = std::function<py::object(Args &)>;

// Exception class whose __init__ has the signature `sig` ("(self, param_name)") and
// passes exactly one value, `message(args)`, to the base initialiser: `args` of the
// exception is that one value and str() is its text.  Pickling restores the stored
// arguments without running __init__ again (so a formatted message is not formatted twice).
py::object exception_class(py::module_ &m, const std::string &name, py::handle base, const std::string &doc,
                           std::string_view sig, ExceptionMessage message, const Defaults &defaults = {});

// Gives `wrapper` the name, qualified name, module, documentation and __dict__ of
// `wrapped` and sets __wrapped__ (functools.update_wrapper), and shows the signature of
// `wrapped` when it has one, as inspect.signature does for a Python decorator.
void update_wrapper(py::handle wrapper, py::handle wrapped);

// super(cls, self)
py::object super(py::handle cls, py::handle self);

// A reference that lives until the process ends (no destructor runs at exit, so
// static handles never touch a finalized interpreter).
class Persistent {
public:
    Persistent() = default;
    Persistent &operator=(py::object o) {
        py::handle old = h_;
        h_ = o.release();
        old.dec_ref();
        return *this;
    }
    py::handle get() const { return h_; }
    py::object obj() const { return py::reinterpret_borrow<py::object>(h_); }
    explicit operator bool() const { return static_cast<bool>(h_); }

private:
    py::handle h_;
};

// The module of the dotted path `name`, imported as `import name` would, after each package above
// it has been imported in turn (each a whole import of its own).  Every import of the package goes
// through here.
//
// The import system takes a module's lock before it imports the packages above it, and waits for
// no package that is in sys.modules, whole or not.  So a thread that imports `a.b.c` first holds
// the locks of `a.b.c` and `a.b` while it waits for the package `a` that another thread makes, and
// a body of `a` (or of a module it imports) that needs `a.b` would wait for it ("deadlock
// detected"); and a first import of a library's submodule (sklearn.metrics._scorer) while another
// thread runs that library's package (sklearn.metrics, whose body imports the same submodule) is
// handed a module only half made.  Here:
// - a package that another thread still runs the body of is waited for, once whole (the wait is on
//   that package's own lock), unless this thread is inside the import of a module of that package:
//   that thread's body may need what this one holds, and the package as sys.modules holds it is
//   what the import system itself takes for a package above a module;
// - a module whose lock a thread holds that waits, through the import locks, for one this thread
//   holds has not been begun by that thread (a module of ours, as a Python module, is in
//   sys.modules from the start of its body) and cannot be until this thread is done: this thread
//   imports it itself, and that thread finds it in sys.modules when it goes on;
// - a module of ours that sys.modules holds while the thread that imports it waits, before its
//   body, for a package that this thread makes (run_module_body, module_entry.hpp) is given here
//   empty: this thread runs its body.
py::module_ import_module(const char *name);

// Imports `module` and returns its attribute `name` (cached per call site by callers).
py::object import_attr(const char *module, const char *name);

// getattr(obj, name), or nullopt when the read raises any general error (Exception,
// not only AttributeError); other errors (KeyboardInterrupt...) raise.
std::optional<py::object> try_getattr(py::handle obj, const char *name);

// Optional libraries.  `from module import name`, answering nullopt when that raises
// ImportError (a missing module, or a module without `name`); any other error raises.
std::optional<py::object> try_import_attr(const char *module, const char *name);
// The same, but a failed import raises ImportError naming the library and what needs
// it: "<purpose> needs <library>, which cannot be imported (<reason>)", chained to the
// original error.
py::object require_import_attr(const char *module, const char *name, const std::string &library,
                               const std::string &purpose);

}  // namespace zentra::py
