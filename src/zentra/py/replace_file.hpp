// Files written whole or not at all: the content goes to a new temporary file beside the
// target, which is moved over the target only once complete, so a failed write never
// leaves a truncated file where a good one was.
//
//   zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(data); });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zentra::py {

namespace py = pybind11;

// Calls `write` with a binary file object open on a temporary file in the directory of
// `path` (created exclusively, mode 0666 narrowed by the umask), closes it and renames it
// over `path`; on any error the temporary file is removed and the error propagates.
void write_replacing(py::handle path, const std::function<void(py::handle raw)> &write);

}  // namespace zentra::py
