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
// The handle is a namespace-scope constant of the module that defines the method; a
// module that only calls a method of another module's class uses that module's
// published handle or, across modules, a plain attribute call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/function.hpp"

namespace zentra::py {

namespace py = pybind11;

class MethodBase {
public:
    MethodBase(const char *name, const char *sig, const char *doc, Defaults defaults)
        : name_(name), sig_(sig), doc_(doc ? doc : ""), defaults_(new Defaults(std::move(defaults))) {}
    MethodBase(const MethodBase &) = delete;
    MethodBase &operator=(const MethodBase &) = delete;

    const char *name() const { return name_; }
    const char *signature() const { return sig_; }
    const std::string &doc() const { return doc_; }
    const Defaults &defaults() const { return *defaults_; }

    // True when calling `name` on self would run one of the Functions made from this
    // handle (no override in the type's MRO nor in the instance dict).
    bool runs_own(py::handle self) const;
    // Records a Function made from this handle (ClassBuilder::def does).
    void registered(py::handle function) const;
    // The bound attribute self.<name>.
    py::object bound(py::handle self) const;

private:
    const char *name_;
    const char *sig_;
    std::string doc_;
    Defaults *defaults_;  // never freed: static handles outlive the interpreter
    mutable PyObject *interned_ = nullptr;
    mutable std::vector<PyObject *> functions_;  // strong references, kept for the process
};

template <class Fn>
class Method;

template <class R, class Self, class... A>
class Method<R(Self, A...)> : public MethodBase {
public:
    using Pointer = R (*)(Self, A...);

    Method(const char *name, const char *sig, Pointer fn, const char *doc = "", Defaults defaults = {})
        : MethodBase(name, sig, doc, std::move(defaults)), fn_(fn) {}

    Pointer impl() const { return fn_; }

    template <class... X>
    R operator()(py::handle self, X &&...args) const {
        if (runs_own(self)) return fn_(py::reinterpret_borrow<py::object>(self), std::forward<X>(args)...);
        py::object result = bound(self)(std::forward<X>(args)...);
        if constexpr (std::is_void_v<R>) {
            (void)result;
        } else if constexpr (std::is_same_v<std::remove_cv_t<std::remove_reference_t<R>>, py::object>) {
            return result;
        } else {
            return Converter<std::remove_cv_t<std::remove_reference_t<R>>>::from(
                result, Where::argument(name(), "return value"));
        }
    }

private:
    Pointer fn_;
};

template <class R, class Self, class... A>
Method(const char *, const char *, R (*)(Self, A...), const char * = "", Defaults = {}) -> Method<R(Self, A...)>;

}  // namespace zentra::py
