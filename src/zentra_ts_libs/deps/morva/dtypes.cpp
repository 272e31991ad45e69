// dtypes: the names of the value kinds a series holds.
#include "zentra/py/module.hpp"

namespace py = pybind11;

ZENTRA_MODULE(m) {
    m.doc() = "The value kinds of series: one number, a vector of numbers, an integer, a text, a list.";
    m.attr("NUMBER") = "number";
    m.attr("VECTOR") = "vector";
    m.attr("INTEGER") = "integer";
    m.attr("TEXT") = "text";
    m.attr("LIST") = "list";
    m.attr("KINDS") = py::make_tuple("number", "vector", "integer", "text", "list");
}
