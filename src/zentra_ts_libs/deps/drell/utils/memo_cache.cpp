// In-memory cache of function results whose table is dropped after a maximum age.
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kResetKeyword = "__memo_cache_reset";

// Per decorated function: its result table, the function and the governing cache object.
struct Memo {
    py::module_ module;
    py::object cache;
    py::object function;
    py::dict table;
    py::object dumps;
};

py::object now(const py::module_ &m) { return m.attr("datetime").attr("now")(); }

py::object call_cached(Memo &s, zp::Args &a) {
    py::tuple args = a.var_args();
    py::dict kwargs(a.var_kwargs());  // the call's own copy
    py::object logger = s.module.attr("LOGGER");

    py::object age = now(s.module) - s.cache.attr("_createdon");
    if (age > s.cache.attr("_maxage")) {
        logger.attr("info")("max age exceeded, clearing all cached entries");
        s.table.clear();
        s.cache.attr("_createdon") = now(s.module);
    }

    py::object reset = py::bool_(false);
    if (kwargs.contains(kResetKeyword)) reset = kwargs.attr("pop")(kResetKeyword);

    py::tuple key = py::make_tuple(args, s.dumps(kwargs));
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

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`MemoCache`: an in-memory cache of function results with a maximum age.";
    py::module_ datetime = py::module_::import("datetime");
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("timedelta") = datetime.attr("timedelta");
    m.attr("LOGGER") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    py::object dumps = zp::import_attr("json", "dumps");
    py::module_ module = m;

    zp::ClassBuilder c(m, "MemoCache", {}, "Wraps a function call with an in-memory cache");
    py::object one_hour = datetime.attr("timedelta")(py::arg("hours") = 1);
    c.def(
        "__init__", "(self, maxage=@0)",
        [module](py::object self, py::object maxage) {
            self.attr("_createdon") = now(module);
            self.attr("_maxage") = maxage;
        },
        "A cache whose tables are dropped once the current period is older than maxage.", zp::Defaults{one_hour});
    c.def(
        "set_maxage", "(self, maxage)", [](py::object self, py::object maxage) { self.attr("_maxage") = maxage; },
        "Replaces the maximum age; the current period keeps its start.");
    c.def(
        "cache_vararg_kwarg", "(self, function)",
        [module, dumps](py::object self, py::object function) {
            auto state = std::make_shared<Memo>(Memo{module, self, function, py::dict(), dumps});
            py::object wrapper = zp::function(
                module, "wrapper", "(*args, **kwargs)", [state](zp::Args &a) { return call_cached(*state, a); }, {},
                {}, "MemoCache.cache_vararg_kwarg.<locals>.wrapper");
            zp::update_wrapper(wrapper, function);
            return wrapper;
        },
        "Decorator: the returned wrapper caches function's results by (positional arguments, JSON of the "
        "keyword arguments); the keyword __memo_cache_reset=True recomputes one entry.");
    c.finish();
}
