// The operator modules of `zentra_ts_libs.fenna`: their schema documents, built from
// tables as the interpreter's own dicts and lists (members in insertion order), their
// implementation classes (a constructor that keeps the hyper-parameters and creates the
// wrapped object, methods that forward to it) and their publication through `fenna`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/py/function.hpp"

namespace zentra::py::opdoc {

namespace py = pybind11;

using Member = std::pair<const char *, py::object>;

inline constexpr const char *kFeatures = "Features; the outer array is over samples.";
inline constexpr const char *kDraft4 = "http://json-schema.org/draft-04/schema#";

// A dict with the members in the given order.
py::dict object(std::initializer_list<Member> members);
py::list list(std::initializer_list<py::object> items);
py::list names(std::initializer_list<const char *> items);

py::dict any_value();                   // {"fennaType": "Any"}
py::dict array_of(py::object items);    // {"type": "array", "items": items}
py::dict typed(const char *type);       // {"type": type}
py::dict enum_of(py::list values);      // {"enum": values}
py::dict null_enum();                   // {"enum": [None]}
py::list table_forms();                 // [array of any value, array of array of any value]
py::dict table();                       // {"anyOf": table_forms()}
py::dict nullable_table();              // {"anyOf": [null enum, array of any, array of array of any]}
py::dict any_of(py::list alternatives); // {"anyOf": alternatives}
// {"description": text, "anyOf": table_forms()}: a result of one or two dimensions.
py::dict table_result(const char *description = kFeatures);
// {"description": text, "type": "array", "items": array of any value}: a result of rows.
py::dict rows_result(const char *description = kFeatures);

// One hyper-parameter: its schema is {"description", <kind members in order>, "default"}.
struct Hyper {
    const char *name;
    const char *description;
    py::dict kind;
    py::object default_value;  // an empty handle: no "default" member
    bool required = true;
    bool relevant = false;
    py::dict after{};  // members after "default" ("minimum" in some operators)
};

struct HyperOptions {
    bool additional_properties = false;
    bool list_required = true;           // the "required" member is present
    std::vector<py::dict> further;       // constraint objects after the first one
};

// {"allOf": [first object, further...]}; the first object lists every hyper-parameter.
py::dict hyperparams(const std::vector<Hyper> &params, const HyperOptions &options = {});
// {"type": "object", "required": [...], "additionalProperties": b, "properties": {...}}.
py::dict arguments(py::list required, bool additional, py::dict properties);
// The common argument schema of `fit`: X a table, y any value.
py::dict fit_arguments(py::list required, bool additional = false);

// The reStructuredText description of every operator: the sentence, a blank line (or
// none), then the link target of the package's page on the public package index.
std::string operator_description(bool blank_line = true);
// The address of an operator's documentation page.
std::string documentation_url(const std::string &module);

struct Combined {
    std::string description;
    std::string module;       // the operator module's own name (for its page)
    std::string import_from;  // the module of the wrapped class
    std::vector<const char *> op_tags;
    std::vector<std::pair<std::string, py::object>> documents;  // role, the very document object
};
py::dict combined(const Combined &c);

// The windowed anomaly-detector operators: binds every public name of the sibling
// `_common_schemas` in the module, and builds the hyper-parameter schema of the eleven
// settings from those bindings (steps text, look-back and horizon defaults).
void import_common_schemas(py::module_ &m);
py::dict anomaly_hyperparams(py::module_ &m, const std::string &steps_text, py::object lookback_default,
                             py::object pred_win_default);
// The anomaly settings in constructor order, with the keywords given to the constructor.
// _wrapped_model from the eleven settings (steps replaced by `default_steps()` when None,
// tested by identity) and the further keywords.
py::dict anomaly_keywords(Args &a, const std::function<py::object()> &default_steps);

// Imports fenna.docstrings then fenna.operators and binds `fenna` in the module.
void bind_fenna(py::module_ &m);
// make_operator(impl, combined) of fenna.operators, bound under `name`, then set_docstrings(op) of
// fenna.docstrings, each module as its import gives it (not read off `fenna`). Every error propagates.
py::object publish(py::module_ &m, const char *name, py::object impl, py::object combined_doc);

// The named arguments after self, in the order of the signature (not *args, not **kwargs).
py::dict named_arguments(Args &a);

// The implementation classes: a plain class whose constructor builds `_hyperparams` (a new
// dict of its signature's named parameters in order, through `convert` when given) and creates
// `_wrapped_model` from the module's `model_to_be_wrapped` (looked up at each construction)
// with them as keywords. `keep_hyperparams` false keeps only the wrapped object.
using Convert = std::function<py::dict(py::module_ &, Args &)>;
struct ImplTable {
    std::string name;
    std::string init_signature;  // "(self, a=1, b=None)"
    bool keep_hyperparams = true;
    Convert convert;             // makes the hyper-parameter dict itself when given
    Defaults defaults;
    std::string doc;
    std::function<void(ClassBuilder &)> extra;  // methods of the class's own
};
// How a forwarding method hands its arguments on: every named parameter by position, and
// the var-keyword dict (if the signature has one) as keywords.
struct Forward {
    std::string name;
    std::string signature;
    bool returns_self = false;  // fit: the implementation object, the wrapped result dropped
    std::string doc;
};
py::object impl_class(py::module_ &m, const ImplTable &table, const std::vector<Forward> &methods);

// The constructor signature text of an operator's implementation class, "(self, a=1, *, b='x',
// **kwargs)", made from the wrapped class's own signature: the same parameters in the same
// order and kinds, each default the repr of the wrapped class's default unless `defaults`
// gives the operator's own text for it.  A default whose repr is no literal (an estimator
// list) needs an entry in `defaults`.
std::string signature_of(py::handle wrapped, std::initializer_list<std::pair<const char *, const char *>> defaults = {});

}  // namespace zentra::py::opdoc
