// Platform helpers: a memoizing decorator, the platform, the user and the user's temporary folder.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// wrapper(*args): the result stored for args, or function(*args) stored on first success.
py::object memoize(const py::module_ &m, py::object function) {
    py::dict cache;
    py::object wrapper = zp::function(
        m, "wrapper", "(*args)",
        [cache, function](py::tuple args) -> py::object {
            if (cache.contains(args)) return cache[args];
            py::object result = function(*args);
            cache[args] = result;
            return result;
        },
        {}, {}, "memoize.<locals>.wrapper");
    zp::update_wrapper(wrapper, function);
    return wrapper;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Platform helpers: `memoize`, `is_windows`, `get_username` and `get_user_tempdir`.";
    py::module_ sys = py::module_::import("sys");
    py::module_ os = py::module_::import("os");
    py::module_ file_utils = py::module_::import("zentra_ts_libs.deps.drell.utils.file_utils");
    m.attr("wraps") = zp::import_attr("functools", "wraps");
    m.attr("sys") = sys;
    m.attr("os") = os;
    m.attr("possibly_unsafe_join") = file_utils.attr("possibly_unsafe_join");
    m.attr("gettempdir") = file_utils.attr("gettempdir");
    py::module_ module = m;

    zp::def(
        m, "memoize", "(function)", [module](py::object function) { return memoize(module, function); },
        "Decorator caching function's results by its positional arguments (keyword arguments are refused).");

    auto memoized = [&](const char *name, std::function<py::object()> body, const char *doc) {
        py::object inner = zp::function(m, name, "()", std::move(body), doc);
        m.attr(name) = memoize(m, inner);
    };
    memoized(
        "is_windows", [module]() -> py::object {
            return module.attr("sys").attr("platform").attr("startswith")("win");
        },
        "True when the platform identifier begins with \"win\".");
    memoized(
        "get_username", [module]() -> py::object {
            py::object environ = module.attr("os").attr("environ");
            py::object names[] = {environ.attr("get")("USER"), environ.attr("get")("USERNAME"),
                                  environ.attr("get")("NB_USER")};
            for (const auto &value : names)
                if (!value.is_none()) return value;
            return py::str("UNKNOWN_USER");
        },
        "The first of USER, USERNAME and NB_USER that is set, else \"UNKNOWN_USER\".");
    memoized(
        "get_user_tempdir", [module]() -> py::object {
            py::object tempdir = module.attr("gettempdir")();
            return module.attr("possibly_unsafe_join")(tempdir, module.attr("get_username")());
        },
        "The user's folder under the temporary directory (not created).");
}
