/*
 * Turns declared constructor parameters into what a generated `__init__` needs: a signature text
 * with @N placeholders, the defaults they stand for, the attributes to store and the docstring's
 * parameter section. The header's template flattens its entries into ParamInfo pointers, which
 * declared_signature follows without owning, so the declaration has to outlive the call. The other
 * functions make fresh defaults, test and report texts outside a set of choices, and fetch
 * attributes for the typed view. They work on Python objects and so need the GIL.
 */
#include "zentra/py/params.hpp"

namespace zentra::py {

FreshDefault fresh(std::function<py::object()> make, py::object display) {
    return FreshDefault{std::move(make), std::move(display)};
}

FreshDefault fresh_list(std::vector<std::int64_t> values) {
    auto make = [values] {
        py::list out;
        for (std::int64_t v : values) out.append(py::int_(v));
        return py::object(out);
    };
    // The display list comes from its own call of `make`, so changing a list handed to an instance
    // cannot alter the default shown in the signature.
    return FreshDefault{make, make()};
}

FreshDefault fresh_dict() {
    return FreshDefault{[] { return py::object(py::dict()); }, py::dict()};
}

namespace detail {

bool in_choices(py::handle value, const std::vector<std::string> &choices) {
    // The cast throws for a value that is not text; the reader in Declaration::param tests
    // PyUnicode_Check first. The comparison is exact, case included.
    std::string text = value.cast<std::string>();
    for (const auto &c : choices)
        if (c == text) return true;
    return false;
}

std::string choice_text(const std::vector<std::string> &choices) {
    std::string out = "{";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i) out += ", ";
        out += py::repr(py::str(choices[i])).cast<std::string>();
    }
    return out + "}";
}

void raise_not_in(const Where &w, const std::vector<std::string> &choices, py::handle value) {
    raise_wrong_value(w, "a str among " + choice_text(choices), value);
}

}  // namespace detail

std::string class_name_of(py::handle self) {
    return py::str(py::type::of(self).attr("__name__")).cast<std::string>();
}

py::object read_attr(py::handle self, const std::string &name) {
    PyObject *v = PyObject_GetAttrString(self.ptr(), name.c_str());
    // Carries the pending Python error, such as AttributeError, on as a C++ exception.
    if (!v) throw py::error_already_set();
    // PyObject_GetAttrString returns a new reference, so it is stolen; borrowing would leak one
    // per read.
    return py::reinterpret_steal<py::object>(v);
}

DeclaredSignature declared_signature(const std::vector<ParamInfo> &params, std::size_t keyword_only_from,
                                     const std::string &var_keyword, const std::vector<std::string> &store_order) {
    DeclaredSignature out;
    out.text = "(self";
    std::string doc = "Parameters\n----------\n";
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamInfo &p = params[i];
        // With no keyword-only mark the index is the largest size_t and never matches. A mark set
        // after the last parameter does not match either, which avoids a bare `*` with nothing
        // behind it.
        if (i == keyword_only_from) out.text += ", *";
        out.text += ", " + *p.name;
        std::string shown;
        switch (p.def->kind) {
            case ParamDefault::Kind::Required:
                break;
            case ParamDefault::Kind::None:
            case ParamDefault::Kind::Value:
                // The number is the default's index before the push, and required parameters use
                // none up: a required, b=1, c=2 gives "(self, a, b=@0, c=@1)".
                out.text += "=@" + std::to_string(out.defaults.size());
                out.defaults.push_back(*p.def);
                shown = py::repr(p.def->kind == ParamDefault::Kind::None ? py::none() : p.def->value).cast<std::string>();
                break;
            case ParamDefault::Kind::Fresh:
                out.text += "=@" + std::to_string(out.defaults.size());
                out.defaults.push_back(*p.def);
                shown = p.def->fresh.display.is_none() ? "a new value per instance"
                                                       : py::repr(p.def->fresh.display).cast<std::string>();
                break;
        }
        if (p.stored) {
            out.stored.push_back(*p.attribute);
            // Position 0 is self, hence the + 1.
            out.stored_from.push_back(i + 1);
        }
        std::string type = p.choices->empty() ? *p.type_text : detail::choice_text(*p.choices);
        doc += *p.name + " : " + type;
        if (!shown.empty()) doc += ", default=" + shown;
        doc += "\n";
        if (!p.doc->empty()) doc += "    " + *p.doc + "\n";
        if (!p.stored) doc += "    Not kept as an attribute.\n";
        else if (*p.attribute != *p.name) doc += "    Kept as the attribute `" + *p.attribute + "`.\n";
    }
    if (!store_order.empty()) {
        // the named attributes first, in the given order, then the others as declared
        std::vector<std::string> names;
        std::vector<std::size_t> from;
        std::vector<bool> taken(out.stored.size(), false);
        // Stored a, b, c from positions 1, 2, 3 with the order {c} become c, a, b from 3, 1, 2.
        // `taken` keeps a repeated name from being stored twice, and a name that matches nothing
        // is skipped.
        for (const auto &a : store_order)
            for (std::size_t k = 0; k < out.stored.size(); ++k)
                if (!taken[k] && out.stored[k] == a) {
                    taken[k] = true;
                    names.push_back(out.stored[k]);
                    from.push_back(out.stored_from[k]);
                }
        for (std::size_t k = 0; k < out.stored.size(); ++k)
            if (!taken[k]) {
                names.push_back(out.stored[k]);
                from.push_back(out.stored_from[k]);
            }
        out.stored = std::move(names);
        out.stored_from = std::move(from);
    }
    if (!var_keyword.empty()) out.text += ", **" + var_keyword;
    out.text += ")";
    out.doc_section = params.empty() ? std::string() : doc;
    return out;
}

}  // namespace zentra::py
