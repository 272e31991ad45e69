// Command-line launchers: an embedded interpreter that finds the package beside the
// executable (../python), names its own interpreter as sys.executable (for worker processes)
// and runs a C++ body with the arguments as Python strings.
//
// Exit statuses of every launcher: 0 success, 1 failure, 2 usage error, 130 interrupted (Ctrl-C:
// one line "<program>: interrupted" on standard error, wherever the interrupt arrives: while
// the interpreter starts, in Python code, in a C++ loop, or while the interpreter ends), 143
// terminated (SIGTERM: the same way out, with the line "<program>: terminated").  A write to a
// standard output whose reader has gone (`<program> | head -3`) ends the program at that write as
// it ends a POSIX tool: nothing printed, the process killed by SIGPIPE (a shell shows 141), having
// taken the interrupted way out when the body runs (half-written outputs taken back, the processes
// it started ended); a standard output that refuses a write for another reason (a full device or
// file system, an I/O error), at any write or at the final flush, ends the program the same way,
// with one line "<program>: error: cannot write to standard output: <the system's reason>" on
// standard error and status 1, as a POSIX tool ends on a failed write; a standard output that is
// closed as the program starts gives one line "<program>: error: standard output is closed" on
// standard error and status 1, before any work.  A launcher whose program has no option parser of
// its own reads its command line with `usage` first; one whose module reads it (argparse) hands it
// to the module before the start imports the libraries of the run:
//
//   int main(int argc, char **argv) {
//       if (auto status = zentra::py::usage(argc, argv, kHelp, 2, 2)) return *status;
//       return zentra::py::launch(argc, argv, {"zentra_ts_libs.x.y", "pandas"}, [](py::list args) { ... });
//   }
//   int main(int argc, char **argv) {    // the module's _read_command_line reads the options
//       return zentra::py::launch(argc, argv, zentra::py::module_program("zentra_ts_libs.x.y", libraries_of,
//                                 [](py::module_ &m, py::object options) { ... }));
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// Runs `body(argv)` inside an interpreter; a Python exception is printed with its
// traceback and gives exit status 1.  SystemExit ends the program as it ends Python: its
// integer code is the status, a text is printed on standard error with status 1.  An
// interrupt (KeyboardInterrupt, an error raised while one was handled, or
// zentra::parallel::Interrupted, or any failure after a Ctrl-C) prints "<program>: interrupted"
// and gives status 130; the processes the program started end first (end_workers in workers.hpp:
// nothing that a worker caught starting would print comes after the line), then the exit
// functions run, the interpreter's own ending does not.  However the program ends, none of the
// processes it started (workers, the resource trackers of multiprocessing and joblib, and what
// they started) is left when its status can be seen: its last step ends them and waits for them,
// a few seconds at most (end_started_processes in workers.hpp).  A
// KeyboardInterrupt that library code would print (sys.excepthook) or swallow as unraisable
// (sys.unraisablehook) is raised again instead.  SIGTERM raises KeyboardInterrupt too (so the
// body cleans up as on Ctrl-C) and ends the program with "<program>: terminated" and status 143.
// A program started with SIGINT or SIGTERM ignored (a background job of a shell) keeps it ignored.
// A signal that comes while a library's module is being imported (numpy's, SciPy's: modules that
// may not survive an exception raised halfway) is raised once that import has ended, so that the
// program still ends with its status and its one line only; an import that has not ended a couple
// of seconds later, or a second signal meanwhile, ends the program from another thread as it ends on
// a signal elsewhere (what it made half taken back, the processes it started ended, the line and
// the status), without raising anything into that import.  One that comes while the main thread
// starts a pool's workers is raised once they have started, or after a couple of seconds, or at a
// second signal, then as above (WorkersStarting in workers.hpp).
// A signal that finds the main thread waiting in a system call that it did not interrupt (it came
// just before the call, or another thread took it) is sent to the main thread again until its
// handler has run, so that the program ends on it within about a second wherever it waits (a main
// thread that does not come back to the interpreter at all, C code that waits for good, is ended
// without it as above, 10 s later, or 2 s after a second signal); a
// KeyboardInterrupt of the signal that library code drops (taking it for a failed optional
// import) is raised again when the program has not ended half a second later.  Once
// a signal has come, unraisable errors are not reported (an import that the signal broke leaves
// objects whose finalizers fail), and once the program's line is written nothing more reaches
// standard error.  Code of the package that undoes its work on an interrupt (on_interrupt in
// interrupts.hpp) counts any error after the signal as the interrupt's.
// A warning raised by the program's C++ (no Python frame runs: Python would show it as
// "sys:1: UserWarning: <text>") is shown as "<program>: warning: <text>", as `warn` in
// program_errors.hpp writes one; a warning of Python code is shown as Python shows it.
//
// A program's start and its run.  `launch` reads the options (`options`, while nothing has been
// made and no worker started: the program's module, which its import leaves idle, and its parser),
// then imports the libraries of the run that these options ask for (`start`), then runs `body`.
// Until the body begins, a signal ends the program at once from its handler (the one line and the
// status, the processes it started ended): a Ctrl-C while the options are read or the start imports
// its libraries, the largest imports of the run included, is answered without waiting for an
// import to end.  The body meets the wait for a library's import only at the imports it makes
// itself (those of rarer paths).  So `--help`, an option error and an input that the run cannot
// read end the program without waiting for the libraries of a run: the start names the libraries
// of the path that the options choose (none when an input is missing, `readable_inputs`), only
// libraries that the run on that path imports.
struct Program {
    // The options of the run, read from the arguments (the program's name first, as Python
    // strings); `--help` and an option error end the program there (argparse's SystemExit).
    // Empty: the options are the arguments.
    std::function<py::object(py::list args)> options;
    // The modules that the run with `options` imports, imported in this order before the body.
    std::function<std::vector<std::string>(py::handle options)> start;
    // The run; its result is the program's exit status.
    std::function<int(py::object options)> body;
};

int launch(int argc, char **argv, const Program &program);

// The program whose module reads its own command line (argparse): `module` is imported first
// (importing it does no work and loads none of a run's libraries), its `_read_command_line()`
// reads the options from sys.argv, and the body receives them.
Program module_program(const char *module, std::function<std::vector<std::string>(py::handle options)> start,
                       std::function<int(py::module_ &module, py::object options)> body);

// A program that takes the same libraries on every run (its arguments read before the interpreter
// starts, by `usage`), with `start` as the modules of its start.
int launch(int argc, char **argv, std::initializer_list<const char *> start,
           const std::function<int(py::list)> &body);

// True when each of `paths` that is given (not None, not empty) names a file, or a directory, that
// this process may read; a start names no library for a run that would end on an input it cannot
// read.  Only the file system is asked: nothing is opened.
bool readable_inputs(std::initializer_list<py::handle> paths);

// The attribute `name` of a parsed options object (argparse's namespace, or a dict's item); None
// when it has none.
py::object option(py::handle options, const char *name);

// The status of an interrupted program (Ctrl-C), and of a terminated one (SIGTERM).
inline constexpr int kInterruptedStatus = 130;
inline constexpr int kTerminatedStatus = 143;

// The command line of a program that takes positional arguments only, read before the
// interpreter starts.  `help` is the program's help text, its first line the usage line
// ("usage: <program> <arguments>").  "-h" or "--help" anywhere prints `help` on standard
// output: status 0 (a write that fails ends the program as in `launch`: by SIGPIPE for a reader
// that has gone, else "<program>: error: cannot write to standard output: <reason>", status 1).
// An unknown option (an argument of two or more characters starting
// with "-"), or a number of positional arguments outside [min_positional, max_positional],
// prints the usage line and "<program>: error: <what>" on standard error: status 2.
// Returns no status when the program should run.  Ctrl-C while it reads ends the program
// as in `launch`; a closed standard output gives status 1 first, as in `launch`.
std::optional<int> usage(int argc, char **argv, const char *help, std::size_t min_positional,
                         std::size_t max_positional);

// The program's name in its messages: the last component of `argv0`, as argparse shows it.
std::string program_name(const std::string &argv0);

// Writes the text that `format` and its arguments give (as std::printf) to the program's standard
// output, sys.stdout (nothing when it is None): the body's own lines go this way rather than through
// C stdio, so that they share the stream and its buffer with what Python code writes, and a reader
// that has gone, or a write that the output refuses, ends the program at the write (or at the final
// flush of what the buffer holds) as `launch` says.  Needs the GIL.
[[gnu::format(printf, 1, 2)]] void printf_out(const char *format, ...);

// Prints "<program>: error: <message>" on standard error and returns 1, the status of a
// failure.  `argv0` is the program's first argument.
int failure(const std::string &argv0, const std::string &message);

}  // namespace zentra::py
