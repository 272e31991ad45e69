// Method handles: internal calls between the methods of a class without method-name
// strings.
//
//   py::object data_transform(py::object self, py::object X, py::object y);
//   const zp::Method kDataTransform{"_data_transform", "(self, X, y=None)", data_transform, "doc"};
//
//   c.def(kDataTransform);              // the class gets the method
//   kDataTransform(self, X, y);         // calls data_transform directly, unless type(self)
//                                       // (or the instance) overrides "_data_transform",
//                                       // in which case the override runs
//
// A static method has a handle of its own; it is called on an instance or on a class:
//
//   py::object load_alerts(py::object fn, py::object verbose);
//   const zp::StaticMethod kLoadAlerts{"_load_alerts", "(fn, verbose=False)", load_alerts, "doc"};
//
//   c.def(kLoadAlerts);                 // the class gets the staticmethod
//   kLoadAlerts(self, fn, verbose);     // or kLoadAlerts(cls, ...): the same override rule
//
// A signature ending in `**name` takes its keywords as the last argument (a py::dict);
// an override receives them as keywords.
//
// The handle is a namespace-scope constant of the module that defines the method; a
// module that only calls a method of another module's class uses that module's
// published handle or, across modules, a plain attribute call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/function.hpp"

namespace zentra::py {

namespace py = pybind11;

// Defaults of a handle's signature made when the class is built (a handle is a
// namespace-scope constant, constructed before any Python object may exist).
using DefaultsMaker = Defaults (*)();

class MethodBase {
public:
    MethodBase(const char *name, const char *sig, const char *doc, DefaultsMaker defaults, bool is_static = false)
        : name_(name), sig_(sig), doc_(doc ? doc : ""), make_defaults_(defaults), static_(is_static) {}
    MethodBase(const MethodBase &) = delete;
    MethodBase &operator=(const MethodBase &) = delete;

    const char *name() const { return name_; }
    const char *signature() const { return sig_; }
    const std::string &doc() const { return doc_; }
    const Defaults &defaults() const;
    // Name of the i-th parameter after self (of a static method: the i-th), for conversion errors.
    const std::string &parameter_name(std::size_t i) const;
    // The signature ends in `**name`.
    bool var_keyword() const;

    // True when calling `name` on self would run one of the Functions made from this
    // handle (no override in the type's MRO nor in the instance dict). A static
    // method's owner may be a class: then its MRO alone decides.
    bool runs_own(py::handle self) const;
    // Records a Function made from this handle (ClassBuilder::def does).
    void registered(py::handle function) const;
    // The bound attribute self.<name>.
    py::object bound(py::handle self) const;
    // self.<name>(*args, **keywords) without the trailing arguments that equal their
    // defaults (no keywords when `keywords` is null).
    py::object call_override(py::handle self, py::tuple args, py::handle keywords = {}) const;

private:
    const char *name_;
    const char *sig_;
    std::string doc_;
    DefaultsMaker make_defaults_;
    bool static_;
    mutable bool var_keyword_ = false;
    mutable Defaults *defaults_ = nullptr;  // never freed: static handles outlive the interpreter
    mutable std::vector<std::string> *names_ = nullptr;
    mutable std::vector<PyObject *> *default_values_ = nullptr;  // per parameter after self, null: none
    void parse_signature() const;
    mutable PyObject *interned_ = nullptr;
    mutable std::vector<PyObject *> functions_;  // strong references, kept for the process
};

namespace method_detail {

// A Python object given for a typed parameter is converted as the method's own argument
// would be; anything else is passed on.
// The keywords of a `**name` signature (the last parameter) are a new dict, as a Python
// call makes.
template <class To, class From>
decltype(auto) pass(const MethodBase &m, std::size_t i, std::size_t count, From &&x) {
    using T = std::remove_cv_t<std::remove_reference_t<To>>;
    using G = std::remove_cv_t<std::remove_reference_t<From>>;
    if constexpr (std::is_same_v<T, py::dict> && std::is_base_of_v<py::handle, G>) {
        py::dict d = py::reinterpret_borrow<py::object>(x);
        if (i + 1 != count || !m.var_keyword()) return d;
        PyObject *copy = PyDict_Copy(d.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    } else if constexpr (std::is_base_of_v<py::handle, G> && !std::is_base_of_v<py::handle, T> &&
                  !std::is_convertible_v<From, To>) {
        return Converter<T>::from(x, Where::argument(m.name(), m.parameter_name(i)));
    } else {
        return std::forward<From>(x);
    }
}

template <class R>
R result_of(const MethodBase &m, py::object result) {
    if constexpr (std::is_void_v<R>) {
        (void)result;
    } else if constexpr (std::is_same_v<std::remove_cv_t<std::remove_reference_t<R>>, py::object>) {
        return result;
    } else {
        return Converter<std::remove_cv_t<std::remove_reference_t<R>>>::from(result,
                                                                              Where::argument(m.name(), "return value"));
    }
}

template <class... A>
constexpr bool ends_in_dict() {
    if constexpr (sizeof...(A) == 0) {
        return false;
    } else {
        using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
        return std::is_same_v<std::remove_cv_t<std::remove_reference_t<Last>>, py::dict>;
    }
}

// An override called as Python code would call the method: trailing arguments that are
// the signature's own defaults are left out, so an override with a narrower signature
// (`def predict(self, X)`) still works; keywords of a `**name` signature go as keywords.
template <class... A, class... X>
py::object call_override(const MethodBase &m, py::handle owner, X &&...args) {
    if constexpr (ends_in_dict<A...>()) {
        if (m.var_keyword()) {
            auto all = std::forward_as_tuple(std::forward<X>(args)...);
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return m.call_override(owner, py::make_tuple(std::get<I>(all)...),
                                       py::dict(std::get<sizeof...(X) - 1>(all)));
            }(std::make_index_sequence<sizeof...(X) - 1>{});
        }
    }
    return m.call_override(owner, py::make_tuple(std::forward<X>(args)...));
}

}  // namespace method_detail

template <class Fn>
class Method;

template <class R, class Self, class... A>
class Method<R(Self, A...)> : public MethodBase {
public:
    using Pointer = R (*)(Self, A...);

    Method(const char *name, const char *sig, Pointer fn, const char *doc = "", DefaultsMaker defaults = nullptr)
        : MethodBase(name, sig, doc, defaults), fn_(fn) {}

    Pointer impl() const { return fn_; }

    // Calls the method on self.  Python objects given for typed parameters are converted
    // as the method's own arguments would be (TypeError naming the method and parameter).
    template <class... X>
    R operator()(py::handle self, X &&...args) const {
        static_assert(sizeof...(X) == sizeof...(A), "a method handle is called with every argument");
        if (runs_own(self))
            return call_own(py::reinterpret_borrow<py::object>(self), std::index_sequence_for<X...>{},
                            std::forward<X>(args)...);
        return method_detail::result_of<R>(
            *this, method_detail::call_override<A...>(*this, self, std::forward<X>(args)...));
    }

private:
    template <std::size_t... I, class... X>
    R call_own(py::object self, std::index_sequence<I...>, X &&...args) const {
        return fn_(std::move(self), method_detail::pass<A>(*this, I, sizeof...(A), std::forward<X>(args))...);
    }

    Pointer fn_;
};

template <class R, class Self, class... A>
Method(const char *, const char *, R (*)(Self, A...), const char * = "", DefaultsMaker = nullptr) -> Method<R(Self, A...)>;

template <class Fn>
class StaticMethod;

template <class R, class... A>
class StaticMethod<R(A...)> : public MethodBase {
public:
    using Pointer = R (*)(A...);

    StaticMethod(const char *name, const char *sig, Pointer fn, const char *doc = "", DefaultsMaker defaults = nullptr)
        : MethodBase(name, sig, doc, defaults, true), fn_(fn) {}

    Pointer impl() const { return fn_; }

    // Calls the static method as owner.<name>(...) would, owner an instance or a class.
    template <class... X>
    R operator()(py::handle owner, X &&...args) const {
        static_assert(sizeof...(X) == sizeof...(A), "a method handle is called with every argument");
        if (runs_own(owner)) return call_own(std::index_sequence_for<X...>{}, std::forward<X>(args)...);
        return method_detail::result_of<R>(
            *this, method_detail::call_override<A...>(*this, owner, std::forward<X>(args)...));
    }

private:
    template <std::size_t... I, class... X>
    R call_own(std::index_sequence<I...>, X &&...args) const {
        return fn_(method_detail::pass<A>(*this, I, sizeof...(A), std::forward<X>(args))...);
    }

    Pointer fn_;
};

template <class R, class... A>
StaticMethod(const char *, const char *, R (*)(A...), const char * = "", DefaultsMaker = nullptr)
    -> StaticMethod<R(A...)>;

}  // namespace zentra::py
