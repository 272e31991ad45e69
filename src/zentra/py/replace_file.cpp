#include "zentra/py/replace_file.hpp"

#include <unistd.h>

#include <cerrno>

#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace {
const LazyModule kOs{"os"};
const LazyAttr kTokenHex{"secrets", "token_hex"};
}  // namespace

void write_replacing(py::handle path, const std::function<void(py::handle raw)> &write) {
    py::object os = kOs(), os_path = os.attr("path");
    py::object target = os.attr("fspath")(path);
    py::object base = os_path.attr("basename")(target);
    py::object tmp = os_path.attr("join")(os_path.attr("dirname")(target),
                                          py::str(".{}.{}.tmp").format(base, kTokenHex()(8)));
    // O_EXCL: never reuse an existing file; mode 0666 is narrowed by the umask, as for a
    // plain open().
    int flags = py::cast<int>(os.attr("O_WRONLY")) | py::cast<int>(os.attr("O_CREAT")) |
                py::cast<int>(os.attr("O_EXCL"));
    if (has_attr(os, "O_BINARY")) flags |= py::cast<int>(os.attr("O_BINARY"));
    py::object fd = os.attr("open")(tmp, flags, 0666);
    bool moved = false;
    try {
        py::object raw;
        try {
            raw = os.attr("fdopen")(fd, "wb");
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        try {
            write(raw);
        } catch (...) {
            raw.attr("close")();
            throw;
        }
        raw.attr("close")();
        os.attr("replace")(tmp, target);
        moved = true;
    } catch (...) {
        if (!moved) {
            try {
                os.attr("unlink")(tmp);
            } catch (py::error_already_set &) {
                // the original error is what the caller needs; a leftover temporary file
                // never stands in for the target
            }
        }
        throw;
    }
}

std::string system_path(py::handle path) {
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath) throw py::error_already_set();
    if (py::isinstance<py::bytes>(fspath)) return fspath.cast<std::string>();
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
    if (!encoded) throw py::error_already_set();
    return encoded.cast<std::string>();
}

std::vector<std::string> missing_directories(py::handle dir) {
    py::object path = kOs().attr("path");
    std::vector<std::string> missing;
    py::object at = path.attr("abspath")(dir);
    while (!path.attr("lexists")(at).cast<bool>()) {
        missing.push_back(system_path(at));
        py::object parent = path.attr("dirname")(at);
        if (parent.equal(at)) break;
        at = parent;
    }
    return missing;
}

void remove_made(const std::vector<std::string> &files, const std::vector<std::string> &directories) noexcept {
    for (const std::string &file : files) ::unlink(file.c_str());
    for (const std::string &dir : directories)
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) break;  // not empty: it and those above stay
}

}  // namespace zentra::py
