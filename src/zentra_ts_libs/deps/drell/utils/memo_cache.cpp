// In-memory cache of function results whose table is dropped after a maximum age.
#include <memory>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kResetKeyword = "__memo_cache_reset";

// The module's names, read at call time (a test replaces `datetime` with its own clock).
zp::Globals G;

const zp::LazyAttr kDumps{"json", "dumps"};

py::object now() { return G("datetime").attr("now")(); }

// Per decorated function: its result table, the function and the governing cache object.
struct Memo {
    py::object cache;
    py::object function;
    py::dict table;
};

py::object call_cached(Memo &s, zp::Args &a) {
    py::tuple args = a.var_args();
    py::dict kwargs(a.var_kwargs());  // the call's own copy
    py::object logger = G("LOGGER");

    py::object age = now() - s.cache.attr("_createdon");
    if (age > s.cache.attr("_maxage")) {
        logger.attr("info")("max age exceeded, clearing all cached entries");
        s.table.clear();
        s.cache.attr("_createdon") = now();
    }

    py::object reset = py::bool_(false);
    if (kwargs.contains(kResetKeyword)) reset = kwargs.attr("pop")(kResetKeyword);

    zp::require_bounded_key(args, "the positional arguments of a cached call");
    py::tuple key = py::make_tuple(args, kDumps()(kwargs));
    if (zp::py_truth(reset) && s.table.contains(key)) {
        if (kwargs.contains("filename"))
            logger.attr("info")("Cache reset for model: %s", kwargs["filename"]);
        else
            logger.attr("info")("Cache reset.");
        if (PyDict_DelItem(s.table.ptr(), key.ptr()) != 0) throw py::error_already_set();
    }
    PyObject *stored = PyDict_GetItemWithError(s.table.ptr(), key.ptr());
    if (stored) return py::reinterpret_borrow<py::object>(stored);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object result = s.function(*args, **kwargs);
    s.table[key] = result;
    return result;
}

void init(py::object self, py::object maxage) {
    self.attr("_createdon") = now();
    self.attr("_maxage") = maxage;
}

void set_maxage(py::object self, py::object maxage) { self.attr("_maxage") = maxage; }

// The decorator of `self`: a wrapper (a function of module `m`) with its own table.
py::object cache_vararg_kwarg(const py::module_ &m, py::object self, py::object function) {
    auto state = std::make_shared<Memo>(Memo{self, function, py::dict()});
    py::object wrapper = zp::function(
        m, "wrapper", "(*args, **kwargs)", [state](zp::Args &a) { return call_cached(*state, a); }, {}, {},
        "MemoCache.cache_vararg_kwarg.<locals>.wrapper");
    zp::update_wrapper(wrapper, function);
    return wrapper;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`MemoCache`: an in-memory cache of function results with a maximum age.";
    G.bind(m);
    py::module_ datetime = zentra::py::import_module("datetime");
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("timedelta") = datetime.attr("timedelta");
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));

    // The maximum age is stored as `_maxage` with the start of the current period, not
    // under its own name: the constructor is written out rather than declared.
    zp::ClassBuilder c(m, "MemoCache", {}, "Wraps a function call with an in-memory cache");
    c.def("__init__", "(self, maxage=@0)", init,
          "A cache whose tables are dropped once the current period is older than maxage.",
          zp::Defaults{datetime.attr("timedelta")(py::arg("hours") = 1)});
    c.def("set_maxage", "(self, maxage)", set_maxage, "Replaces the maximum age; the current period keeps its start.");
    c.def("cache_vararg_kwarg", "(self, function)",
          [module = py::module_(m)](py::object self, py::object function) {
              return cache_vararg_kwarg(module, self, function);
          },
          "Decorator: the returned wrapper caches function's results by (positional arguments, JSON of the "
          "keyword arguments); the keyword __memo_cache_reset=True recomputes one entry.");
    c.finish();
}
