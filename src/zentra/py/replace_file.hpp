// Files written whole or not at all, at the file that the caller's name stands for.
//
// A name that is a regular file, or names nothing yet, gets the content in a new temporary file
// beside it, which is moved over it only once complete, so a failed write never leaves a truncated
// file where a good one was; the new file keeps the mode of the one it replaces (a new one gets
// 0666 narrowed by the umask).  A name that is a symbolic link (or a chain of them) is written so at
// the file it finally names: the link stays a link.  A name that is something else (a FIFO, a
// character device such as /dev/null or a terminal, /dev/stdout) is opened and written where it
// is, as open(name, "w") does: a reader of a FIFO gets the content, the FIFO stays.  Its first open
// in the process may wait for a reader, as open() does; a later open of the same FIFO or device does
// not wait (a reader gone after the first does not come back): with no reader it fails at once
// (ENXIO), with one the reader gets each content in turn.
//
// The errors are open()'s and the writes' own, for the name the caller gave: the file system's
// error (its class, number and words) naming that name, never a temporary file or the file behind
// a link (FileNotFoundError for a missing directory or a link into one, OSError ELOOP for a link
// loop, BrokenPipeError for a FIFO whose reader has gone, OSError ENOSPC for a full device or file
// system, where the earlier file stays as it was, also when the file system fills up in the middle
// of a library's write).  An error of another file that the caller's writer reads, and any error
// that is no OSError, goes on as it is.
//
//   zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(data); });
//   zp::write_replacing_path(path, [&](py::handle tmp) { write_hdf5(tmp); });  // h5py.File(tmp, "w")
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// Calls `write` with a binary file object and puts what it wrote at `path` (str, bytes or
// path-like).  For a regular file or a new one the file object is open on a temporary file in the
// directory of the file written (created exclusively), which is closed and renamed over that file;
// for a name written in place it is open on the name itself, and closed.  On any error the
// temporary file is removed and the error propagates (an error of writing into the file object is
// the output's when it carries an error number and names no other file).
void write_replacing(py::handle path, const std::function<void(py::handle raw)> &write);

// The same for a library that writes the file through buffers and handles of its own (h5py): `write`
// gets a file object open on an empty temporary file (seek, tell, write, readinto, read, truncate
// and flush, as h5py's file-object driver calls them: h5py.File(tmp, "w") writes into it) and
// writes the file whole and closes it.  Every write of the library is checked there and none fails
// towards it: the first error of the system is kept and the writes after it dropped, so that the
// library never holds a failure where no caller sees it (HDF5 ignores a failed flush in its
// finalisers) nor a file half closed (HDF5 tears down a file whose close fails and keeps its
// handle, whose next release reads freed memory).  Once `write` returns, a kept error is the
// output's (also when `write` raised an Exception after it; an interrupt or SystemExit goes on),
// and a library that still holds the file object (a file of it left open, whose last writes have
// not been made) is a RuntimeError; else a regular or new file is replaced by the temporary file,
// which is renamed over it, and a name written in place is opened as open(name, "wb") does and
// receives the temporary file's bytes (the temporary file is then in the default temporary
// directory, and removed).  On any error the
// temporary file is removed and the error propagates (an error of `write` is the output's when it
// names the temporary file, in its text as HDF5's errors name it: raised with the error number
// that the text gives, or with the caller's name in the text when it gives none).
void write_replacing_path(py::handle path, const std::function<void(py::handle tmp)> &write);

// The file that the two writers replace for `path`: `path` itself, or the file its chain of links
// finally names; None when `path` names something that they write in place.  A step that takes a
// replaced file back (an interrupted run's) puts back this file, never the link.
py::object replaced_file(py::handle path);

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

// What an interrupted program takes back of what it made, held where the program's end finds it
// without the main thread's stack: a launcher whose main thread cannot come back from where it
// waits (a signal held back while a library's import never ends, launcher.hpp) takes back what
// every living TakenBack holds from another thread, then ends.  Its steps are system calls on
// paths as the system calls take them (no Python code): from any thread, the GIL held or not, and
// a second signal cannot stop them halfway.  They are, in this order: the files put back
// (`put_back`), the files removed (`remove_file`), the directories removed as `remove_made`
// removes them.  On the main thread's way out, `take_back` (the undo of on_interrupt) runs them;
// `clear` says that the work is whole and nothing is to be taken back.  A change made once such an
// end has begun waits for the process's end (the GIL let go).
//
//   zp::TakenBack made;
//   made.remove_directories(zp::missing_directories(outdir));
//   zp::on_interrupt([&] { make_and_fill(outdir, made); }, [&] { made.take_back(); });
class TakenBack {
  public:
    TakenBack();
    ~TakenBack();
    TakenBack(const TakenBack &) = delete;
    TakenBack &operator=(const TakenBack &) = delete;

    void remove_file(std::string file);
    void remove_directories(std::vector<std::string> directories);
    // `earlier` (a copy or a link of the file as it was) renamed over `file`; `earlier` empty:
    // `file` removed (there was none before)
    void put_back(std::string earlier, std::string file);
    void clear() noexcept;
    void take_back() noexcept;

  private:
    friend void take_back_everything() noexcept;
    void run() noexcept;  // the steps, the registry's lock held

    std::vector<std::pair<std::string, std::string>> put_back_;
    std::vector<std::string> files_;
    std::vector<std::string> directories_;
    TakenBack *previous_ = nullptr;
    TakenBack *next_ = nullptr;
};

// Takes back what every living TakenBack holds, from any thread, the GIL held or not; from then on
// a change of a TakenBack waits for the process's end.  For the end of a program that cannot wait
// for its main thread (launcher.cpp).  Allocates nothing.
void take_back_everything() noexcept;

}  // namespace zentra::py
