/*
 * Binds the engine's list type, the bridge that converts Python lists and answers class questions,
 * and the single context object that leads to both the bridge and the package tree. A conversion
 * runs through two mutually recursive functions, with one ListPath carried down to stop cycles and
 * excessive depth. bind_context must run before get_context, since it registers the types and
 * creates the bridge that the context hands out.
 */
#include "zentra/domain/morva/context.hpp"
#include "zentra/py/errors.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/value.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"

namespace zentra::py::morva {

namespace {

using engine::Value;
using engine::ValueList;

struct JavaBridge {};
struct Context {};

// g_context stays empty until the first get_context, which is what context_started reports.
// g_bridge is filled at the end of bind_context.
Persistent g_context;
Persistent g_bridge;

// The deepest nesting convert_to_java_list accepts, the outer list counting as one
// level and an engine list inside with its own depth.  It keeps the recursive
// conversion, and the recursive release of an engine list, far from the end of the
// C stack.
constexpr std::size_t kMaxListNesting = 1000;

// The containers on the way down from the outer list; one met again is a cycle.
class ListPath {
public:
    // Containers are compared by identity and only along the current path. [a, a] is accepted
    // because a is left before it is entered again, while a list reached from inside itself is
    // refused.
    void enter(py::handle container) {
        if (!open_.insert(container.ptr()).second)
            throw engine::EngineError("convert_to_java_list: the list contains itself");
        // The size already includes the container just entered, so 1000 open levels pass and the
        // 1001st throws.
        if (open_.size() > kMaxListNesting) throw too_deep();
    }
    void leave(py::handle container) { open_.erase(container.ptr()); }
    // An engine list taken as it is, `depth` levels deep, inside the open containers.
    void check_inner(std::size_t depth) const {
        // With 3 containers open, an engine list of depth 997 just fits and one of depth 998
        // throws.
        if (open_.size() + depth > kMaxListNesting) throw too_deep();
    }

private:
    static engine::EngineError too_deep() {
        return engine::EngineError("convert_to_java_list: lists nested more than " +
                                   std::to_string(kMaxListNesting) + " levels deep");
    }
    std::unordered_set<PyObject *> open_;
};

Value to_engine_value(py::handle item, ListPath &path);

// container gives the identity for the cycle check, and items is what gets iterated. They differ
// for a numpy array, whose items come from a temporary list with an address of its own.
std::shared_ptr<ValueList> to_value_list(py::handle container, py::handle items, ListPath &path) {
    path.enter(container);
    auto list = std::make_shared<ValueList>();
    for (py::handle x : items) {
        list->items.push_back(to_engine_value(x, path));
        // Keeps depth one above the deepest inner list: an inner list of depth 2 makes this one at
        // least 3. check_inner relies on this figure instead of walking the list.
        if (auto *inner = std::get_if<std::shared_ptr<ValueList>>(&list->items.back().v))
            list->depth = std::max(list->depth, (*inner)->depth + 1);
    }
    path.leave(container);
    return list;
}

Value to_engine_value(py::handle item, ListPath &path) {
    Value v;
    if (item.is_none()) return v;
    // This test must stay ahead of PyLong_Check, which also accepts bools and would store True as
    // 1.
    if (PyBool_Check(item.ptr())) {
        v.v = item.ptr() == Py_True;
    } else if (PyLong_Check(item.ptr())) {
        v.v = to_int64(item, "item");
    } else if (PyUnicode_Check(item.ptr())) {
        v.v = item.cast<std::string>();
    } else if (py::isinstance<ValueList>(item)) {
        // An existing engine list is shared, not copied, so the new outer list refers to the same
        // object.
        auto list = item.cast<std::shared_ptr<ValueList>>();
        path.check_inner(list->depth);
        v.v = std::move(list);
    } else if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
        v.v = to_value_list(item, item, path);
    } else if (py::isinstance<py::array>(item) && py::reinterpret_borrow<py::array>(item).ndim() > 0) {
        // Iterating a 2-D array yields its rows as arrays, which come back to this branch one
        // level deeper. A 0-dimensional array is treated as a single number below.
        v.v = to_value_list(item, py::list(py::reinterpret_borrow<py::object>(item)), path);
    } else {
        // Types with __index__, such as numpy's integers, are stored as integers and the rest go
        // to to_real. The float test keeps a float subclass real even if it defines __index__.
        PyNumberMethods *nb = Py_TYPE(item.ptr())->tp_as_number;
        if (nb && nb->nb_index && !PyFloat_Check(item.ptr()))
            v.v = to_int64(item, "item");
        else
            v.v = to_real(item, "item");
    }
    return v;
}

py::object to_python(const Value &v) {
    return std::visit(
        [](const auto &x) -> py::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return py::none();
            else if constexpr (std::is_same_v<T, std::shared_ptr<ValueList>>)
                return py::cast(x);
            else
                return py::cast(x);
        },
        v.v);
}

std::shared_ptr<ValueList> to_engine_list(py::handle items) {
    // An engine list comes back as the same object, so converting twice costs nothing and makes no
    // copy.
    if (py::isinstance<ValueList>(items)) return items.cast<std::shared_ptr<ValueList>>();
    ListPath path;
    Value v = to_engine_value(items, path);
    // A value that converts but is no list, such as a text or a number, is refused after this
    // test.
    if (auto *list = std::get_if<std::shared_ptr<ValueList>>(&v.v)) return *list;
    zentra::py::raise(PyExc_TypeError, std::string("convert_to_java_list needs a list, not ") + Py_TYPE(items.ptr())->tp_name);
}

}  // namespace

void bind_context(py::module_ &m) {
    py::class_<ValueList, std::shared_ptr<ValueList>>(m, "EngineList", "A list held by the engine.")
        .def("__len__", [](const ValueList &l) { return l.items.size(); })
        .def("__getitem__",
             [](const ValueList &l, std::int64_t i) {
                 const auto n = static_cast<std::int64_t>(l.items.size());
                 // Negative indexes count from the end as in Python: with n = 3, -1 becomes 2, and
                 // -4 becomes -1 and is refused.
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) zentra::py::raise(PyExc_IndexError, "engine list index out of range");
                 return to_python(l.items[static_cast<std::size_t>(i)]);
             })
        .def("__iter__",
             [](const ValueList &l) {
                 // Iteration runs over a Python list built at the start, so the iterator does not
                 // depend on the engine list staying alive.
                 py::list out;
                 for (const auto &v : l.items) out.append(to_python(v));
                 return py::iter(out);
             })
        .def("__eq__",
             [](const ValueList &l, py::handle other) {
                 if (!py::isinstance<py::list>(other) && !py::isinstance<py::tuple>(other) &&
                     !py::isinstance<ValueList>(other))
                     return false;
                 py::list mine;
                 for (const auto &v : l.items) mine.append(to_python(v));
                 // Both sides are compared as Python lists, so an engine list equals a tuple with
                 // equal items. Nested engine lists come back to this method through the
                 // comparison of elements.
                 return mine.equal(py::list(py::reinterpret_borrow<py::object>(other)));
             })
        .def("__repr__", [](const ValueList &l) {
            py::list mine;
            for (const auto &v : l.items) mine.append(to_python(v));
            return "EngineList(" + py::repr(mine).cast<std::string>() + ")";
        });

    py::class_<JavaBridge, std::shared_ptr<JavaBridge>>(m, "JavaBridge",
                                                      "Conversions and class lookups between the client and the engine.")
        .def("convert_to_java_list",
             [](const JavaBridge &, py::args args) {
                 if (args.empty()) zentra::py::raise(PyExc_TypeError, "convert_to_java_list() needs the list to convert");
                 // Only the last argument is converted; ones before it are accepted and ignored.
                 return to_engine_list(args[args.size() - 1]);
             })
        .def("is_instance_of_java_class",
             [](const JavaBridge &, py::handle value, const std::string &class_name) {
                 // Plain Python lists and tuples count as this class too, although they have no
                 // registered engine name.
                 if (class_name == "java.util.List")
                     return py::isinstance<ValueList>(value) || PyList_Check(value.ptr()) ||
                            PyTuple_Check(value.ptr());
                 const std::string name = registered_engine_name(py::type::handle_of(value));
                 // A type without a registered name gives an empty one, which must not match an
                 // empty class_name.
                 return !name.empty() && name == class_name;
             })
        .def("jclass", [](const JavaBridge &, const std::string &name) { return resolve_engine_name(name); });

    py::class_<Context, std::shared_ptr<Context>>(m, "Context", "The process-wide engine context.")
        .def_property_readonly("packages", [](const Context &) { return package_root(); })
        .def_property_readonly("java_bridge", [](const Context &) { return g_bridge.obj(); })
        .def("__repr__", [](const Context &) { return std::string("<engine context>"); })
        .def("__reduce__", [](const Context &) -> py::object {
            // The copy module also goes through __reduce__, so copying the context fails in the
            // same way as pickling it.
            zentra::py::raise(PyExc_TypeError, "the engine context cannot be pickled");
        });
    // This has to follow the JavaBridge class definition above, because pybind11 can only cast a
    // type that it already knows.
    g_bridge = py::cast(std::make_shared<JavaBridge>());
}

py::object get_context() {
    // made with the GIL as the lock (a pybind11 instance's making may run Python, which hands the GIL on)
    if (!g_context) {
        py::object made = py::cast(std::make_shared<Context>());
        // Checked again because another thread may have stored its context while this one was
        // being made. The first one stored wins and the spare is dropped, so all callers share one
        // object.
        if (!g_context) g_context = made;
    }
    return g_context.obj();
}

// Only looks, and does not create the context as get_context would.
bool context_started() { return static_cast<bool>(g_context); }

}  // namespace zentra::py::morva
