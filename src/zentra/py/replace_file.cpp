#include "zentra/py/replace_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace {
const LazyModule kOs{"os"};
const LazyAttr kTokenHex{"secrets", "token_hex"};
const LazyAttr kMkstemp{"tempfile", "mkstemp"};
const LazyAttr kCopyFileObj{"shutil", "copyfileobj"};
const LazyAttr kOpen{"io", "open"};  // builtins.open

// The file that a name stands for, as the two writers write it.
struct Target {
    py::object name;        // the file written: the name itself, or the file its links finally name
    bool in_place = false;  // no regular file: opened and written where it is
    py::object mode;        // the permission bits of the regular file replaced; None for a new file
};

// os.stat of `path` (every link followed, as the system follows them); None when it names nothing.
py::object stat_or_none(py::handle path) {
    try {
        return kOs().attr("stat")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

long st_mode(py::handle found) { return found.attr("st_mode").cast<long>(); }

bool same_file(py::handle a, py::handle b) {
    return a.attr("st_dev").equal(b.attr("st_dev")) && a.attr("st_ino").equal(b.attr("st_ino"));
}

Target resolve(py::handle path) {
    py::object os = kOs(), os_path = os.attr("path");
    py::object target = os.attr("fsdecode")(path);
    py::object found = stat_or_none(target);
    if (!found.is_none() && S_ISDIR(st_mode(found))) {
        // open(name, "w")'s error, before anything is written
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target.ptr());
        throw py::error_already_set();
    }
    if (!found.is_none() && !S_ISREG(st_mode(found))) return {target, true, py::none()};
    py::object mode = found.is_none() ? py::object(py::none()) : py::object(py::int_(st_mode(found) & 07777));
    if (!os_path.attr("islink")(target).cast<bool>()) return {target, false, mode};
    // A chain through /proc (/dev/stdout is /proc/self/fd/1) names a process's open file: written in
    // place, as open() writes it, so that what the process writes there later goes to the same file
    // (a rename would put a new file at the name and leave the descriptor on the old one).
    py::object at = target;
    for (int links = 0; links < 40 && os_path.attr("islink")(at).cast<bool>(); ++links) {
        at = os_path.attr("join")(os_path.attr("dirname")(at), os.attr("readlink")(at));
        if (os_path.attr("normpath")(at).attr("startswith")("/proc/").cast<bool>())
            return {target, true, py::none()};
    }
    // The temporary file goes beside the file that the chain of links finally names, so that the
    // rename replaces that file and leaves the links as they are.
    py::object name = os_path.attr("realpath")(target);
    if (!found.is_none()) {
        // A link that the system resolves by itself (/proc/self/fd/N behind /dev/stdout) has no
        // path text that names its file: the file is written in place then.
        py::object there = stat_or_none(name);
        if (there.is_none() || !same_file(found, there)) return {target, true, py::none()};
    }
    return {name, false, mode};
}

// A new temporary file beside `name` (created exclusively, mode 0666 narrowed by the umask, as
// for a plain open()): its path and its open descriptor.
std::pair<py::object, py::object> temporary_beside(const py::object &name) {
    py::object os = kOs(), os_path = os.attr("path");
    py::object tmp = os_path.attr("join")(
        os_path.attr("dirname")(name), py::str(".{}.{}.tmp").format(os_path.attr("basename")(name), kTokenHex()(8)));
    int flags = py::cast<int>(os.attr("O_WRONLY")) | py::cast<int>(os.attr("O_CREAT")) |
                py::cast<int>(os.attr("O_EXCL"));
    if (has_attr(os, "O_BINARY")) flags |= py::cast<int>(os.attr("O_BINARY"));
    py::object fd = os.attr("open")(tmp, flags, 0666);
    return {tmp, fd};
}

// A file that is closed on the way out of an error: its own error on closing gives way to the
// first one (a KeyboardInterrupt is kept for the next check).
void close_after_error(const py::object &file) noexcept {
    try {
        file.attr("close")();
    } catch (py::error_already_set &e) {
        keep_interrupt(e);
    } catch (...) {
        // the first error is the one that reaches the caller
    }
}

void remove_quietly(const py::object &file) noexcept {
    try {
        kOs().attr("unlink")(file);
    } catch (py::error_already_set &e) {
        // the original error is what the caller needs; a leftover temporary file never stands in
        // for the target
        keep_interrupt(e);
    } catch (...) {
    }
}

// `write` given the open `file`, which is closed then (on an error too, the error going on).
void write_and_close(const py::object &file, const std::function<void(py::handle raw)> &write) {
    try {
        write(file);
    } catch (...) {
        close_after_error(file);
        throw;
    }
    file.attr("close")();
}

// The name opened as open(name, "wb") opens it, `write` given the file object, the file closed.
void write_in_place(const py::object &name, const std::function<void(py::handle raw)> &write) {
    write_and_close(kOpen()(name, "wb"), write);
}

// The temporary file, once written whole, in the place of the file it stands for.
void put_in_place(const Target &target, const py::object &tmp) {
    py::object os = kOs();
    if (!target.mode.is_none()) os.attr("chmod")(tmp, target.mode);
    os.attr("replace")(tmp, target.name);
}
}  // namespace

void write_replacing(py::handle path, const std::function<void(py::handle raw)> &write) {
    const Target target = resolve(path);
    if (target.in_place) return write_in_place(target.name, write);
    py::object os = kOs();
    auto [tmp, fd] = temporary_beside(target.name);
    bool moved = false;
    try {
        py::object raw;
        try {
            raw = os.attr("fdopen")(fd, "wb");
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        write_and_close(raw, write);
        put_in_place(target, tmp);
        moved = true;
    } catch (...) {
        if (!moved) remove_quietly(tmp);
        throw;
    }
}

void write_replacing_path(py::handle path, const std::function<void(py::handle tmp)> &write) {
    const Target target = resolve(path);
    py::object os = kOs(), os_path = os.attr("path");
    py::object tmp;
    if (target.in_place) {
        // Nothing can be made beside a device (/dev is no place for it): the temporary file goes to
        // the default temporary directory, whose file system need not be the name's.
        py::tuple made = kMkstemp()(py::arg("prefix") = py::str(".{}.").format(os_path.attr("basename")(target.name)),
                                    py::arg("suffix") = ".tmp");
        tmp = made[1];
        os.attr("close")(made[0]);
    } else {
        auto [beside, fd] = temporary_beside(target.name);
        tmp = beside;
        os.attr("close")(fd);
    }
    bool moved = false;
    try {
        write(tmp);
        if (target.in_place) {
            write_in_place(target.name, [&](py::handle raw) {
                py::object written = kOpen()(tmp, "rb");
                try {
                    kCopyFileObj()(written, raw);
                } catch (...) {
                    close_after_error(written);
                    throw;
                }
                written.attr("close")();
            });
        } else {
            put_in_place(target, tmp);
            moved = true;
        }
    } catch (...) {
        if (!moved) remove_quietly(tmp);
        throw;
    }
    if (!moved) remove_quietly(tmp);
}

py::object replaced_file(py::handle path) {
    Target target = resolve(path);
    return target.in_place ? py::object(py::none()) : target.name;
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
