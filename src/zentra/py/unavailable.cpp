/*
 * Registers a module function that raises ImportError when called; its lambda holds its own copy
 * of the text.
 */
#include "zentra/py/unavailable.hpp"

#include "zentra/py/errors.hpp"
#include "zentra/py/builder.hpp"

namespace zentra::py {

void def_unavailable(py::module_ &m, const char *name, const char *signature, std::string message, const char *doc) {
    def(
        m, name, signature, [message](Args &) -> py::object { raise(PyExc_ImportError, message); }, doc);
}

}  // namespace zentra::py
