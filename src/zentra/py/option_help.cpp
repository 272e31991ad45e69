/*
 * Builds an option's help text by rendering its default recursively and escaping the result for
 * argparse.
 */
#include "zentra/py/option_help.hpp"

#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {

const LazyAttr kEnum{"enum", "Enum"};

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

std::string shown(py::handle value) {
    if (py::isinstance<py::str>(value)) {
        std::string s = text(value);
        return s.empty() ? "''" : s;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        std::string s;
        // The blank goes in only once s has text: ("a", "") gives "a ''".
        for (py::handle item : value) s += (s.empty() ? "" : " ") + shown(item);
        return s.empty() ? "''" : s;
    }
    if (kEnum.is_instance(value)) return text(value.attr("name"));
    if (py::isinstance<py::float_>(value)) return py::repr(value).cast<std::string>();
    return text(value);
}

}  // namespace

std::string help_with_default(const std::string &help, py::handle value) {
    if (value.is_none()) return help;
    std::string escaped;
    // Only the value is escaped, so format specifiers in `help` itself keep working: "50%" becomes
    // "50%%".
    for (char c : shown(value)) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return help + " (default: " + escaped + ")";
}

}  // namespace zentra::py
