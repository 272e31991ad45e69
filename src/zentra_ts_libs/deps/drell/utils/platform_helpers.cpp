// Platform helpers: a memoizing decorator, the platform, the user and the user's temporary folder.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The module's names, read at call time (a caller may replace them).
zp::Globals G;

// wrapper(*args): the result stored for args, or function(*args) stored on first success.
py::object memoize(const py::module_ &m, py::object function) {
    // The lambda below shares this one dict by reference count, so entries live as long as the
    // wrapper and none is evicted.
    py::dict cache;
    py::object wrapper = zp::function(
        m, "wrapper", "(*args)",
        [cache, function](py::tuple args) -> py::object {
            zp::require_bounded_key(args, "the arguments of a memoized call");
            // Null means either a miss or a failed lookup, such as an unhashable argument, hence
            // the error check below. Keys match by Python equality: after a call with 1, a call
            // with 1.0 gets the same stored result.
            PyObject *stored = PyDict_GetItemWithError(cache.ptr(), args.ptr());
            if (stored) return py::reinterpret_borrow<py::object>(stored);
            if (PyErr_Occurred()) throw py::error_already_set();
            // An exception leaves here before the store, so a failed call is tried again next
            // time.
            py::object result = function(*args);
            cache[args] = result;
            return result;
        },
        {}, {}, "memoize.<locals>.wrapper");
    zp::update_wrapper(wrapper, function);
    return wrapper;
}

// A prefix test: "win32" gives True, while "darwin" and "cygwin" give False.
py::object is_windows() { return G("sys").attr("platform").attr("startswith")("win"); }

py::object get_username() {
    py::object environ = G("os").attr("environ");
    for (const char *name : {"USER", "USERNAME", "NB_USER"}) {
        py::object value = environ.attr("get")(name);
        // Only an unset variable is skipped: with USER unset and USERNAME set to "", the result is
        // "".
        if (!value.is_none()) return value;
    }
    return py::str("UNKNOWN_USER");
}

// Looks up get_username on the module, so it gets the memoized wrapper, not the C++ function
// above.
py::object get_user_tempdir() { return G("possibly_unsafe_join")(G("gettempdir")(), G("get_username")()); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Platform helpers: `memoize`, `is_windows`, `get_username` and `get_user_tempdir`.";
    G.bind(m);
    m.attr("wraps") = zp::import_attr("functools", "wraps");
    m.attr("sys") = zentra::py::import_module("sys");
    m.attr("os") = zentra::py::import_module("os");
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.file_utils", {"possibly_unsafe_join", "gettempdir"});
    // The lambda below outlives this function, so it captures its own reference to the module.
    py::module_ module = m;

    zp::def(m, "memoize", "(function)", [module](py::object function) { return memoize(module, function); },
            "Decorator caching function's results by its positional arguments (keyword arguments are refused).");

    // The platform answers are computed once per process: memoized module functions.
    auto memoized = [&](const char *name, py::object (*body)(), const char *doc) {
        // With no arguments the sole key is (), so a change to the environment after the first
        // successful call goes unnoticed.
        m.attr(name) = memoize(m, zp::function(m, name, "()", body, doc));
    };
    memoized("is_windows", is_windows, "True when the platform identifier begins with \"win\".");
    memoized("get_username", get_username, "The first of USER, USERNAME and NB_USER that is set, else \"UNKNOWN_USER\".");
    memoized("get_user_tempdir", get_user_tempdir, "The user's folder under the temporary directory (not created).");
}
