/*
 * Resolves a dotted path by one attribute read per name, starting at the given root: "a.b" reads
 * a, then b on the result, and a failing read raises at once.
 */
#include "zentra/domain/morva/engine_walk.hpp"

#include <string>

namespace zentra::py::morva {

py::object walk(py::handle root, std::string_view path) {
    py::object cur = py::reinterpret_borrow<py::object>(root);
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t dot = path.find('.', start);
        const std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        cur = cur.attr(part.c_str());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return cur;
}

}  // namespace zentra::py::morva
