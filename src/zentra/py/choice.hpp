// Parameters that take one text of a fixed set, read as an enumeration.
//
//   enum class Labels { local, global };
//   template <> struct zp::ChoiceNames<Labels> {
//       static constexpr std::pair<const char *, Labels> names[] = {{"otsu_label", Labels::local},
//                                                                   {"otsu_global_label", Labels::global}};
//   };
//   Labels labels = Labels::local;
//   d.param("scoring_method", &P::labels, "otsu_label", "...");   // no .one_of: the names are the set
//
// The declaration stores the text as given (get_params and clone see it); the typed read
// gives the member, refusing another text with the ValueError of `one_of` and a value that is
// no text with the TypeError of a text parameter, and the docstring shows the set as `one_of`
// does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py {

// Specialised for each choice enumeration: `names`, the texts in the order the docs show them.
template <class E>
struct ChoiceNames;

namespace detail {
std::string choice_text(const std::vector<std::string> &choices);

template <class E>
const std::vector<std::string> &choice_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto &[name, value] : ChoiceNames<E>::names) out.emplace_back(name);
        return out;
    }();
    return texts;
}
}  // namespace detail

// The text of a member (the first name that maps to it).
template <class E>
const char *choice_name(E value) {
    for (const auto &[name, v] : ChoiceNames<E>::names)
        if (v == value) return name;
    return "";
}

template <class E>
concept Choice = std::is_enum_v<E> && requires { ChoiceNames<E>::names; };

template <class E>
    requires Choice<E>
struct Converter<E, void> {
    static std::string type_text() { return detail::choice_text(detail::choice_texts<E>()); }
    static E from(py::handle h, const Where &w) {
        if (!h.is_none() && PyUnicode_Check(h.ptr()) && !detail::in_choices(h, detail::choice_texts<E>()))
            detail::raise_not_in(w, detail::choice_texts<E>(), h);
        const std::string text = Converter<std::string>::from(h, w);
        for (const auto &[name, value] : ChoiceNames<E>::names)
            if (text == name) return value;
        detail::raise_not_in(w, detail::choice_texts<E>(), h);
    }
};

}  // namespace zentra::py
