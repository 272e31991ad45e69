// A library a module cannot work without, checked at module load without importing it.
//
//   ZENTRA_MODULE(m) { zp::require_library("xgboost"); ... zp::lazy_globals(m, {...}); }
//
// A module that imports its libraries on first use still fails its load, as an import at
// load would, when one of them is missing: the finder of the import system is asked (no
// import runs), and a library it cannot find, or one that `sys.modules` blocks (None), is
// imported then, so the load fails with the import's own error.  A library already loaded
// costs nothing.
#pragma once

namespace zentra::py {

// `top_level` is a top-level package name ("xgboost", "imblearn").
void require_library(const char *top_level);

// The same for any module by its dotted path ("sklearn.model_selection"): each package above it
// that is not imported yet is found in the folders of the one above, so no package's
// initialisation runs either.
void require_module(const char *dotted);

}  // namespace zentra::py
