// The command line of the feature file merger.  Its module body is the program, so its launcher
// cannot ask the module for its options without running the merge: both build the parser here, the
// launcher to read the options before the libraries of a run load (so that --help, an option error
// and a missing list file wait for none of them), the module body to run on them.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// The merger's argparse parser: -i/--inFof <fof> (dest "foffn") and -o/--o <outfn> (dest
// "outfn"), both required.
py::object feature_file_merge_parser();

}  // namespace zentra::py
