#include "zentra/py/iterator.hpp"

#include <memory>

#include "zentra/py/builder.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

py::object lazy_iterator(const py::module_ &m, const std::string &name, std::function<py::object()> next) {
    py::object builtins = lib::builtins();
    py::object sentinel = builtins.attr("object")();
    auto state = std::make_shared<std::function<py::object()>>(std::move(next));
    py::object producer = function(
        m, name, "()",
        [state, sentinel]() -> py::object {
            if (!*state) return sentinel;
            py::object item;
            try {
                item = (*state)();
            } catch (...) {
                *state = nullptr;  // as a generator: an error ends the iteration
                throw;
            }
            if (!item) {
                *state = nullptr;
                return sentinel;
            }
            return item;
        });
    // iter(callable, sentinel): calls `producer` for every item until it returns the
    // sentinel, which only the producer holds.
    return builtins.attr("iter")(producer, sentinel);
}

}  // namespace zentra::py
