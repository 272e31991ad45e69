// numpy's C API, as pybind11 keeps it, made before any array call of the package can be the first.
//
// pybind11 keeps numpy's C API table in a function-local static (`npy_api::get()`, one per shared
// object: its inlines are hidden), whose initialiser imports numpy.core.multiarray; the same goes for
// `dtype::_dtype_from_pep3118()` and numpy.core._internal.  The first array conversion or array check
// of a shared object makes its static.  Were numpy not imported yet, that first use would run numpy's
// whole import inside the initialiser, whose Python code hands the GIL on, and a second thread that
// came to an array call of the same object meanwhile would wait in the static's guard with the GIL
// held: neither would go on.  With those modules whole in sys.modules, and numpy and numpy.core above
// them (the import looks at the top package of a dotted name too, and waits for its lock while another
// thread runs numpy's body), the initialisers' imports are look-ups that run no Python code.
//
// So every call from Python into the package's C++ (the Function type, function.cpp) first makes sure
// they are, once per process (after which the check is one relaxed load): when sys.modules holds them
// whole, at once; when another thread has a thread state (one that may come to an array call
// meanwhile), by importing them through zp::import_module, which waits for another thread's import
// with the GIL let go.  A call alone in the interpreter goes on as it is (no thread can wait in a
// guard while its own first array use makes a static), so a program's --help or a module body's call
// imports no numpy; the next call looks again.  An import that fails (numpy missing or broken) leaves
// the call to meet that where it needs numpy, with its own error; an interrupt goes on.
#pragma once

#include <atomic>

namespace zentra::py {

namespace detail {
// Set once numpy, numpy.core, numpy.core.multiarray and numpy.core._internal are whole in sys.modules
// (never unset).
extern constinit std::atomic<bool> g_numpy_api_made;
// Sets the mark once sys.modules holds them whole, importing them first when another thread has a
// thread state (see above).  Needs the GIL; raises an interrupt of the import or of its wait.
void make_numpy_api();
}  // namespace detail

// numpy's C API made for the process when a call needs it (see above).  Needs the GIL; raises as
// make_numpy_api.
inline void ensure_numpy_api() {
    if (!detail::g_numpy_api_made.load(std::memory_order_relaxed)) detail::make_numpy_api();
}

}  // namespace zentra::py
