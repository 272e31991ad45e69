// Errors of the programs whose command line is a module function or a module body: a fault
// of an input or output file ends the program with one line on standard error that names
// the file and the fault, and exit status 1, without a traceback.
//
// The error is SystemExit with the text "<program>: error: <message>" (the program is the
// last component of sys.argv[0], as argparse names it): the launchers print it as Python
// prints the text of sys.exit(text), and a Python caller of the program function sees
// SystemExit, as for argparse's usage errors (status 2).
//
//   zp::check_output_file(args.attr("outfn"), "the pool");
//   zp::exit_with_error("fof.txt lists no input file");
//   zp::on_output_error(args.attr("outfn"), "the pool", [&] { write_pool(args.attr("outfn")); });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace zentra::py {

namespace py = pybind11;

// Raises SystemExit("<program>: error: <message>").
[[noreturn]] void exit_with_error(const std::string &message);

// "<program>: warning: <message>" and a newline: the one line of a program's warning.
std::string warning_line(const std::string &message);

// Writes warning_line(message) on sys.stderr; the program goes on.
void warn(const std::string &message);

// Refuses, with exit_with_error, an output file `path` (`what` says whose: "the pool") that
// names a directory or lies in a directory that does not exist (for a link, the directory of the
// file it finally names), or that the system cannot resolve (a link loop).  Nothing is created.
void check_output_file(py::handle path, const std::string &what);

// Runs `run`, in which the program writes its output `path` (`what` says which: "the pool")
// through the writers of replace_file.hpp; the output's file error (the OSError that they raise
// for the caller's name) ends the program with one line naming it and the system's reason:
// "cannot write the pool to pool.h5: No space left on device".  Every other error goes on as it is.
//
//   zp::on_output_error(poolfn, "the pool", [&] { zp::write_replacing_path(poolfn, write_pool); });
void on_output_error(py::handle path, const std::string &what, const std::function<void()> &run);

// A file error in one line: the system's words for an OSError that carries an error
// number ("No such file or directory"), else the error's type name and its text.
std::string file_error_reason(py::error_already_set &e);

}  // namespace zentra::py
