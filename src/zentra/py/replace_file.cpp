#include "zentra/py/replace_file.hpp"
#include "zentra/py/gil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zentra/parallel/blocking.hpp"
#include "zentra/py/errors.hpp"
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
const LazyAttr kNamespace{"types", "SimpleNamespace"};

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
// for a plain open()): its path and its open descriptor (open for reading too when `readable`).
std::pair<py::object, py::object> temporary_beside(const py::object &name, bool readable = false) {
    py::object os = kOs(), os_path = os.attr("path");
    py::object tmp = os_path.attr("join")(
        os_path.attr("dirname")(name), py::str(".{}.{}.tmp").format(os_path.attr("basename")(name), kTokenHex()(8)));
    int flags = py::cast<int>(os.attr(readable ? "O_RDWR" : "O_WRONLY")) | py::cast<int>(os.attr("O_CREAT")) |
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

// The FIFOs and devices (by device and inode) that the writers of this process have opened in place.
// Guarded by the GIL.
std::set<std::pair<dev_t, ino_t>> g_opened_in_place;

// The opener of a name opened again: ::open without waiting for a reader (O_NONBLOCK, which is
// cleared once the file is open, so that the writes wait as they do on a file opened plainly).
int open_without_waiting(py::object name, int flags) {
    const std::string path = system_path(name);
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) raise_os_error(errno, name);
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        const int number = errno;
        ::close(fd);
        raise_os_error(number, name);
    }
    return fd;
}

// The name opened as open(name, "wb") opens it.  Its first open in the process may wait for a
// reader, as open() waits; a FIFO or device that a writer of this process has opened before is
// opened without waiting: a reader that has gone since comes back no more, and a FIFO without one
// fails at once (ENXIO, "No such device or address").
py::object open_in_place(const py::object &name) {
    struct stat found {};
    const bool again =
        ::stat(system_path(name).c_str(), &found) == 0 && g_opened_in_place.count({found.st_dev, found.st_ino}) > 0;
    py::object file = again ? kOpen()(name, "wb", py::arg("opener") = py::cpp_function(open_without_waiting))
                            : kOpen()(name, "wb");
    if (::fstat(file.attr("fileno")().cast<int>(), &found) == 0 && !S_ISREG(found.st_mode))
        g_opened_in_place.insert({found.st_dev, found.st_ino});
    return file;
}

// The name opened where it is, `write` given the file object, the file closed.
void write_in_place(const py::object &name, const std::function<void(py::handle raw)> &write) {
    write_and_close(open_in_place(name), write);
}

// The temporary file, once written whole, in the place of the file it stands for.
void put_in_place(const Target &target, const py::object &tmp) {
    py::object os = kOs();
    if (!target.mode.is_none()) os.attr("chmod")(tmp, target.mode);
    os.attr("replace")(tmp, target.name);
}

// The temporary file of write_replacing_path as the library's own writer writes it: a file object
// on the temporary file's descriptor with what h5py's file-object driver calls (seek, tell, write,
// readinto, read, truncate, flush).  Every write is checked here, and none fails towards the
// library: the first error of the system is kept, the writes after it are dropped (the file is lost
// anyway), and the library goes on to its close as after a good write.  A library whose write fails
// keeps the failure where no caller sees it (HDF5 raises a failed flush of a dataset in its
// finaliser, which Python reports and ignores) or leaves its file half closed (HDF5's close whose
// last flush fails tears the file down but keeps its handle, and the next release of the handle,
// a finaliser's at the latest, reads freed memory).  The kept error is the output's once the
// writer returns; a write of the library after that (a finaliser of an object left open) is
// dropped, so it can reach neither the file that took the name nor a descriptor number used again.
class CheckedFile {
  public:
    explicit CheckedFile(int fd) : fd_(fd) {}
    CheckedFile(const CheckedFile &) = delete;
    CheckedFile &operator=(const CheckedFile &) = delete;
    ~CheckedFile() { close(); }

    std::int64_t seek(std::int64_t offset, int whence) {
        std::int64_t base = 0;
        if (whence == SEEK_CUR) base = pos_;
        else if (whence == SEEK_END) base = end_;
        else if (whence != SEEK_SET) raise_value_error("invalid whence");
        if (base + offset < 0) raise_value_error("negative seek position");
        pos_ = base + offset;
        return pos_;
    }

    std::int64_t tell() const { return pos_; }

    // The whole buffer at the current position; its length, whatever the system did with it.
    std::int64_t write(py::handle data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const auto *bytes = static_cast<const char *>(view.buf);
        const auto size = static_cast<std::int64_t>(view.len);
        if (fd_ >= 0 && error_ == 0) {
            ::zentra::py::WithoutGil unlocked;
            for (std::int64_t done = 0; done < size;) {
                const ssize_t n = ::pwrite(fd_, bytes + done, static_cast<std::size_t>(size - done), pos_ + done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    error_ = n < 0 ? errno : ENOSPC;
                    break;
                }
                done += n;
            }
        }
        PyBuffer_Release(&view);
        pos_ += size;
        end_ = std::max(end_, pos_);
        return size;
    }

    // What the file holds at the current position into `buffer` (a short count at its end).
    std::int64_t readinto(py::handle buffer) {
        Py_buffer view;
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE) != 0) throw py::error_already_set();
        const std::int64_t got = read_at(static_cast<char *>(view.buf), static_cast<std::int64_t>(view.len));
        PyBuffer_Release(&view);
        return got;
    }

    py::bytes read(std::int64_t size) {
        if (size < 0) size = std::max<std::int64_t>(end_ - pos_, 0);
        std::string out(static_cast<std::size_t>(size), '\0');
        out.resize(static_cast<std::size_t>(read_at(out.data(), size)));
        return py::bytes(out);
    }

    std::int64_t truncate(std::int64_t size) {
        if (fd_ >= 0 && error_ == 0) {
            int status;
            do status = ::ftruncate(fd_, size);
            while (status != 0 && errno == EINTR);
            if (status != 0) error_ = errno;
        }
        end_ = size;
        return size;
    }

    // The writer has returned: the first error of a write (0 when every write reached the file);
    // the descriptor is closed, its own error counted too, and later writes are dropped.
    int finish() {
        close();
        return error_;
    }

  private:
    [[noreturn]] static void raise_value_error(const char *what) {
        PyErr_SetString(PyExc_ValueError, what);
        throw py::error_already_set();
    }

    std::int64_t read_at(char *into, std::int64_t size) {
        std::int64_t done = 0;
        if (fd_ >= 0) {
            ::zentra::py::WithoutGil unlocked;
            while (done < size) {
                const ssize_t n = ::pread(fd_, into + done, static_cast<std::size_t>(size - done), pos_ + done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // its end (or bytes that a failed write never put there)
                done += n;
            }
        }
        pos_ += done;
        return done;
    }

    void close() noexcept {
        if (fd_ < 0) return;
        if (::close(fd_) != 0 && error_ == 0 && errno != EINTR) error_ = errno;
        fd_ = -1;
    }

    int fd_;
    std::int64_t pos_ = 0;
    std::int64_t end_ = 0;  // the file's length as the writes made it (the temporary file starts empty)
    int error_ = 0;
};

// The file object of `file` for the library's writer (its functions hold `file`).
py::object checked_file_object(const std::shared_ptr<CheckedFile> &file) {
    return kNamespace()(
        py::arg("seek") = py::cpp_function([file](std::int64_t offset, int whence) { return file->seek(offset, whence); },
                                           py::arg("offset"), py::arg("whence") = 0),
        py::arg("tell") = py::cpp_function([file] { return file->tell(); }),
        py::arg("write") = py::cpp_function([file](py::handle data) { return file->write(data); }),
        py::arg("readinto") = py::cpp_function([file](py::handle buffer) { return file->readinto(buffer); }),
        py::arg("read") = py::cpp_function([file](std::int64_t size) { return file->read(size); },
                                           py::arg("size") = -1),
        py::arg("truncate") = py::cpp_function(
            [file](py::object size) {
                return file->truncate(size.is_none() ? file->tell() : size.cast<std::int64_t>());
            },
            py::arg("size") = py::none()),
        py::arg("flush") = py::cpp_function([] {}),  // every write went straight to the file
        py::arg("mode") = "r+b");
}

std::string text_of(py::handle h) { return py::str(h).cast<std::string>(); }

// The error number that an HDF5 error's text gives ("... errno = 28, error message = ..."); 0 when
// it gives none.
int errno_in_text(const std::string &text) {
    const std::string key = "errno = ";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    int number = 0;
    for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9' && number < 100000; ++i)
        number = number * 10 + (text[i] - '0');
    return number;
}

// The output of one call of the writers, and its errors as the caller's: an error of writing the
// output is raised again as open(name)'s and the writes' own errors are (the same class and error
// number, with the system's words), naming the name the caller gave, never a temporary file or the
// file behind a link that the caller did not name.
class Output {
  public:
    // How the error of a step is told to be the output's.
    enum class Step {
        own,       // the writer's own steps: every OSError
        stream,    // the caller's writes into the file object: an OSError with an error number that
                   // names no file, or one of the output's
        path_file  // the caller's writer of the temporary path (h5py): an OSError that names the
                   // temporary file (in its text, as HDF5's errors do) or one of the output's
    };

    explicit Output(py::handle path) : given_(kOs().attr("fspath")(path)) { files_.push_back(given_); }

    // A file that the writer writes for the output (the file behind the links, the temporary file).
    void written(const py::object &file) { files_.push_back(file); }
    void temporary(const py::object &tmp) {
        tmp_ = tmp;
        written(tmp);
    }

    Step step = Step::own;

    // Raises `e` as the caller's error when it is an error of the output; returns when it is not
    // (an error of another file the caller's writer reads, an interrupt, a Python error).
    void raise_if_output_error(py::error_already_set &e) const {
        if (!e.matches(PyExc_OSError) || is_interrupt_error(e)) return;
        py::object value = e.value();
        py::object number = value.attr("errno");
        const bool names_own = names_output(value.attr("filename")) || names_output(value.attr("filename2"));
        const std::string text = text_of(value);
        const std::vector<std::string> hidden =
            tmp_ ? std::vector<std::string>{text_of(tmp_), text_of(kOs().attr("path").attr("basename")(tmp_))}
                 : std::vector<std::string>{};
        bool names_tmp = false;
        for (const std::string &part : hidden) names_tmp = names_tmp || text.find(part) != std::string::npos;
        switch (step) {
        case Step::own: break;
        case Step::stream:
            if (number.is_none() || !(value.attr("filename").is_none() || names_own)) return;
            break;
        case Step::path_file:
            if (!names_own && !names_tmp) return;
            break;
        }
        const int errnum = py::isinstance<py::int_>(number) ? number.cast<int>() : errno_in_text(text);
        if (errnum > 0) raise_os_error(errnum, given_);
        if (!names_tmp) return;  // no number, and no temporary file to hide: the error as it is
        // no number: the error's own words, with the caller's name in place of the temporary file's
        std::string words = text;
        const std::string name = text_of(kOs().attr("fsdecode")(given_));
        for (const std::string &part : hidden) {
            for (std::size_t at = words.find(part); at != std::string::npos; at = words.find(part, at + name.size()))
                words.replace(at, part.size(), name);
        }
        PyErr_SetObject(py::type::of(value).ptr(), py::str(words).ptr());
        throw py::error_already_set();
    }

  private:
    bool names_output(py::handle name) const {
        if (!py::isinstance<py::str>(name) && !py::isinstance<py::bytes>(name)) return false;
        py::object decoded = kOs().attr("fsdecode")(name);
        for (const py::object &file : files_)
            if ((py::isinstance<py::str>(file) || py::isinstance<py::bytes>(file)) &&
                decoded.equal(kOs().attr("fsdecode")(file)))
                return true;
        return false;
    }

    py::object given_;  // the caller's name, as os.fspath gives it
    py::object tmp_;    // the temporary file, once made
    std::vector<py::object> files_;
};
}  // namespace

void write_replacing(py::handle path, const std::function<void(py::handle raw)> &write) {
    Output output(path);
    // the caller's writes, told apart from the writer's own steps
    auto writes = [&](py::handle raw) {
        output.step = Output::Step::stream;
        write(raw);
        output.step = Output::Step::own;
    };
    try {
        const Target target = resolve(path);
        output.written(target.name);
        if (target.in_place) return write_in_place(target.name, writes);
        py::object os = kOs();
        auto [tmp, fd] = temporary_beside(target.name);
        output.temporary(tmp);
        TakenBack made;  // an end that cannot wait for this thread removes it too
        made.remove_file(system_path(tmp));
        bool moved = false;
        try {
            py::object raw;
            try {
                raw = os.attr("fdopen")(fd, "wb");
            } catch (...) {
                os.attr("close")(fd);
                throw;
            }
            write_and_close(raw, writes);
            put_in_place(target, tmp);
            moved = true;
            made.clear();
        } catch (...) {
            if (!moved) remove_quietly(tmp);
            throw;
        }
    } catch (py::error_already_set &e) {
        output.raise_if_output_error(e);
        throw;
    }
}

void write_replacing_path(py::handle path, const std::function<void(py::handle tmp)> &write) {
    Output output(path);
    try {
        const Target target = resolve(path);
        output.written(target.name);
        py::object os = kOs(), os_path = os.attr("path");
        py::object tmp, fd;
        if (target.in_place) {
            // Nothing can be made beside a device (/dev is no place for it): the temporary file goes to
            // the default temporary directory, whose file system need not be the name's.
            py::tuple made =
                kMkstemp()(py::arg("prefix") = py::str(".{}.").format(os_path.attr("basename")(target.name)),
                           py::arg("suffix") = ".tmp");
            fd = made[0];
            tmp = made[1];
        } else {
            std::tie(tmp, fd) = temporary_beside(target.name, true);
        }
        output.temporary(tmp);
        TakenBack made;  // an end that cannot wait for this thread removes it too
        made.remove_file(system_path(tmp));
        bool moved = false;
        try {
            auto file = std::make_shared<CheckedFile>(fd.cast<int>());
            py::object handed = checked_file_object(file);
            output.step = Output::Step::path_file;
            try {
                write(handed);
            } catch (py::error_already_set &e) {
                // a failed write of the file is what went wrong first: what the writer raised after it
                // (a library's error on a file it could not read back) gives way to it
                const int lost = file->finish();
                if (lost != 0 && e.matches(PyExc_Exception) && !is_interrupt_error(e)) raise_os_error(lost, tmp);
                throw;
            }
            output.step = Output::Step::own;
            const int lost = file->finish();
            if (lost != 0) raise_os_error(lost, tmp);
            // The library holds the file object still: a file of it left open, whose last writes
            // (its close, a finaliser's flush) have not reached the file yet.
            if (Py_REFCNT(handed.ptr()) != 1)
                throw std::runtime_error("the writer of " + text_of(os.attr("fsdecode")(path)) +
                                       " returned with its file still open: close it before returning");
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
                made.clear();
            }
        } catch (...) {
            if (!moved) remove_quietly(tmp);
            throw;
        }
        if (!moved) remove_quietly(tmp);
    } catch (py::error_already_set &e) {
        output.raise_if_output_error(e);
        throw;
    }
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

// ---- what an interrupted program takes back, for an end without the main thread
//
// The living TakenBacks form a list.  The program's threads change it, and their entries, only
// inside a short step that holds g_taken_back_lock (no Python inside); an end that takes everything
// back holds the lock from then on, so that nothing changes under it, and a change after it waits,
// the GIL let go, for the process's end.

namespace {
std::timed_mutex g_taken_back_lock;
TakenBack *g_taken_back = nullptr;  // the newest entry

// The lock for a change: taken at once, or waited for with the GIL let go (an end holds it).
class Change {
  public:
    Change() : lock_(g_taken_back_lock, std::try_to_lock) {
        if (lock_) return;
        const ::zentra::parallel::Blocking outside;
        lock_.lock();
    }

  private:
    std::unique_lock<std::timed_mutex> lock_;
};

// How long an end waits for a change in progress (a few allocations) before it goes on
// without taking anything back: it never takes back a list halfway changed.
constexpr auto kChangeWait = std::chrono::seconds(2);
}  // namespace

TakenBack::TakenBack() {
    const Change change;
    next_ = g_taken_back;
    if (next_) next_->previous_ = this;
    g_taken_back = this;
}

TakenBack::~TakenBack() {
    const Change change;
    if (previous_) previous_->next_ = next_;
    else g_taken_back = next_;
    if (next_) next_->previous_ = previous_;
}

void TakenBack::remove_file(std::string file) {
    const Change change;
    files_.push_back(std::move(file));
}

void TakenBack::remove_directories(std::vector<std::string> directories) {
    const Change change;
    for (std::string &dir : directories) directories_.push_back(std::move(dir));
}

void TakenBack::put_back(std::string earlier, std::string file) {
    const Change change;
    put_back_.emplace_back(std::move(earlier), std::move(file));
}

void TakenBack::clear() noexcept {
    const Change change;
    put_back_.clear();
    files_.clear();
    directories_.clear();
}

void TakenBack::run() noexcept {
    for (const auto &[earlier, file] : put_back_) {
        if (earlier.empty()) ::unlink(file.c_str());
        else ::rename(earlier.c_str(), file.c_str());
    }
    remove_made(files_, directories_);
}

void TakenBack::take_back() noexcept {
    const Change change;
    run();
    put_back_.clear();
    files_.clear();
    directories_.clear();
}

void take_back_everything() noexcept {
    if (!g_taken_back_lock.try_lock_for(kChangeWait)) return;
    // kept: nothing changes from here to the process's end
    for (TakenBack *entry = g_taken_back; entry; entry = entry->next_) entry->run();
}

}  // namespace zentra::py
