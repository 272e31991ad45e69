/*
 * Builds JSON-schema documents as live Python dicts and lists, and creates the Python classes and
 * operators that go with them. Small constructors nest into fragments, which hyperparams,
 * arguments and combined assemble into whole documents. impl_class turns a table into a class
 * whose constructor sets _wrapped_model; the forwarding methods read that attribute, so they work
 * only once the constructor has run. For the anomaly operators, import_common_schemas has to fill
 * the module before anomaly_hyperparams reads its schema helpers from it. publish comes last,
 * joining class and document into an operator.
 */
#include "zentra/domain/operator_docs.hpp"

#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py::opdoc {

namespace {
constexpr const char *kFirstObject =
    "This first object lists all constructor arguments with their types, but omits constraints for "
    "conditional hyperparameters.";
constexpr const char *kPackageIndex = "https://pypi.org/project/zentra_ts_libs";
// Ends with a slash because documentation_url appends the page name directly.
constexpr const char *kDocumentation = "https://zentra-ts-libs.readthedocs.io/en/latest/modules/";
}  // namespace

py::dict object(std::initializer_list<Member> members) {
    py::dict d;
    // A repeated key keeps its first place in the order but takes the last value.
    for (const auto &[key, value] : members) d[key] = value;
    return d;
}

py::list list(std::initializer_list<py::object> items) {
    py::list l;
    for (const auto &item : items) l.append(item);
    return l;
}

py::list names(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *item : items) l.append(item);
    return l;
}

py::dict any_value() { return object({{"fennaType", py::str("Any")}}); }
py::dict array_of(py::object items) { return object({{"type", py::str("array")}, {"items", std::move(items)}}); }
py::dict typed(const char *type) { return object({{"type", py::str(type)}}); }
py::dict enum_of(py::list values) { return object({{"enum", std::move(values)}}); }
py::dict null_enum() { return enum_of(list({py::none()})); }
// Each alternative calls any_value() anew, so no dict is shared between the two and changing one
// in place leaves the other as it was.
py::list table_forms() { return list({array_of(any_value()), array_of(array_of(any_value()))}); }
py::dict any_of(py::list alternatives) { return object({{"anyOf", std::move(alternatives)}}); }
py::dict table() { return any_of(table_forms()); }
// Lists the table forms flat beside the null enum instead of nesting table(), which would put one
// anyOf inside another.
py::dict nullable_table() {
    return any_of(list({null_enum(), array_of(any_value()), array_of(array_of(any_value()))}));
}
py::dict table_result(const char *description) {
    return object({{"description", py::str(description)}, {"anyOf", table_forms()}});
}
py::dict rows_result(const char *description) {
    return object({{"description", py::str(description)},
                   {"type", py::str("array")},
                   {"items", array_of(any_value())}});
}

// Goes through the parameters once, collecting the name lists and the property schemas together,
// so all three follow the order of params. For example, a required, non-relevant "n" of kind
// {"type": "integer"} with default 5 adds "n" to required only and gives {"description": ...,
// "type": "integer", "default": 5}.
py::dict hyperparams(const std::vector<Hyper> &params, const HyperOptions &options) {
    py::list required;
    py::list relevant;
    py::dict properties;
    for (const Hyper &h : params) {
        if (h.required) required.append(h.name);
        if (h.relevant) relevant.append(h.name);
        py::dict p;
        p["description"] = h.description;
        for (auto item : h.kind) p[item.first] = item.second;
        // Tests for an empty handle, not for None: a default of py::none() passes and is written
        // as "default": None.
        if (h.default_value) p["default"] = h.default_value;
        // Written last, so a key here that already came from kind or "default" replaces that value
        // but keeps its earlier place.
        for (auto item : h.after) p[item.first] = item.second;
        properties[h.name] = p;
    }
    py::dict first;
    first["description"] = kFirstObject;
    first["type"] = "object";
    first["additionalProperties"] = py::bool_(options.additional_properties);
    // The names are collected in any case; the option only decides whether the member appears.
    if (options.list_required) first["required"] = required;
    first["relevantToOptimizer"] = relevant;
    first["properties"] = properties;
    py::list all_of;
    all_of.append(first);
    // Appends the caller's own dict objects, not copies, so a later in-place change to one shows
    // in the document.
    for (const py::dict &d : options.further) all_of.append(d);
    return object({{"allOf", all_of}});
}

py::dict arguments(py::list required, bool additional, py::dict properties) {
    return object({{"type", py::str("object")},
                   {"required", std::move(required)},
                   {"additionalProperties", py::bool_(additional)},
                   {"properties", std::move(properties)}});
}

py::dict fit_arguments(py::list required, bool additional) {
    return arguments(std::move(required), additional, object({{"X", table()}, {"y", any_value()}}));
}

// The name between the backquotes in the sentence and in the link target must stay the same, since
// reStructuredText resolves the reference by that name.
std::string operator_description(bool blank_line) {
    return std::string("Operator from `zentra_ts_libs`_.\n") + (blank_line ? "\n" : "") + ".. _`zentra_ts_libs`: " +
           kPackageIndex;
}

// Module "flatten", for example, gives the page zentra_ts_libs.fenna.flatten.html under the base
// address.
std::string documentation_url(const std::string &module) {
    return std::string(kDocumentation) + "zentra_ts_libs.fenna." + module + ".html";
}

// Assembles an operator's top-level document. The "pre" and "post" tag lists are empty for every
// operator; only "op" comes from the table.
py::dict combined(const Combined &c) {
    py::list ops;
    for (const char *tag : c.op_tags) ops.append(tag);
    py::dict properties;
    // Stores the same object the caller holds, so the operator module's own schema and the one in
    // this document remain one dict.
    for (const auto &[role, doc] : c.documents) properties[py::str(role)] = doc;
    return object({{"$schema", py::str(kDraft4)},
                   {"description", py::str(c.description)},
                   {"documentation_url", py::str(documentation_url(c.module))},
                   {"import_from", py::str(c.import_from)},
                   {"type", py::str("object")},
                   {"tags", object({{"pre", py::list()}, {"op", ops}, {"post", py::list()}})},
                   {"properties", properties}});
}

py::dict named_arguments(Args &a) {
    const Signature &sig = a.signature();
    py::dict out;
    // Starts at 1 because slot 0 is self; arguments and signature parameters share the same index.
    // With (self, a, *args, b, **kw) called as a=3, b=4, the result is {"a": 3, "b": 4}.
    for (size_t i = 1; i < a.size(); ++i) {
        const Param &p = sig.params[i];
        if (p.kind != ParamKind::VarPositional && p.kind != ParamKind::VarKeyword) out[py::str(p.name)] = a[i];
    }
    return out;
}

void import_common_schemas(py::module_ &m) {
    py::module_ common = zentra::py::import_module("zentra_ts_libs.fenna._common_schemas");
    // Copies the bindings as they are at this moment, replacing any of the same name in m. A name
    // listed in __all__ but absent from the common module raises AttributeError.
    for (py::handle name : common.attr("__all__")) m.attr(name) = common.attr(name);
}

py::dict anomaly_hyperparams(py::module_ &m, const std::string &steps_text, py::object lookback_default,
                             py::object pred_win_default) {
    py::dict properties;
    properties["steps"] = m.attr("get_schema_two_steps")(steps_text);
    properties["feature_columns"] = m.attr("get_schema_feature_columns")(py::none());
    properties["target_columns"] = m.attr("get_schema_target_columns")(py::none());
    properties["lookback_win"] = m.attr("get_schema_lookback_win")(lookback_default);
    properties["pred_win"] = m.attr("get_schema_pred_win")(pred_win_default);
    properties["time_column"] = m.attr("get_schema_time_column")(py::none());
    // The schema_ names are finished objects taken by reference, while the get_schema_ names are
    // called to make theirs. Changing one of the former in place would show wherever else it is
    // used.
    properties["store_lookback_history"] = m.attr("schema_store_lookback_history");
    properties["distance_metric"] = m.attr("schema_distance_metric");
    properties["observation_window"] = m.attr("schema_observation_window");
    properties["scoring_method"] = m.attr("get_schema_scoring_method")();
    properties["scoring_threshold"] = m.attr("schema_scoring_threshold");
    py::dict first;
    first["description"] = kFirstObject;
    first["type"] = "object";
    first["additionalProperties"] = py::bool_(false);
    // Ten of the eleven properties are listed; pred_win is not, so settings without it still
    // satisfy this object.
    first["required"] = names({"steps", "feature_columns", "target_columns", "lookback_win", "time_column",
                               "store_lookback_history", "distance_metric", "observation_window", "scoring_method",
                               "scoring_threshold"});
    first["relevantToOptimizer"] = py::list();
    first["properties"] = properties;
    return object({{"allOf", list({first})}});
}

py::dict anomaly_keywords(Args &a, const std::function<py::object()> &default_steps) {
    py::dict kw = named_arguments(a);
    // default_steps runs only when steps is None, so no components are built needlessly. An empty
    // list is not None and is passed on as given. The key already exists, so the replacement keeps
    // its place in the order.
    if (a["steps"].is_none()) kw["steps"] = default_steps();
    for (auto item : a.var_kwargs()) kw[item.first] = item.second;
    return kw;
}

// The package is bound last, so a failure in any of these imports leaves the module without a new
// `fenna` binding.
void bind_fenna(py::module_ &m) {
    zentra::py::import_module("fenna.docstrings");
    zentra::py::import_module("fenna.operators");
    m.attr("fenna") = zentra::py::import_module("fenna");
}

// fenna's submodules come from their own imports (sys.modules), never as attributes of `fenna`:
// a Ctrl-C after a submodule's body ran and before the import system bound it to the package leaves
// the package without the attribute for the rest of the process.
py::object publish(py::module_ &m, const char *name, py::object impl, py::object combined_doc) {
    py::object op = zentra::py::import_module("fenna.operators").attr("make_operator")(impl, combined_doc);
    // Bound before the docstrings are set: an error from set_docstrings propagates with the
    // operator already in the module.
    m.attr(name) = op;
    zentra::py::import_module("fenna.docstrings").attr("set_docstrings")(op);
    return op;
}

py::object impl_class(py::module_ &m, const ImplTable &table, const std::vector<Forward> &methods) {
    ClassBuilder c(m, table.name, {}, table.doc);
    // An owning handle for the constructor lambda to capture, since the lambda outlives this call
    // and the reference m. The lambda is mutable because convert takes the module by non-const
    // reference.
    py::module_ mod = m;
    c.def(
        "__init__", table.init_signature,
        [mod, keep = table.keep_hyperparams, convert = table.convert](Args &a) mutable {
            py::dict hp = convert ? convert(mod, a) : named_arguments(a);
            py::object self = a.self();
            // Stored before the wrapped object is created, so the attribute already exists while
            // the wrapped constructor runs.
            if (keep) self.attr("_hyperparams") = hp;
            py::object cls = mod.attr("model_to_be_wrapped");
            self.attr("_wrapped_model") = cls(**hp);
        },
        "Keeps the hyper-parameters and creates the wrapped object from them.", table.defaults);
    for (const Forward &f : methods) {
        // Copied out of f because the lambda lives as long as the class, whereas the methods
        // vector may be gone by then.
        const bool returns_self = f.returns_self;
        const std::string method = f.name;
        c.def(f.name, f.signature,
              [method, returns_self](Args &a) -> py::object {
                  const Signature &sig = a.signature();
                  py::list positional;
                  py::dict keywords;
                  // Sorts the arguments by parameter kind. With (self, X, y=None, **params) called
                  // as (X, y, w=2), the wrapped method receives (X, y, w=2).
                  for (size_t i = 1; i < a.size(); ++i) {
                      const ParamKind kind = sig.params[i].kind;
                      if (kind == ParamKind::VarKeyword) {
                          keywords = a.var_kwargs();
                      } else if (kind != ParamKind::VarPositional) {
                          // Keyword-only parameters also go by position, so the wrapped method
                          // must take its parameters in the order of the declared signature.
                          // Values of a var-positional parameter are not forwarded.
                          positional.append(a[i]);
                      }
                  }
                  py::object self = a.self();
                  py::object result =
                      self.attr("_wrapped_model").attr(method.c_str())(*py::tuple(positional), **keywords);
                  // The wrapped call has finished by now, so its errors propagate even when its
                  // result is dropped.
                  return returns_self ? self : result;
              },
              f.doc);
    }
    // Runs after the constructor and the forwards are declared, while the builder still accepts
    // methods.
    if (table.extra) table.extra(c);
    return c.finish();
}

// Writes one piece of text per parameter. A class with (n=5, *, mode='x', **kw) gives "(self, n=5,
// *, mode='x', **kw)"; self is written by hand because inspect leaves it out of a class's
// signature.
std::string signature_of(py::handle wrapped, std::initializer_list<std::pair<const char *, const char *>> defaults) {
    py::object inspect = zentra::py::import_module("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object params = inspect.attr("signature")(wrapped).attr("parameters").attr("values")();
    std::string text = "(self";
    // True once a star has been written. Python allows only one, so (a, *rest, b=1) gets no bare
    // "*" before b.
    bool keyword_only = false;
    for (py::handle p : params) {
        const std::string name = py::str(p.attr("name"));
        py::object kind = p.attr("kind");
        if (kind.is(parameter.attr("VAR_KEYWORD"))) {
            text += ", **" + name;
            continue;
        }
        if (kind.is(parameter.attr("VAR_POSITIONAL"))) {
            text += ", *" + name;
            keyword_only = true;
            continue;
        }
        if (kind.is(parameter.attr("KEYWORD_ONLY")) && !keyword_only) {
            text += ", *";
            keyword_only = true;
        }
        text += ", " + name;
        std::string given;
        // For a name given twice the last entry wins, and an entry naming no parameter has no
        // effect. An empty text counts as no entry.
        for (const auto &[n, value] : defaults)
            if (name == n) given = value;
        py::object def = p.attr("default");
        // The operator's own text is taken before the type check below, which is how a default
        // such as a list of estimators gets through.
        if (!given.empty()) {
            text += "=" + given;
        } else if (!def.is(parameter.attr("empty"))) {
            // Only None, bool, int, float and str defaults are written by repr. Others raise
            // TypeError here, as the repr of an arbitrary object need not be valid Python source.
            if (!(def.is_none() || PyBool_Check(def.ptr()) || PyLong_Check(def.ptr()) || PyFloat_Check(def.ptr()) ||
                  PyUnicode_Check(def.ptr())))
                raise(PyExc_TypeError, "the default of '" + name + "' of " +
                                           py::str(wrapped.attr("__name__")).cast<std::string>() +
                                           " is no literal: the operator must give its own");
            text += "=" + py::repr(def).cast<std::string>();
        }
    }
    return text + ")";
}

}  // namespace zentra::py::opdoc
