// Python-callable functions and methods implemented in C++.
//
// Every public function and method of the package is a `zentra_ts_libs._runtime.Function`:
// a callable with a real `inspect.Signature` (any default object, keyword-only and
// required parameters, *args / **kwargs), Python's own argument-binding errors,
// method binding through the descriptor protocol, and pickling by qualified name.
// The type itself is created once by the `_runtime` module; every other module
// reaches it through a capsule (see runtime.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zentra/py/convert.hpp"

namespace zentra::py {

namespace py = pybind11;

enum class ParamKind : unsigned char {
    PositionalOnly,
    PositionalOrKeyword,
    VarPositional,
    KeywordOnly,
    VarKeyword,
};

// A default produced afresh for every call (a new list, a new estimator...).
struct Factory {
    py::object make;     // called without arguments
    py::object display;  // what the signature shows; None means "call make once"
};

struct Param {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    bool has_default = false;
    py::object default_value;  // valid when has_default and not a factory
    py::object factory;        // callable; valid when the default is a factory
    py::object display;        // shown default of a factory (lazily made when empty)
};

// Extra defaults referenced from a signature text as @0, @1, ...
class Defaults {
public:
    Defaults() = default;
    Defaults(std::initializer_list<py::object> values);
    Defaults &add(py::object value);
    Defaults &add(Factory factory);
    size_t size() const { return items_.size(); }
    const py::object &value(size_t i) const { return items_.at(i).value; }
    bool is_factory(size_t i) const { return items_.at(i).is_factory; }
    const Factory &factory(size_t i) const { return items_.at(i).factory; }

private:
    struct Item {
        py::object value;
        bool is_factory = false;
        Factory factory;
    };
    std::vector<Item> items_;
};

// Parsed parameter list.  The text is a Python parameter list in parentheses:
//   "(self, X, y=None, *args, k=1, **kwargs)", "(a, /, b)", "(*, key)".
// Literal defaults: None True False, integers, floats (also nan, inf, -inf),
// quoted strings, and [] {} () meaning a fresh empty list / dict per call and the
// empty tuple.  Anything else is written @N and taken from `Defaults`.
struct Signature {
    std::vector<Param> params;
    int n_positional = 0;  // parameters that can be filled by position
    int var_positional = -1;
    int var_keyword = -1;
    int n_keyword_only = 0;
    int n_positional_defaults = 0;

    static Signature parse(std::string_view text, const Defaults &defaults = {});
    int index_of(std::string_view name) const;
    // The text form shown in docstrings: "(self, X, y=None)".
    std::string text() const;
};

// Arguments bound to a signature: one slot per parameter, in declaration order.
// *args arrives as a tuple and **kwargs as a dict.
class Args {
public:
    explicit Args(const Signature *sig) : sig_(sig), values_(sig->params.size()) {}
    size_t size() const { return values_.size(); }
    const py::object &operator[](size_t i) const { return values_[i]; }
    py::object &operator[](size_t i) { return values_[i]; }
    const py::object &operator[](std::string_view name) const;
    const py::object &self() const { return values_.at(0); }
    const Signature &signature() const { return *sig_; }
    const std::string &name(size_t i) const { return sig_->params[i].name; }
    template <class T>
    T get(size_t i) const {
        return values_[i].template cast<T>();
    }
    template <class T>
    T get(std::string_view name) const {
        return (*this)[name].template cast<T>();
    }
    py::tuple var_args() const;
    py::dict var_kwargs() const;

private:
    const Signature *sig_;
    std::vector<py::object> values_;
};

using Impl = std::function<py::object(Args &)>;

struct FunctionSpec {
    std::string name;      // __name__
    std::string qualname;  // __qualname__ ("Cls.method" for methods)
    std::string module;    // __module__
    std::string doc;       // docstring (the signature line is prepended)
    Signature signature;
    Impl impl;
};

// Creates a Function object.  Its __reduce__ returns its qualified name, so module
// functions and class attributes pickle by reference.
py::object make_function(FunctionSpec fdef);

// True for Python functions and for the package's own Function objects.
bool is_function(py::handle obj);
// True when obj is a Function of this package.
bool is_zentra_function(py::handle obj);

// ---- adapting typed C++ callables to Impl --------------------------------------------

namespace detail {

template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

template <class T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
decltype(auto) convert_arg(Args &a, size_t i, const std::string &qualname) {
    using B = bare<T>;
    if constexpr (std::is_same_v<B, Args>) {
        return (a);
    } else if constexpr (std::is_same_v<B, py::object> || std::is_same_v<B, py::handle>) {
        return B(a[i]);
    } else {
        return Converter<B>::from(a[i], Where::argument(qualname, a.name(i)));
    }
}

template <class T>
struct is_accessor : std::false_type {};
template <class P>
struct is_accessor<py::detail::accessor<P>> : std::true_type {};

template <class R>
py::object to_object(R &&r) {
    using B = bare<R>;
    if constexpr (std::is_base_of_v<py::handle, B>) {
        return py::reinterpret_borrow<py::object>(r);
    } else if constexpr (is_accessor<B>::value) {
        return py::object(r);
    } else {
        return py::cast(std::forward<R>(r));
    }
}

template <class F, class Tuple, size_t... I>
py::object invoke_typed(F &f, Args &a, const std::string &qualname, std::index_sequence<I...>) {
    using R = typename callable_traits<bare<F>>::result;
    if constexpr (std::is_void_v<R>) {
        f(convert_arg<std::tuple_element_t<I, Tuple>>(a, I, qualname)...);
        return py::none();
    } else {
        return to_object(f(convert_arg<std::tuple_element_t<I, Tuple>>(a, I, qualname)...));
    }
}

void check_arity(const std::string &qualname, size_t expected, size_t given);

template <class Tuple, bool = (std::tuple_size_v<Tuple> == 1)>
struct takes_args_only : std::false_type {};
template <class Tuple>
struct takes_args_only<Tuple, true> : std::is_same<bare<std::tuple_element_t<0, Tuple>>, Args> {};

}  // namespace detail

// Wraps a callable (a lambda, a function object or a plain function).  Either it takes
// `Args&` alone, or one argument per parameter of the signature (py::object, py::handle
// or any type with a Converter, see convert.hpp: a wrong type raises TypeError naming the
// function and the parameter).
template <class F>
Impl adapt(F &&f, const Signature &sig, const std::string &qualname) {
    using Tr = detail::callable_traits<detail::bare<F>>;
    using Tuple = typename Tr::args;
    if constexpr (detail::takes_args_only<Tuple>::value) {
        (void)sig;
        (void)qualname;
        return [fn = std::forward<F>(f)](Args &a) mutable -> py::object {
            using R = typename Tr::result;
            if constexpr (std::is_void_v<R>) {
                fn(a);
                return py::none();
            } else {
                return detail::to_object(fn(a));
            }
        };
    } else {
        detail::check_arity(qualname, sig.params.size(), Tr::arity);
        return [fn = std::forward<F>(f), qualname](Args &a) mutable -> py::object {
            return detail::invoke_typed<std::decay_t<F>, Tuple>(
                fn, a, qualname, std::make_index_sequence<Tr::arity>{});
        };
    }
}

}  // namespace zentra::py
