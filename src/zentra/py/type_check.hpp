// Run-time type checks of arguments, with Python-style error texts.
//
//   check_type(value, str_type(), "learning_type", "DataHelper.process_data", NoneOk::yes);
//   // TypeError: DataHelper.process_data(): argument 'learning_type' must be str or None, not int
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace zentra::py {

namespace py = pybind11;

enum class NoneOk : bool { no = false, yes = true };

// The builtin types, as handles for check_type.
py::handle str_type();
py::handle list_type();
py::handle int_type();
py::handle float_type();
py::handle dict_type();

// Raises TypeError "<func>(): argument '<arg>' must be <expected>, not <given>" unless
// `value` is an instance of `types` (a type or a tuple of types), or None when `none`
// is NoneOk::yes.  The expected and given types are named by their __qualname__.
void check_type(py::handle value, py::handle types, std::string_view arg, std::string_view func = {},
                NoneOk none = NoneOk::no);

// The text "A, B or C" naming the types of `types` (a type or a tuple of types).
std::string type_names(py::handle types, NoneOk none = NoneOk::no);

}  // namespace zentra::py
