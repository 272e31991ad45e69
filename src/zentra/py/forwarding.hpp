// Module functions whose code lives in another module, loaded when they first run.
#pragma once

#include <string>
#include <string_view>

#include "zentra/py/builder.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

// Defines a module function whose body is a function of another module, imported on the first
// call: the arguments bound to `sig` go on by position to `target` (which takes the same
// parameters in the same order, none of them * or **, and under the same name raises the same
// argument errors).  A module keeps names whose code lives in a module it loads only when they
// run.  `target` is a namespace-scope handle.
py::object def_forwarding(py::module_ &m, const std::string &name, std::string_view sig, const LazyAttr &target,
                          const std::string &doc = {});

}  // namespace zentra::py
