// Files written whole or not at all: the content goes to a new temporary file beside the
// target, which is moved over the target only once complete, so a failed write never
// leaves a truncated file where a good one was.
//
//   zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(data); });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// Calls `write` with a binary file object open on a temporary file in the directory of
// `path` (created exclusively, mode 0666 narrowed by the umask), closes it and renames it
// over `path`; on any error the temporary file is removed and the error propagates.
void write_replacing(py::handle path, const std::function<void(py::handle raw)> &write);

// What an interrupted program takes back of what it made.  `system_path` is a path (str, bytes
// or path-like) as the system calls take it; `missing_directories` the directories that
// os.makedirs(`dir`) makes (`dir` and each missing parent, deepest first) as such paths.
// `remove_made` removes the `files` (those that are there) and then the `directories` (a list of
// missing_directories) that are empty, deepest first, up to the first that is not.  It runs no
// Python code, so a second signal cannot stop it halfway, and never fails: what cannot be removed
// stays.
//
//   std::vector<std::string> made = zp::missing_directories(outdir);
//   zp::on_interrupt([&] { make_and_fill(outdir); }, [&] { zp::remove_made({}, made); });
std::string system_path(py::handle path);
std::vector<std::string> missing_directories(py::handle dir);
void remove_made(const std::vector<std::string> &files, const std::vector<std::string> &directories) noexcept;

}  // namespace zentra::py
