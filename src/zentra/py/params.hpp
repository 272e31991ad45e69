// Constructor parameters declared once, with their C++ types.
//
//   struct WindowParams {
//       py::object feature_columns;        // kept as the caller gave it
//       std::int64_t pred_win = 1;
//       std::string mode;
//
//       template <class D> static void declare(D &d) {
//           d.param("feature_columns", &WindowParams::feature_columns, zp::fresh_list({0}),
//                   "Positions of the feature columns.");
//           d.param("pred_win", &WindowParams::pred_win, 1, "Rows of the horizon.");
//           d.param("mode", &WindowParams::mode, "forecasting", "Windowing mode.")
//               .one_of({"forecasting", "classification"});
//       }
//   };
//
//   c.init<WindowParams>();                  // signature, storing __init__, "Parameters" docs
//   auto p = zp::read<WindowParams>(self);   // typed view, read in one pass
//
// The generated __init__ stores every argument unchanged (scikit-learn's clone checks
// identity); values are checked when read, as scikit-learn checks at fit.  A wrong type
// raises TypeError, a text outside its set ValueError, both naming the class, the
// parameter and the value.  A declaration may include another one (`Base::declare(d)`),
// and its member pointers may point into a base struct.  Parameters without a member are
// declared with `d.param(name, default, doc)`: stored and documented, not read.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/made_once.hpp"

namespace zentra::py {

namespace py = pybind11;

// A required parameter (no default).
struct Required {};
inline constexpr Required required{};

// A default made afresh for every construction (a new list, dict or estimator), shown
// in the signature as `display`.
struct FreshDefault {
    std::function<py::object()> make;
    py::object display;
};
// A fresh list of the given integers per instance.
FreshDefault fresh_list(std::vector<std::int64_t> values);
// A fresh empty dict per instance.
FreshDefault fresh_dict();
// Any fresh value: `make` is called for every construction.
FreshDefault fresh(std::function<py::object()> make, py::object display = py::none());

struct ParamDefault {
    enum class Kind { None, Required, Value, Fresh } kind = Kind::None;
    py::object value;
    FreshDefault fresh;
};

template <class V>
ParamDefault make_default(V &&v) {
    using B = std::remove_cv_t<std::remove_reference_t<V>>;
    ParamDefault d;
    if constexpr (std::is_same_v<B, Required>) {
        d.kind = ParamDefault::Kind::Required;
    } else if constexpr (std::is_same_v<B, FreshDefault>) {
        d.kind = ParamDefault::Kind::Fresh;
        d.fresh = std::forward<V>(v);
    } else if constexpr (std::is_same_v<B, std::nullptr_t>) {
        d.kind = ParamDefault::Kind::Value;
        d.value = py::none();
    } else if constexpr (std::is_base_of_v<py::handle, B>) {
        d.kind = ParamDefault::Kind::Value;
        d.value = py::reinterpret_borrow<py::object>(v);
    } else {
        d.kind = ParamDefault::Kind::Value;
        d.value = py::cast(std::forward<V>(v));
    }
    return d;
}

// One declared parameter of the struct T.
template <class T>
struct ParamEntry {
    std::string name;
    ParamDefault def;
    std::string doc;
    std::string type_text;  // shown in the docstring ("int", "list of int or None", ...)
    std::vector<std::string> choices;
    std::function<void(T &, py::handle, const Where &)> read;  // empty: not read
    std::string attribute;  // the attribute that holds the value; empty: the parameter's own name
    bool stored = true;     // false: the constructor takes the value without storing it

    // The parameter accepts only these texts (ValueError for any other text).
    ParamEntry &one_of(std::initializer_list<const char *> values) {
        for (const char *v : values) choices.emplace_back(v);
        return *this;
    }
    // The text shown as the parameter's type in the docstring.
    ParamEntry &shown_as(std::string text) {
        type_text = std::move(text);
        return *this;
    }
    // The constructor stores the value under `attr` instead of the parameter's name.
    ParamEntry &stored_as(std::string attr) {
        attribute = std::move(attr);
        return *this;
    }
    // The constructor takes the value (its hook may use it) but stores no attribute.
    ParamEntry &not_stored() {
        stored = false;
        return *this;
    }
    const std::string &attribute_name() const { return attribute.empty() ? name : attribute; }
};

namespace detail {
[[noreturn]] void raise_not_in(const Where &w, const std::vector<std::string> &choices, py::handle value);
bool in_choices(py::handle value, const std::vector<std::string> &choices);
}  // namespace detail

// The declaration of T: its parameters in signature order.
template <class T>
class Declaration {
public:
    template <class M, class C, class V>
        requires std::is_base_of_v<C, T>
    ParamEntry<T> &param(const char *name, M C::*member, V &&def, std::string doc = {}) {
        ParamEntry<T> e;
        e.name = name;
        e.def = make_default(std::forward<V>(def));
        e.doc = std::move(doc);
        e.type_text = Converter<M>::type_text();
        entries_.push_back(std::move(e));
        ParamEntry<T> &added = entries_.back();
        std::size_t index = entries_.size() - 1;
        added.read = [this, member, index](T &out, py::handle value, const Where &w) {
            const auto &ch = entries_[index].choices;
            if (!ch.empty() && !value.is_none() && PyUnicode_Check(value.ptr()) && !detail::in_choices(value, ch))
                detail::raise_not_in(w, ch, value);
            out.*member = Converter<M>::from(value, w);
        };
        return added;
    }

    // A parameter that is stored and documented but not part of the typed view.
    template <class V>
    ParamEntry<T> &param(const char *name, V &&def, std::string doc = {}) {
        ParamEntry<T> e;
        e.name = name;
        e.def = make_default(std::forward<V>(def));
        e.doc = std::move(doc);
        e.type_text = "object";
        entries_.push_back(std::move(e));
        return entries_.back();
    }

    // The parameters declared after this call are keyword-only.
    void keyword_only() { keyword_only_from_ = entries_.size(); }
    // The constructor also takes **name (not stored by the generated __init__).
    void var_keyword(const char *name) { var_keyword_ = name; }
    // The order in which the constructor stores the attributes (attribute names; the
    // stored parameters not named follow in signature order).  Default: signature order.
    void store_order(std::initializer_list<const char *> attributes) {
        store_order_.assign(attributes.begin(), attributes.end());
    }
    const std::vector<std::string> &stored_order() const { return store_order_; }

    const std::vector<ParamEntry<T>> &entries() const { return entries_; }
    std::size_t keyword_only_from() const { return keyword_only_from_; }
    const std::string &var_keyword_name() const { return var_keyword_; }

private:
    std::vector<ParamEntry<T>> entries_;  // filled once by T::declare, then fixed
    std::size_t keyword_only_from_ = static_cast<std::size_t>(-1);
    std::string var_keyword_;
    std::vector<std::string> store_order_;
};

// The one declaration of T (built on first use, kept for the process).
template <class T>
const Declaration<T> &declaration() {
    // (a declaration may read a default from a library, which lets the GIL go: made_once.hpp)
    static constinit MadeOnce<Declaration<T>> decl;
    return decl.filled([](Declaration<T> &d) { T::declare(d); });  // (its readers refer to it)
}

// Text form of a declared signature for the builder: "(self, a=@0, b=@1, *, c=@2, **kw)"
// with its defaults, and the docstring's "Parameters" section.
struct DeclaredSignature {
    std::string text;
    std::vector<ParamDefault> defaults;  // one per @N
    std::vector<std::string> stored;     // attribute names stored by __init__, in storing order
    std::vector<std::size_t> stored_from;  // for each of them, its parameter's position (self is 0)
    std::string doc_section;
};

struct ParamInfo {
    const std::string *name;
    const ParamDefault *def;
    const std::string *doc;
    const std::string *type_text;
    const std::vector<std::string> *choices;
    const std::string *attribute;  // where __init__ stores it
    bool stored;
};
DeclaredSignature declared_signature(const std::vector<ParamInfo> &params, std::size_t keyword_only_from,
                                     const std::string &var_keyword,
                                     const std::vector<std::string> &store_order = {});

template <class T>
DeclaredSignature declared_signature() {
    const auto &d = declaration<T>();
    std::vector<ParamInfo> info;
    for (const auto &e : d.entries())
        info.push_back({&e.name, &e.def, &e.doc, &e.type_text, &e.choices, &e.attribute_name(), e.stored});
    return declared_signature(info, d.keyword_only_from(), d.var_keyword_name(), d.stored_order());
}

// The class name used in parameter errors: type(self).__name__.
std::string class_name_of(py::handle self);
// getattr(self, name) as a new reference (AttributeError when the instance lacks it).
py::object read_attr(py::handle self, const std::string &name);

// The typed view of the declared parameters of `self`, read in one pass.
template <class T>
T read(py::handle self) {
    const auto &d = declaration<T>();
    T out{};
    std::string owner = class_name_of(self);
    for (const auto &e : d.entries()) {
        if (!e.read || !e.stored) continue;
        py::object v = read_attr(self, e.attribute_name());
        e.read(out, v, Where::parameter_of(owner, e.attribute_name()));
    }
    return out;
}

// One parameter of `self` converted as declared type M (for a method that needs only one).
template <class M>
M read_param(py::handle self, const char *name) {
    return Converter<M>::from(read_attr(self, name), Where::parameter_of(class_name_of(self), name));
}

}  // namespace zentra::py
