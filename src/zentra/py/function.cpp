/*
 * Turns a signature written as text into a Python callable backed by a C++ implementation. The
 * text is parsed once into a list of parameters, with defaults that text cannot spell taken from a
 * numbered table. The callable's core keeps that list, binds the arguments of a call to one slot
 * per parameter under Python's own calling rules, and hands the filled slots to the
 * implementation. The same list also yields the signature's text and its inspect.Signature, so
 * what is shown and what is enforced come from one place. Failures inside a call leave as a Python
 * error that is set together with a null result.
 */
#include "zentra/py/function.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "zentra/py/interrupts.hpp"
#include "zentra/py/numpy_api.hpp"
#include "zentra/py/runtime.hpp"

namespace zentra::py {

// ---------------------------------------------------------------- Defaults

Defaults::Defaults(std::initializer_list<py::object> values) {
    for (const auto &v : values) add(v);
}

// An entry's position, counted from zero over both overloads of add, is the number that '@' uses
// in the signature text: the value added third is @2. Changing the order of the add calls
// therefore changes which parameter gets which default. A value added here is one object shared by
// the calls that leave the argument out.
Defaults &Defaults::add(py::object value) {
    items_.push_back(Item{std::move(value), false, {}});
    return *this;
}

Defaults &Defaults::add(Factory factory) {
    // The None only fills the value field. The flag set to true is what sends the parser to the
    // factory instead, so a factory entry is not mistaken for a default of None.
    items_.push_back(Item{py::none(), true, std::move(factory)});
    return *this;
}

// ---------------------------------------------------------------- signature parsing

namespace {

// Reads the text once from left to right, with pos_ as the only cursor: each helper starts at pos_
// and leaves it just after what it consumed. The text and the defaults are held by view and by
// reference, so both must outlive the parser; the names and values put in the Signature are copies
// or references of their own.
class SigParser {
public:
    SigParser(std::string_view text, const Defaults &defaults) : s_(text), defaults_(defaults) {}

    Signature parse() {
        Signature sig;
        skip_ws();
        expect('(');
        bool seen_star = false;
        bool seen_slash = false;
        bool seen_default = false;
        bool done = false;
        skip_ws();
        if (peek() == ')') {
            ++pos_;
            done = true;
        }
        while (!done) {
            // Each turn of the loop reads one entry (a marker or a parameter) and then its ',' or
            // ')'. Text that ends too early makes peek() return '\0', which matches neither, so
            // the loop ends in fail() and not in a read past the end.
            skip_ws();
            Param p;
            if (peek() == '/') {
                ++pos_;
                if (seen_slash || seen_star || sig.params.empty()) fail("misplaced '/'");
                // The marker acts backwards: in "(a, b, /, c)" a and b were stored as
                // PositionalOrKeyword and change kind here, while c, read later, keeps the
                // ordinary kind.
                for (auto &q : sig.params) q.kind = ParamKind::PositionalOnly;
                seen_slash = true;
            } else if (s_.substr(pos_, 2) == "**") {
                pos_ += 2;
                p.name = name();
                p.kind = ParamKind::VarKeyword;
                if (sig.var_keyword >= 0) fail("two '**' parameters");
                sig.var_keyword = static_cast<int>(sig.params.size());
                sig.params.push_back(std::move(p));
            } else if (peek() == '*') {
                ++pos_;
                skip_ws();
                if (seen_star) fail("two '*' markers");
                // Set for a bare '*' and for '*name' alike; from here on, plain names become
                // keyword-only.
                seen_star = true;
                if (peek() == ',' || peek() == ')') {
                    // bare '*': keyword-only parameters follow
                } else {
                    p.name = name();
                    p.kind = ParamKind::VarPositional;
                    sig.var_positional = static_cast<int>(sig.params.size());
                    sig.params.push_back(std::move(p));
                }
            } else {
                if (sig.var_keyword >= 0) fail("parameter after '**'");
                p.name = name();
                p.kind = seen_star ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
                skip_ws();
                if (peek() == '=') {
                    ++pos_;
                    skip_ws();
                    parse_default(p);
                    // Only defaults before the star count. Keyword-only parameters may mix
                    // required and optional in any order, so "(a=1, *, b)" is accepted while
                    // "(a=1, b)" is refused.
                    if (!seen_star) seen_default = true;
                } else if (!seen_star && seen_default) {
                    fail("non-default parameter '" + p.name + "' follows a default parameter");
                }
                // Keywords are matched to slots by name and the search stops at the first hit, so
                // a second parameter of the same name could not be reached by keyword.
                for (const auto &q : sig.params)
                    if (q.name == p.name) fail("duplicate parameter '" + p.name + "'");
                sig.params.push_back(std::move(p));
            }
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                // A comma directly before the closing parenthesis is allowed, as in "(a, b,)".
                skip_ws();
                if (peek() == ')') {
                    ++pos_;
                    done = true;
                }
            } else if (peek() == ')') {
                ++pos_;
                done = true;
            } else {
                fail("expected ',' or ')'");
            }
        }
        skip_ws();
        if (pos_ != s_.size()) fail("trailing text");
        // Counted after the loop because a '/' can still change the kind of parameters already
        // stored. For "(a, b=1, *, c)" this gives n_positional 2, n_positional_defaults 1 and
        // n_keyword_only 1; '*name' and '**name' enter none of the counts.
        for (const auto &p : sig.params) {
            if (p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword) {
                ++sig.n_positional;
                if (p.has_default) ++sig.n_positional_defaults;
            }
            if (p.kind == ParamKind::KeywordOnly) ++sig.n_keyword_only;
        }
        return sig;
    }

private:
    // Bad text is reported as a C++ exception with no Python error set, so code that parses a
    // signature has to expect std::invalid_argument.
    [[noreturn]] void fail(const std::string &why) const {
        throw std::invalid_argument("bad signature text \"" + std::string(s_) + "\": " + why);
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    void skip_ws() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }
    std::string name() {
        skip_ws();
        size_t start = pos_;
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            ++pos_;
        if (start == pos_ || std::isdigit(static_cast<unsigned char>(s_[start])))
            fail("expected a parameter name");
        return std::string(s_.substr(start, pos_ - start));
    }
    // Called with pos_ on the first character after '=' and any spaces. It fills either
    // default_value or factory; has_default is true in both cases, so readers of a Param test
    // factory first.
    void parse_default(Param &p) {
        p.has_default = true;
        auto rest = s_.substr(pos_);
        auto take = [&](std::string_view word) {
            if (rest.substr(0, word.size()) == word) {
                // A word matches only when it is not the start of a longer identifier: "None)" is
                // taken, "None_x" is not and ends as an unsupported default. `rest` stays valid
                // through the chain because pos_ moves only when a word matches, and the chain
                // stops there.
                char after = word.size() < rest.size() ? rest[word.size()] : '\0';
                if (!(std::isalnum(static_cast<unsigned char>(after)) || after == '_')) {
                    pos_ += word.size();
                    return true;
                }
            }
            return false;
        };
        if (take("None")) {
            p.default_value = py::none();
        } else if (take("True")) {
            p.default_value = py::bool_(true);
        } else if (take("False")) {
            p.default_value = py::bool_(false);
        } else if (take("nan")) {
            p.default_value = py::float_(std::numeric_limits<double>::quiet_NaN());
        } else if (take("inf")) {
            // "-inf" is tried as a word as well, before the number branch, which would take the
            // '-' and find no digits after it.
            p.default_value = py::float_(std::numeric_limits<double>::infinity());
        } else if (take("-inf")) {
            p.default_value = py::float_(-std::numeric_limits<double>::infinity());
        } else if (take("[]")) {
            // The type object itself is the factory: calling list or dict without arguments gives
            // a new empty one for each call that needs the default, so a caller who changes it
            // does not change the next call's default. An empty tuple cannot be changed, so "()"
            // is stored as a plain value.
            p.factory = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
        } else if (take("{}")) {
            p.factory = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
        } else if (take("()")) {
            p.default_value = py::tuple();
        } else if (peek() == '@') {
            ++pos_;
            size_t start = pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (start == pos_) fail("expected a number after '@'");
            size_t idx = std::stoul(std::string(s_.substr(start, pos_ - start)));
            if (idx >= defaults_.size()) fail("default @" + std::to_string(idx) + " not supplied");
            if (defaults_.is_factory(idx)) {
                p.factory = defaults_.factory(idx).make;
                // An absent or None display leaves p.display null, and the signature then shows
                // what a call of the factory returns.
                if (defaults_.factory(idx).display && !defaults_.factory(idx).display.is_none())
                    p.display = defaults_.factory(idx).display;
            } else {
                p.default_value = defaults_.value(idx);
            }
        } else if (peek() == '\'' || peek() == '"') {
            char q = peek();
            ++pos_;
            std::string out;
            while (pos_ < s_.size() && s_[pos_] != q) {
                // A backslash makes the next character literal, except that n and t give a newline
                // and a tab. So 'it\'s' reads as it's, and the escaped quote does not end the
                // string.
                if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
                    ++pos_;
                    char c = s_[pos_];
                    out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
                } else {
                    out.push_back(s_[pos_]);
                }
                ++pos_;
            }
            if (pos_ >= s_.size()) fail("unterminated string");
            ++pos_;
            p.default_value = py::str(out);
        } else {
            size_t start = pos_;
            if (peek() == '-' || peek() == '+') ++pos_;
            bool is_float = false;
            while (pos_ < s_.size()) {
                char c = s_[pos_];
                if (std::isdigit(static_cast<unsigned char>(c))) {
                    ++pos_;
                } else if (c == '.' || c == 'e' || c == 'E') {
                    // A point or an exponent makes the default a Python float, otherwise it is an
                    // int: "10" gives 10, "1e3" gives 1000.0. A sign is accepted inside the number
                    // only right after e or E, as in "1e-3".
                    is_float = true;
                    ++pos_;
                    if ((c == 'e' || c == 'E') && (peek() == '-' || peek() == '+')) ++pos_;
                } else {
                    break;
                }
            }
            std::string num(s_.substr(start, pos_ - start));
            if (num.empty() || num == "-" || num == "+") fail("unsupported default");
            try {
                if (is_float)
                    p.default_value = py::float_(std::stod(num));
                else
                    p.default_value = py::int_(std::stoll(num));
            } catch (const std::exception &) {
                fail("bad number '" + num + "'");
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    const Defaults &defaults_;
};

}  // namespace

Signature Signature::parse(std::string_view text, const Defaults &defaults) {
    return SigParser(text, defaults).parse();
}

int Signature::index_of(std::string_view name) const {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return -1;
}

// Writes the parameters back in the form the parser reads, with defaults shown by their repr. The
// text "(a, /, b=1, *, c)" comes out the same: the '/' follows the last positional-only name, and
// the bare '*' is put before the first keyword-only one.
std::string Signature::text() const {
    std::ostringstream out;
    out << '(';
    bool first = true;
    bool star_written = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const auto &p = params[i];
        auto sep = [&] {
            if (!first) out << ", ";
            first = false;
        };
        // With a '*name' parameter present that name already separates the keyword-only
        // parameters, and a second star would not be valid Python.
        if (p.kind == ParamKind::KeywordOnly && !star_written && var_positional < 0) {
            sep();
            out << '*';
            star_written = true;
        }
        sep();
        if (p.kind == ParamKind::VarPositional) {
            out << '*' << p.name;
            star_written = true;
        } else if (p.kind == ParamKind::VarKeyword) {
            out << "**" << p.name;
        } else {
            out << p.name;
            if (p.has_default) {
                // A factory without a display is called just to show its result, so such a factory
                // may run when no call of the function is being made.
                py::object shown = p.factory ? (p.display ? p.display : p.factory()) : p.default_value;
                out << '=' << py::repr(shown).cast<std::string>();
            }
        }
        if (p.kind == ParamKind::PositionalOnly &&
            (i + 1 == params.size() || params[i + 1].kind != ParamKind::PositionalOnly))
            out << ", /";
    }
    out << ')';
    return out.str();
}

// ---------------------------------------------------------------- Args

const py::object &Args::operator[](std::string_view name) const {
    // Looks the name up anew at each access, by a linear search. A name that the signature does
    // not have is a mismatch between the implementation and its signature text, and throws
    // std::out_of_range.
    int i = sig_->index_of(name);
    if (i < 0) throw std::out_of_range("no parameter named '" + std::string(name) + "'");
    return values_[static_cast<size_t>(i)];
}

py::tuple Args::var_args() const {
    if (sig_->var_positional < 0) return py::tuple();
    // The cast makes no check; it relies on bind() having stored a tuple in this slot, which it
    // does even when there are no extra values. var_kwargs relies in the same way on the dict
    // stored for '**name'.
    return py::reinterpret_borrow<py::tuple>(values_[static_cast<size_t>(sig_->var_positional)]);
}

py::dict Args::var_kwargs() const {
    if (sig_->var_keyword < 0) return py::dict();
    return py::reinterpret_borrow<py::dict>(values_[static_cast<size_t>(sig_->var_keyword)]);
}

namespace detail {
// `expected` is the number of parameters in the signature and `given` the number the C++ callable
// takes. With 2 and 3 the text reads "takes 3 arguments but its signature has 2".
void check_arity(const std::string &qualname, size_t expected, size_t given) {
    if (expected != given)
        throw std::logic_error("C++ implementation of " + qualname + " takes " + std::to_string(given) +
                               " arguments but its signature has " + std::to_string(expected));
}
}  // namespace detail

// ---------------------------------------------------------------- the core

namespace {

// To be called only from inside a catch block: the bare `throw` raises the current exception
// again, and without one the program would terminate. The result is always null, so that a handler
// can return it directly as the failed call's result.
PyObject *translate_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const ::zentra::parallel::Interrupted &) {
        restore_interrupt_error();
    } catch (...) {
        // Exceptions of other types go through pybind11's registered translators, those local to
        // this module before the global ones, so they become the same Python errors as in a
        // function bound by pybind11 itself.
        auto &local = py::detail::get_local_internals().registered_exception_translators;
        if (py::detail::apply_exception_translators(local)) return nullptr;
        auto &global = py::detail::get_internals().registered_exception_translators;
        if (py::detail::apply_exception_translators(global)) return nullptr;
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

// Joins names as Python's own messages do: 'a' alone, 'a' and 'b' for two, and 'a', 'b', and 'c'
// for three, with the comma before "and" only from three names on.
std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// Holds what one function needs for its calls. The parameters, the slots of Args and names_ share
// one index, so position i means the same parameter in all three.
class Core final : public rt::FunctionCore {
public:
    // `arrays`: a call may reach numpy's C API (numpy_api.hpp), which is then made before it runs.
    Core(std::string qualname, Signature sig, Impl impl, bool arrays)
        : qualname_(std::move(qualname)), sig_(std::move(sig)), impl_(std::move(impl)), arrays_(arrays) {
        for (const auto &p : sig_.params) {
            PyObject *s = PyUnicode_InternFromString(p.name.c_str());
            names_.push_back(py::reinterpret_steal<py::object>(s));
        }
    }

    // Follows the vectorcall convention: args holds nargs positional values and then one value for
    // each name in kwnames, which may be null. Returns a new reference, or null with a Python
    // error set. Being noexcept, it must turn every C++ exception into a Python error, since one
    // that escaped would end the process.
    PyObject *call(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept override {
        try {
            if (arrays_) ensure_numpy_api();
            Args bound(&sig_);
            if (!bind(bound, args, nargs, kwnames)) return nullptr;
            py::object result = impl_(bound);
            return result.release().ptr();
        } catch (const py::cast_error &) {
            // The last line of defence for a C++ conversion the implementation made without a
            // converter (convert.hpp): pybind11's own text names neither the call nor the value.
            const std::string text = qualname_ +
                                     "(): a value given to it, or taken from the object, has a type or size "
                                     "that this operation cannot convert";
            PyErr_SetString(PyExc_TypeError, text.c_str());
            return nullptr;
        } catch (...) {
            return translate_current_exception();
        }
    }

    PyObject *build_signature() noexcept override {
        try {
            // a default made afresh for each call is made here too, by C++ of the module's own
            if (arrays_ && std::any_of(sig_.params.begin(), sig_.params.end(),
                                       [](const Param &p) { return p.factory && !p.display; }))
                ensure_numpy_api();
            py::module_ inspect = zentra::py::import_module("inspect");
            py::object Parameter = inspect.attr("Parameter");
            py::object empty = Parameter.attr("empty");
            py::list params;
            for (const auto &p : sig_.params) {
                const char *kind = "POSITIONAL_OR_KEYWORD";
                switch (p.kind) {
                    case ParamKind::PositionalOnly: kind = "POSITIONAL_ONLY"; break;
                    case ParamKind::PositionalOrKeyword: kind = "POSITIONAL_OR_KEYWORD"; break;
                    case ParamKind::VarPositional: kind = "VAR_POSITIONAL"; break;
                    case ParamKind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
                    case ParamKind::VarKeyword: kind = "VAR_KEYWORD"; break;
                }
                py::object def = empty;
                if (p.has_default) def = p.factory ? (p.display ? p.display : p.factory()) : p.default_value;
                // inspect.Parameter takes the default by keyword only. A parameter without one is
                // passed Parameter.empty, since None would show as a real default of None.
                params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = def));
            }
            return inspect.attr("Signature")(params).release().ptr();
        } catch (...) {
            return translate_current_exception();
        }
    }

    const Signature &signature() const { return sig_; }

private:
    // Returns false so that bind() can set the error and leave in one statement.
    bool error(PyObject *type, const std::string &msg) {
        PyErr_SetString(type, msg.c_str());
        return false;
    }

    int find_keyword(PyObject *key) const {
        // The first pass compares pointers only. Names written in Python source are normally
        // interned, as names_ are, so it usually finds the match; the second pass compares the
        // text, for keys built at run time, such as those of a dict given with **.
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i].ptr() == key) return static_cast<int>(i);
        for (size_t i = 0; i < names_.size(); ++i) {
            int eq = PyUnicode_Compare(names_[i].ptr(), key);
            if (eq == 0) return static_cast<int>(i);
        }
        return -1;
    }

    // Fills `out` with one value per parameter, or returns false with a TypeError set. A slot that
    // is still null means "not given yet", and the checks for repeated and missing arguments rest
    // on that. The order is fixed: positional values, keywords, the count of positional values,
    // then defaults, which must come last so that they do not look like given arguments.
    bool bind(Args &out, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        const auto &ps = sig_.params;
        const Py_ssize_t npos = sig_.n_positional;
        // positional values
        Py_ssize_t direct = std::min(nargs, npos);
        for (Py_ssize_t i = 0; i < direct; ++i)
            out[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(args[i]);
        if (sig_.var_positional >= 0) {
            // For "(a, *rest)" called with three values, npos is 1 and extra is 2, so rest gets
            // the second and third. Without surplus values it gets an empty tuple.
            Py_ssize_t extra = nargs > npos ? nargs - npos : 0;
            py::tuple rest(extra);
            for (Py_ssize_t i = 0; i < extra; ++i) {
                // PyTuple_SET_ITEM takes over a reference while args are only borrowed, so each
                // item needs a reference of its own first.
                Py_INCREF(args[npos + i]);
                PyTuple_SET_ITEM(rest.ptr(), i, args[npos + i]);
            }
            out[static_cast<size_t>(sig_.var_positional)] = std::move(rest);
        }
        // keywords
        py::dict varkw;
        std::vector<std::string> posonly_as_kw;
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                PyObject *value = args[nargs + k];
                int idx = find_keyword(key);
                if (idx >= 0) {
                    const auto &p = ps[static_cast<size_t>(idx)];
                    // The names of the '*' and '**' parameters are not keywords themselves: with
                    // "(*args, **kw)", args=1 goes into kw under the key 'args'. Setting idx to -1
                    // treats the key as unknown.
                    if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) idx = -1;
                    else if (p.kind == ParamKind::PositionalOnly) {
                        // With a '**' parameter, a positional-only name is free for use as a
                        // keyword: "(a, /, **kw)" called as f(1, a=2) gives a=1 and kw={'a': 2}.
                        // Without one the name is collected, and the loop goes on so that the
                        // error can list all such names together.
                        if (sig_.var_keyword >= 0) idx = -1;
                        else {
                            posonly_as_kw.push_back(p.name);
                            continue;
                        }
                    }
                }
                if (idx < 0) {
                    if (sig_.var_keyword >= 0) {
                        varkw[py::handle(key)] = py::handle(value);
                        continue;
                    }
                    return error(PyExc_TypeError, qualname_ + "() got an unexpected keyword argument '" +
                                                      py::str(key).cast<std::string>() + "'");
                }
                auto &slot = out[static_cast<size_t>(idx)];
                // Already filled, by a positional value or by an earlier keyword: f(1, a=2) for
                // "(a)" ends here.
                if (slot)
                    return error(PyExc_TypeError, qualname_ + "() got multiple values for argument '" +
                                                      ps[static_cast<size_t>(idx)].name + "'");
                slot = py::reinterpret_borrow<py::object>(value);
            }
        }
        if (!posonly_as_kw.empty()) {
            std::string names;
            for (size_t i = 0; i < posonly_as_kw.size(); ++i) names += (i ? ", " : "") + posonly_as_kw[i];
            return error(PyExc_TypeError, qualname_ +
                                              "() got some positional-only arguments passed as keyword "
                                              "arguments: '" + names + "'");
        }
        if (sig_.var_keyword >= 0) out[static_cast<size_t>(sig_.var_keyword)] = std::move(varkw);
        // too many positional values
        if (nargs > npos && sig_.var_positional < 0) {
            Py_ssize_t kwonly_given = 0;
            for (size_t i = 0; i < ps.size(); ++i)
                if (ps[i].kind == ParamKind::KeywordOnly && out[i]) ++kwonly_given;
            std::string counts;
            bool plural;
            if (sig_.n_positional_defaults > 0) {
                // With defaults the message gives a range: for "(a, b=1)" npos is 2 and one has a
                // default, so it reads "from 1 to 2 positional arguments".
                plural = true;
                counts = "from " + std::to_string(npos - sig_.n_positional_defaults) + " to " +
                         std::to_string(npos);
            } else {
                plural = npos != 1;
                counts = std::to_string(npos);
            }
            std::string kwonly;
            if (kwonly_given)
                kwonly = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" +
                         (kwonly_given != 1 ? "s" : "") + ")";
            return error(PyExc_TypeError,
                         qualname_ + "() takes " + counts + " positional argument" + (plural ? "s" : "") +
                             " but " + std::to_string(nargs) + kwonly + " " +
                             (nargs == 1 && !kwonly_given ? "was" : "were") + " given");
        }
        // defaults and missing values
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < ps.size(); ++i) {
            const auto &p = ps[i];
            // The '*' and '**' slots were filled above, so they are neither missing nor given a
            // default.
            if (out[i] || p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) continue;
            if (p.has_default) {
                // A factory runs for each call that leaves the argument out, while default_value
                // is the same object every time.
                out[i] = p.factory ? p.factory() : p.default_value;
            } else if (p.kind == ParamKind::KeywordOnly) {
                missing_kw.push_back(p.name);
            } else {
                missing_pos.push_back(p.name);
            }
        }
        // Missing names are gathered first so that one error lists them all; missing positional
        // arguments are reported before keyword-only ones.
        if (!missing_pos.empty())
            return error(PyExc_TypeError, qualname_ + "() missing " + std::to_string(missing_pos.size()) +
                                              " required positional argument" +
                                              (missing_pos.size() != 1 ? "s" : "") + ": " +
                                              quoted_list(missing_pos));
        if (!missing_kw.empty())
            return error(PyExc_TypeError, qualname_ + "() missing " + std::to_string(missing_kw.size()) +
                                              " required keyword-only argument" +
                                              (missing_kw.size() != 1 ? "s" : "") + ": " +
                                              quoted_list(missing_kw));
        return true;
    }

    std::string qualname_;
    Signature sig_;
    Impl impl_;
    bool arrays_;
    std::vector<py::object> names_;
};

PyObject *core_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<rt::FunctionObject *>(self);
    // nargsf can carry a flag bit beside the count, which PyVectorcall_NARGS removes; used as it
    // is, it would give a wrong number of arguments.
    return f->core->call(args, PyVectorcall_NARGS(nargsf), kwnames);
}

}  // namespace

// Builds the function object by hand, and the order of the steps matters. The fields are set to
// null before `result` takes ownership, because PyObject_GC_New leaves them uninitialised and an
// exception later on destroys the half-built object.
py::object make_function(FunctionSpec fdef) {
    const rt::Api *api = rt::api();
    if (!api) throw py::error_already_set();
    auto *obj = PyObject_GC_New(rt::FunctionObject, api->function_type);
    if (!obj) throw py::error_already_set();
    obj->vectorcall = core_vectorcall;
    obj->dict = nullptr;
    obj->weakreflist = nullptr;
    obj->signature = nullptr;
    obj->core = nullptr;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(obj));
    py::dict d;
    d["__name__"] = py::str(fdef.name);
    d["__qualname__"] = py::str(fdef.qualname);
    d["__module__"] = py::str(fdef.module);
    d["__doc__"] = fdef.doc.empty() ? py::object(py::none()) : py::object(py::str(fdef.doc));
    obj->dict = d.release().ptr();
    // the runtime's functions touch no array: a package body's imports through them import no numpy
    const bool arrays = fdef.module != rt::kRuntimeModule;
    obj->core = new Core(fdef.qualname, std::move(fdef.signature), std::move(fdef.impl), arrays);
    // Tracking comes last: from here on the garbage collector may visit the object, so its fields
    // have to be in place.
    PyObject_GC_Track(obj);
    return result;
}

bool is_zentra_function(py::handle obj) {
    const rt::Api *api = rt::api();
    if (!api) throw py::error_already_set();
    // Accepts subtypes of the runtime's function type as well. A runtime that cannot be reached
    // raises its Python error and does not count as "no".
    return PyObject_TypeCheck(obj.ptr(), api->function_type);
}

bool is_function(py::handle obj) {
    // A plain Python function is recognised first, without asking for the runtime. Builtins, bound
    // methods and other callables give false.
    return PyFunction_Check(obj.ptr()) || is_zentra_function(obj);
}

}  // namespace zentra::py
