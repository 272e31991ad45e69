#include "zentra/py/replace_file.hpp"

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

}  // namespace zentra::py
