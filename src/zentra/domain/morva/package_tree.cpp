/*
 * Keeps a process-wide tree of dotted names, with Python node objects inside and registered
 * objects as leaves. Registration splits a path at its dots, adds the nodes still absent and, for
 * a leaf that is a type, records its full name in a second table. Python attribute access descends
 * one node at a time, while a qualified string is resolved in one call that can go on into a
 * leaf's own attributes. bind_package_tree has to run first, because it creates the root from
 * which registration and resolution start.
 */
#include "zentra/domain/morva/package_tree.hpp"

#include <map>
#include <memory>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::morva {

namespace {

// path is the dotted position below the root, without kEngineRoot; it is empty for the root
// itself.
struct PackageNode {
    std::string path;
    py::dict children;  // name -> PackageNode object or leaf
};

Persistent g_root;
// Type object -> qualified name; leaked on purpose (lives until the process ends).
auto *g_type_names = new std::map<PyObject *, std::string>();

PackageNode &node_of(py::handle h) { return h.cast<PackageNode &>(); }

py::object child(py::handle node, const std::string &name) {
    PackageNode &n = node_of(node);
    py::str key(name);
    if (n.children.contains(key)) return n.children[key];
    const std::string full = n.path.empty() ? name : n.path + "." + name;
    raise(PyExc_AttributeError, "no engine class or package named '" + full + "'");
}

}  // namespace

void bind_package_tree(py::module_ &m) {
    py::class_<PackageNode, std::shared_ptr<PackageNode>>(m, "EnginePackage",
                                                          "A package of the engine's class tree.")
        .def("__getattr__",
             [](py::object self, const std::string &name) -> py::object {
                 // Names with two leading underscores are refused before the tree is searched, so
                 // Python's own probes for special methods get an ordinary AttributeError.
                 if (name.size() > 1 && name[0] == '_' && name[1] == '_') raise(PyExc_AttributeError, name);
                 return child(self, name);
             })
        .def("__dir__",
             [](const PackageNode &n) {
                 py::list out;
                 for (auto item : n.children) out.append(item.first);
                 return out;
             })
        .def("__repr__", [](const PackageNode &n) {
            return "<engine package " + std::string(kEngineRoot) + (n.path.empty() ? "" : "." + n.path) + ">";
        });
    auto root = std::make_shared<PackageNode>();
    // The cast works only once the class is bound above.
    g_root = py::cast(root);
}

py::object package_root() { return g_root.obj(); }

// For "a.b.C" this adds node "a", then node "a.b" below it, and stores the leaf there as "C".
// Registering a path again replaces its leaf.
void register_engine_path(const std::string &path, py::object leaf) {
    py::object node = package_root();
    std::size_t start = 0;
    std::string prefix;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        prefix = prefix.empty() ? part : prefix + "." + part;
        PackageNode &n = node_of(node);
        py::str key(part);
        if (dot == std::string::npos) {
            n.children[key] = leaf;
            if (PyType_Check(leaf.ptr())) (*g_type_names)[leaf.ptr()] = std::string(kEngineRoot) + "." + path;
            return;
        }
        if (!n.children.contains(key)) {
            auto sub = std::make_shared<PackageNode>();
            sub->path = prefix;
            n.children[key] = py::cast(sub);
        }
        node = n.children[key];
        start = dot + 1;
    }
}

// With the root prefix removed, "a.B$C" becomes "a.B.C": node a, then leaf B, then attribute C of
// B.
py::object resolve_engine_name(const std::string &qualified) {
    const std::string root = std::string(kEngineRoot) + ".";
    if (qualified.compare(0, root.size(), root) != 0)
        throw engine::EngineError("no engine class named " + qualified);
    std::string rest = qualified.substr(root.size());
    for (char &c : rest)
        if (c == '$') c = '.';
    py::object cur = package_root();
    std::size_t start = 0;
    // The bound includes rest.size(), so a trailing dot or an empty rest yields an empty part and
    // is refused.
    while (start <= rest.size()) {
        const std::size_t dot = rest.find('.', start);
        const std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) throw engine::EngineError("no engine class named " + qualified);
        if (py::isinstance<PackageNode>(cur)) {
            PackageNode &n = node_of(cur);
            py::str key(part);
            if (!n.children.contains(key)) throw engine::EngineError("no engine class named " + qualified);
            cur = n.children[key];
        } else {
            if (!has_attr(cur, part.c_str())) throw engine::EngineError("no engine class named " + qualified);
            cur = cur.attr(part.c_str());
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return cur;
}

// The MRO starts with the type itself, so its own entry wins over a base's, and an unregistered
// subclass gets the name of its nearest registered base.
std::string registered_engine_name(py::handle type) {
    py::tuple mro = type.attr("__mro__");
    for (py::handle t : mro) {
        auto it = g_type_names->find(t.ptr());
        if (it != g_type_names->end()) return it->second;
    }
    return {};
}

}  // namespace zentra::py::morva
