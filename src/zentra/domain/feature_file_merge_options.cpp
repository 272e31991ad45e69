/*
 * The parser is built with Python's own argparse, so --help, the error for a missing required
 * option and the exit that follows are argparse's. Callers read the parsed values as foffn and
 * outfn, not by the flag names.
 */
#include "zentra/domain/feature_file_merge_options.hpp"
#include "zentra/py/builder.hpp"

namespace zentra::py {

py::object feature_file_merge_parser() {
    py::object parser =
        import_module("argparse").attr("ArgumentParser")(py::arg("description") = "Merge multiple fea files");
    parser.attr("add_argument")("-i", "--inFof", py::arg("dest") = "foffn", py::arg("required") = true,
                                py::arg("metavar") = "<fof>", py::arg("help") = "List of files (fof) to be merged");
    parser.attr("add_argument")("-o", "--o", py::arg("dest") = "outfn", py::arg("required") = true,
                                py::arg("metavar") = "<outfn>", py::arg("help") = "Output file in hdf5 format.");
    return parser;
}

}  // namespace zentra::py
