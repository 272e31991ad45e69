// The alert feature adapter of the incident example: capped lookup dictionaries learnt
// from alert records, the four record encodings (one category code per feature segment,
// with the descriptor of the segment sizes), the feature matrix of a list of alerts and
// the encoder dictionary file.
//
// Lookups use Python's own hashing and equality (a number never matches its digits as
// text).  The consistency checks raise AssertionError() and are skipped when the
// interpreter runs with -O, as assert statements are.  An empty lookup dictionary gives
// the null code 0 (no check refuses it), so alerts encode whatever the count floors left.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/value_counts.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFullName =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_feature_adapter";
constexpr const char *kEventAdapters = "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters";

// Bound to the module in ZENTRA_MODULE. The tokenizer, the two prefix lengths and the pickle
// reader are fetched through it by name, so those names must stay defined on the module.
zp::Globals G;

const zp::LazyModule kJson{"json"};
const zp::LazyModule kPickle{"pickle"};
const zp::LazyModule kBuiltins{"builtins"};
const zp::LazyModule kWarnings{"warnings"};

// Objects made once at module load and kept for the process.
struct Shared {
    // These pointers hold references released from their py::object owners and never given back,
    // so no destructor touches Python at process exit. The order must match the names array in
    // adapter_init.
    PyObject *encoders[4] = {};  // v4, v3, v2, v1
    PyObject *my_tokenize = nullptr;
    PyObject *base_init = nullptr;
};
Shared S;

// The argument is evaluated even when assertions are off. An error raised inside has() or
// size_of() therefore still reaches the caller under -O; only the AssertionError goes away.
void check(bool ok) {
    if (!ok && zp::assertions_enabled()) zp::raise_assertion();
}

py::object item(py::handle container, py::handle key) {
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// Goes through the sequence protocol: a list, tuple or text works, an index past the end raises
// IndexError, and a dict raises TypeError instead of being searched for the key i.
py::object item(py::handle container, py::ssize_t i) {
    PyObject *v = PySequence_GetItem(container.ptr(), i);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

bool has(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::ssize_t size_of(py::handle obj) {
    py::ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// The code of `entry` in `d`, or the null code len(d).
py::object lookup(py::handle entry, py::handle d) {
    // An exact dict takes the short road with one hash lookup; a dict subclass or other mapping
    // goes through its own methods below.
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), entry.ptr());
        // PyDict_GetItemWithError returns a borrowed reference, so it is borrowed, not stolen.
        // Null alone means "absent"; null with an error set means that hashing or comparing
        // failed, as for a list used as entry.
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::int_(PyDict_GET_SIZE(d.ptr()));
    }
    // Membership is asked first, so a defaultdict gains no new key from the lookup. Absent entries
    // get the length as their code, which is free as long as the codes run 0 .. len - 1, as
    // capped_dict makes them.
    if (has(d, entry)) return item(d, entry);
    return py::int_(size_of(d));
}

// The size counts the null code as well: a dictionary of 3 entries has codes 0, 1, 2 and null code
// 3, and is described as ("discrete", 4).
py::tuple description(py::handle d) { return py::make_tuple("discrete", size_of(d) + 1); }

std::int64_t module_int(const char *name) { return zp::as_integer(G(name), name); }

// The first `n` characters (code points) of a text; other values are sliced.
py::object head(py::handle text, std::int64_t n) {
    if (PyUnicode_Check(text.ptr())) {
        // PyUnicode_Substring raises IndexError for a negative end, hence the clamp to 0. An end
        // past the text is cut to its length, so "ab" with n = 3 stays "ab".
        PyObject *s = PyUnicode_Substring(text.ptr(), 0, static_cast<py::ssize_t>(std::max<std::int64_t>(n, 0)));
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }
    return item(text, py::slice(py::none(), py::int_(n), py::none()));
}

// Gives the first entry of a list or tuple, but the first character of a text; an empty value
// raises IndexError.
py::object first_element(py::handle value) { return item(value, py::ssize_t{0}); }

// ---------------------------------------------------------------- tokenizer

// NLTK's word tokenizer, imported at the first call.  Without its "punkt" sentence data
// (no Debian package ships it) the tokenizer's data-free road is taken: each text is
// tokenized as one line, so a period inside a text stays on its word.
bool g_no_punkt = false;

py::object word_tokenize(py::object text, py::object language, py::object preserve_line) {
    // NLTK looks the sentence data up under a path made of the language's text; its search
    // never ends for a text with a line break (the text of an array, say)
    if (!PyUnicode_Check(language.ptr()))
        zp::raise(PyExc_TypeError, "word_tokenize(): language must be a str, got " + zp::type_name(language));
    // PyUnicode_FindChar returns -1 when the character is absent and -2 on error, so the two
    // negative results need separate handling.
    const Py_ssize_t line_break = PyUnicode_FindChar(language.ptr(), '\n', 0, PyUnicode_GET_LENGTH(language.ptr()), 1);
    if (line_break == -2) throw py::error_already_set();
    if (line_break >= 0)
        zp::raise(PyExc_ValueError, "word_tokenize(): language must be a language name such as 'english', got " +
                                        py::repr(language).cast<std::string>());
    py::object nltk_tokenize = zentra::py::import_module("nltk").attr("word_tokenize");
    // Once the flag is set, later calls go straight to the one-line form, without another search
    // for the sentence data and without another warning.
    if (!g_no_punkt) {
        try {
            return nltk_tokenize(text, language, preserve_line);
        } catch (py::error_already_set &e) {
            // Only a LookupError with preserve_line false leads to the fallback. With
            // preserve_line true the fallback would repeat the very same call, so that error is
            // passed on, as is an error of another type.
            if (!e.matches(PyExc_LookupError) || zp::py_truth(preserve_line)) throw;
            // Set before the warning is issued: a warnings filter of "error" makes warn raise, and
            // the next call must still find the flag set.
            g_no_punkt = true;
            kWarnings().attr("warn")(
                "NLTK's 'punkt' sentence data is not installed: word_tokenize tokenizes every text as one "
                "line (preserve_line=True), so a period inside a text is not split off as a sentence end",
                kBuiltins().attr("RuntimeWarning"), 2);
        }
    }
    // Reached by the call that found no sentence data and by those after it; the caller's
    // preserve_line is replaced by true here.
    return nltk_tokenize(text, language, true);
}

bool has_digit(PyObject *token) {
    if (!PyUnicode_Check(token)) {
        py::object s = py::reinterpret_borrow<py::object>(token);
        return zp::py_truth(kBuiltins().attr("any")(py::iter(s)));  // not reached for NLTK's tokens
    }
    const py::ssize_t n = PyUnicode_GET_LENGTH(token);
    const int kind = PyUnicode_KIND(token);
    const void *data = PyUnicode_DATA(token);
    // A single digit anywhere is enough. Py_UNICODE_ISDIGIT follows the Unicode digit property, so
    // "db12" and "m²" both match, while a fraction sign such as "½" does not.
    for (py::ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

py::list my_tokenize(py::object s) {
    // Fetched from the module by name, with the default language and preserve_line. A text "disk
    // 95 full on vm12" gives disk, $NUM, full, on, $NUM: the whole token is replaced, not just its
    // digits.
    py::object tokens = G("word_tokenize")(s);
    py::list out;
    py::str num("$NUM");
    for (py::handle t : tokens) {
        if (!PyUnicode_Check(t.ptr()))
            zp::raise(PyExc_TypeError, "my_tokenize(): the tokenizer gave a token that is not a text");
        out.append(has_digit(t.ptr()) ? py::object(num) : py::reinterpret_borrow<py::object>(t));
    }
    return out;
}

// ---------------------------------------------------------------- encoders

struct Encoded {
    py::list codes;
    py::list descr;
    bool with_descr;
    // A code and the description of its dictionary are added together, so entry k of descr belongs
    // to entry k of codes. Without with_descr, descr stays empty and result() returns the bare
    // code list.
    void add(py::object code, py::handle d) {
        codes.append(code);
        if (with_descr) descr.append(description(d));
    }
    py::object result() const { return with_descr ? py::object(py::make_tuple(codes, descr)) : py::object(codes); }
};

// The resource segments: prefix of piece 1, then piece k whole and its prefix for k = 2
// up to `pieces`; a missing piece gives the null codes of its two dictionaries.
void resource_step(py::handle alert, py::handle resource_dicts, int pieces, Encoded &out) {
    // Must be the value in force when the dictionaries were learnt: prefixes cut to another length
    // would miss their entries and turn into null codes.
    const std::int64_t nchars = module_int("RESOURCEFIELD_TAKE_NCHARS");
    py::str key("resource");
    // All five dictionaries are required even when pieces is 2 and the last two are not read.
    check(size_of(resource_dicts) == 5 && has(alert, key));
    py::list parts = item(alert, key).attr("split")(".");
    const py::ssize_t n = PyList_GET_SIZE(parts.ptr());
    // split(".") gives at least one piece, even for an empty text, so parts[0] exists.
    out.add(lookup(head(parts[0], nchars), item(resource_dicts, 0)), item(resource_dicts, 0));
    for (int k = 1; k < pieces; ++k) {
        // Layout of the five dictionaries: 0 is the prefix of piece 1, 1 and 2 are piece 2 whole
        // and prefix, 3 and 4 piece 3 whole and prefix. With a prefix length of 3, "web.db01.east"
        // looks up web, db01, db0, east, eas. Pieces past the third are ignored.
        py::object whole = item(resource_dicts, 2 * k - 1), prefix = item(resource_dicts, 2 * k);
        if (n > k) {
            py::object piece = parts[static_cast<size_t>(k)];
            out.add(lookup(piece, whole), whole);
            out.add(lookup(head(piece, nchars), prefix), prefix);
        } else {
            // The null codes keep the number of codes at 2 * pieces - 1 for a short resource as
            // well, so each row has the same width and each column keeps its dictionary.
            out.add(py::int_(size_of(whole)), whole);
            out.add(py::int_(size_of(prefix)), prefix);
        }
    }
}

// Shared by learning (generate_lookup_dicts) and encoding (text_step), so both cut and join alike;
// a change on one side only would make learnt texts unfindable.
py::str text_key(py::handle alert, py::handle text_preproc_fct) {
    py::object tokens = py::reinterpret_borrow<py::object>(text_preproc_fct)(item(alert, py::str("text")));
    // PyUnicode_Join raises TypeError if a token is not a str. The cut comes after the join, so it
    // can fall inside a token: the key is a prefix of the normalised text, not a number of words.
    PyObject *joined = PyUnicode_Join(py::str(" ").ptr(), tokens.ptr());
    if (!joined) throw py::error_already_set();
    return head(py::reinterpret_steal<py::object>(joined), module_int("TEXTFIELD_TAKE_NCHARS"));
}

void text_step(py::handle alert, py::handle text_dict, py::handle text_preproc_fct, Encoded &out) {
    check(has(alert, py::str("text")));
    out.add(lookup(text_key(alert, text_preproc_fct), text_dict), text_dict);
}

std::string missing_field(const std::string &key, const char *format) {
    return "ERROR: the key '" + key + "' (needed for format " + format + ") not found in the alert object";
}

// Formats v3 and v4: the categorical keys, then the resource pieces.
py::object encode_v34(py::object alert, py::object master, bool with_descr, bool v4) {
    Encoded out{py::list(), py::list(), with_descr};
    const char *format = v4 ? "v4" : "v3";
    std::vector<std::string> keys = {"event"};
    if (v4) keys.push_back("severity");
    for (const auto &k : keys) {
        py::str key(k);
        // The dictionary is fetched before the alert is tested, so a set without this key raises
        // KeyError, while an alert without it raises the RuntimeError below. That RuntimeError
        // does not depend on assertions being on.
        py::object d = item(master, key);
        if (!has(alert, key)) zp::raise(PyExc_RuntimeError, missing_field(k, format));
        out.add(lookup(item(alert, key), d), d);
    }
    resource_step(alert, item(master, py::str("resource")), v4 ? 3 : 2, out);
    return out.result();
}

// The four encoders share one signature, so the Enc table and generate_static_features can treat
// them alike. Formats v3 and v4 take no text key, so text_preproc_fct is not called.
py::object encode_v4(py::object alert, py::object master_dict, py::object text_preproc_fct, zp::Truth generate_descr) {
    return encode_v34(alert, master_dict, generate_descr, true);
}

py::object encode_v3(py::object alert, py::object master_dict, py::object text_preproc_fct, zp::Truth generate_descr) {
    return encode_v34(alert, master_dict, generate_descr, false);
}

py::object encode_v1(py::object alert, py::object master_dict, py::object text_preproc_fct, zp::Truth generate_descr) {
    Encoded out{py::list(), py::list(), generate_descr};
    py::str service("service"), event("event");
    // All four dictionaries are fetched before the alert is read, so an incomplete set raises
    // KeyError whatever the alert holds.
    py::object service_d = item(master_dict, service), resource_d = item(master_dict, py::str("resource")),
               event_d = item(master_dict, event), text_d = item(master_dict, py::str("text"));
    // With assertions off, an alert without the key fails in item() on the next line, with
    // KeyError in place of AssertionError.
    check(has(alert, service));
    out.add(lookup(first_element(item(alert, service)), service_d), service_d);
    resource_step(alert, resource_d, 3, out);
    check(has(alert, event));
    out.add(lookup(item(alert, event), event_d), event_d);
    text_step(alert, text_d, text_preproc_fct, out);
    return out.result();
}

py::object encode_v2(py::object alert, py::object master_dict, py::object text_preproc_fct, zp::Truth generate_descr) {
    Encoded out{py::list(), py::list(), generate_descr};
    for (const char *k : {"region", "datacenter", "service", "event", "severity", "timedelta"}) {
        py::str key(k);
        // The dictionary set decides, not the alert, so all rows of one set have the same width: 6
        // + 5 + 1 = 12 codes with timedelta, 11 without. If the set has it and an alert does not,
        // the RuntimeError below is raised.
        if (std::string(k) == "timedelta" && !has(master_dict, key)) continue;
        py::object d = item(master_dict, key);
        if (!has(alert, key)) zp::raise(PyExc_RuntimeError, missing_field(k, "v2"));
        py::object value = item(alert, key);
        if (std::string(k) == "service") value = first_element(value);
        out.add(lookup(value, d), d);
    }
    resource_step(alert, item(master_dict, py::str("resource")), 3, out);
    text_step(alert, item(master_dict, py::str("text")), text_preproc_fct, out);
    return out.result();
}

// ---------------------------------------------------------------- dictionaries

py::dict capped_dict(py::handle values, py::handle count_floor, bool verbose) {
    // The floor is compared as a Python object, so an int or a float will do; a negative one is
    // refused while assertions are on.
    check(zp::py_ge(count_floor, py::int_(0)));
    const zp::ValueCounts counted = zp::count_values(values);
    py::dict out;
    std::int64_t code = 0;
    for (std::size_t i : counted.by_count()) {
        // Stopping at the first failure is right only because by_count() yields the most frequent
        // first. The test is strict: counts a 7, b 3, c 3 give a 0, b 1, c 2 with floor 2, but
        // only a 0 with floor 3.
        if (!zp::py_gt(py::int_(counted.counts[i]), count_floor)) break;  // the rest count no more
        // Codes are handed out without gaps from 0; lookup() relies on this when it uses the
        // length as the null code.
        out[counted.values[i]] = py::int_(code++);
    }
    if (verbose) py::print("INFO: generate_capped_dict: created a dict with " + std::to_string(code) + " entries");
    return out;
}

py::dict generate_capped_dict(py::object values, py::object count_floor, zp::Truth verbose) {
    return capped_dict(values, count_floor, verbose);
}

// An alert without the key raises KeyError, so a field to be learnt must be present in the whole
// list. `first` takes the first element of each value, matching how the encoders read service.
py::list gather(py::handle alerts, const char *key, bool first) {
    py::str k(key);
    py::list out;
    for (py::handle a : alerts) {
        py::object v = item(a, k);
        out.append(first ? first_element(v) : v);
    }
    return out;
}

py::dict generate_lookup_dicts(py::object alerts, py::object encoder_version, py::object count_floor,
                               zp::Truth verbose) {
    const bool is_text = PyUnicode_Check(encoder_version.ptr());
    // A version that is not a str becomes the empty string and so fails the test below; the
    // message still shows the value that was passed.
    const std::string version = is_text ? encoder_version.cast<std::string>() : std::string();
    if (version != "v1" && version != "v2" && version != "v3" && version != "v4")
        zp::raise(PyExc_ValueError, "ERROR: unsupported encoder format " + py::str(encoder_version).cast<std::string>());
    py::dict master;
    py::int_ zero(0);
    if (version == "v1") {
        // these two builds print their line whatever `verbose` says
        master["service"] = capped_dict(gather(alerts, "service", true), zero, true);
        // Floor 0 keeps each value seen at least once, so count_floor has no effect on these two.
        master["event"] = capped_dict(gather(alerts, "event", false), zero, true);
    } else {
        py::str td("timedelta");
        // v2, v3 and v4 share this branch, so the alerts need region, datacenter, service, event
        // and severity even when learning for v3, which encodes only event and resource.
        for (const char *k : {"region", "datacenter", "service", "event", "severity", "timedelta"}) {
            const bool timedelta = std::string(k) == "timedelta";
            // The first alert decides for the whole list: an empty list raises IndexError here,
            // and once the first alert has timedelta, a later one without it raises KeyError in
            // gather.
            if (timedelta && !has(item(alerts, py::ssize_t{0}), td)) continue;
            master[k] = capped_dict(gather(alerts, k, std::string(k) == "service"), count_floor, verbose);
        }
        // Replaces the timedelta dictionary of the loop above. Floor 1 applies instead of
        // count_floor, so a value must occur at least twice to get a code.
        if (has(item(alerts, py::ssize_t{0}), td))
            master[td] = capped_dict(gather(alerts, "timedelta", false), py::int_(1), verbose);
    }
    const std::int64_t nchars = module_int("RESOURCEFIELD_TAKE_NCHARS");
    // Same layout as the five dictionaries read by resource_step; the two must change together.
    py::list lists[5];
    py::str resource("resource");
    for (py::handle a : alerts) {
        py::list parts = item(a, resource).attr("split")(".");
        const py::ssize_t n = PyList_GET_SIZE(parts.ptr());
        lists[0].append(head(parts[0], nchars));
        // A resource with fewer than three pieces adds nothing to the later lists: "web.db01"
        // fills lists 0, 1 and 2 only. The bound of 3 keeps the indexes 2k - 1 and 2k within the
        // five lists.
        for (py::ssize_t k = 1; k < std::min<py::ssize_t>(n, 3); ++k) {
            py::object piece = parts[static_cast<size_t>(k)];
            lists[2 * k - 1].append(piece);
            lists[2 * k].append(head(piece, nchars));
        }
    }
    py::list resource_dicts;
    // Floor 5 means at least 6 occurrences, counted separately in each list. If db01 and db02
    // occur 4 times each, both lose their whole-piece code, but their prefix db0, seen 8 times, is
    // kept.
    for (auto &l : lists) resource_dicts.append(capped_dict(l, py::int_(5), verbose));
    master[resource] = resource_dicts;
    // Done for each version and replaces the event dictionary built above, so each event seen gets
    // a code whatever count_floor is.
    master["event"] = capped_dict(gather(alerts, "event", false), zero, verbose);
    py::list texts;
    py::object tokenize = py::reinterpret_borrow<py::object>(S.my_tokenize);
    py::str text("text");
    for (py::handle a : alerts) texts.append(text_key(a, tokenize));
    // Counted after tokenizing and cutting, so texts that differ only in their numbers add up to
    // one key; it needs at least 11 occurrences.
    master[text] = capped_dict(texts, py::int_(10), verbose);
    return master;
}

// ---------------------------------------------------------------- the adapter

void adapter_init(zp::Args &a) {
    py::object self = a.self();
    py::object feature_version = a["feature_version"];
    py::tuple argv = a.var_args();
    py::dict kwargs = a.var_kwargs();
    // The base constructor runs before the fields below are set, so a field of the same name that
    // it sets is overwritten by this class.
    py::reinterpret_borrow<py::object>(S.base_init)(self, *argv, **kwargs);
    py::dict map;
    const char *names[4] = {"v4", "v3", "v2", "v1"};
    // The insertion order also shows in the error below, which joins the keys as v4,v3,v2,v1.
    for (int i = 0; i < 4; ++i) map[names[i]] = py::reinterpret_borrow<py::object>(S.encoders[i]);
    self.attr("version_to_func_map") = map;
    if (!has(map, feature_version))
        zp::raise(PyExc_ValueError, "ERROR: requested feature version " + py::str(feature_version).cast<std::string>() +
                                        " is not supported (supported versions: " +
                                        py::str(",").attr("join")(map).cast<std::string>() + ")");
    self.attr("feature_version") = feature_version;
    self.attr("verbose") = a["verbose"];
    self.attr("verbose_prefix") = py::type::handle_of(self).attr("__name__");
    // The same object is kept, not a copy. It may be None; then fit or load has to supply the
    // dictionaries before encode, since the encoders index into them.
    self.attr("encoder_dicts") = a["encoder_dicts"];
}

std::string prefix_of(py::handle self) { return py::str(self.attr("verbose_prefix")).cast<std::string>(); }

// The feature matrix, the ids and the descriptor of `alerts` (a list).
py::object generate_static_features(py::object self, py::object alerts, py::object id_field) {
    check(PyList_Check(alerts.ptr()));
    check(size_of(alerts) > 0);
    // Taken from the instance's map, so the encoder may be one the caller put there. That is why
    // the row length and the type of each code are checked below.
    py::object encoder = item(self.attr("version_to_func_map"), self.attr("feature_version"));
    py::object dicts = self.attr("encoder_dicts"), tokenize = self.attr("my_tokenize");
    // The first alert is encoded twice: here with the descriptor, which then stands for all rows,
    // and again in the loop for its codes.
    py::object first = encoder(item(alerts, py::ssize_t{0}), dicts, py::arg("text_preproc_fct") = tokenize,
                               py::arg("generate_descr") = true);
    py::object descr = zp::unpack_pair(first).second;
    std::vector<std::int64_t> codes;
    py::ssize_t width = -1, rows = 0;
    py::list ids;
    for (py::handle alert : alerts) {
        py::object vec = encoder(alert, dicts, py::arg("text_preproc_fct") = tokenize, py::arg("generate_descr") = false);
        py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(vec.ptr(), "the encoder gave no sequence"));
        if (!fast) throw py::error_already_set();
        const py::ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        // The first row fixes the width. The equal-length test that follows lets the flat `codes`
        // vector be read as rows * width numbers.
        if (width < 0) width = n;
        if (n != width)
            zp::raise(PyExc_ValueError, prefix_of(self) + " (ERROR): the alert at position " + std::to_string(rows) +
                                            " gives " + std::to_string(n) + " codes where the first alert gives " +
                                            std::to_string(width));
        PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
        for (py::ssize_t j = 0; j < n; ++j) {
            // Accepts numpy integers as well as Python ones, and raises TypeError for a float
            // instead of truncating it.
            py::object code = py::reinterpret_steal<py::object>(PyNumber_Index(items[j]));
            if (!code) throw py::error_already_set();
            long long v = PyLong_AsLongLong(code.ptr());
            // -1 may be a real value, so the pending error is the sign of failure; a code outside
            // 64 bits raises OverflowError.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            codes.push_back(v);
        }
        ids.append(item(alert, id_field));
        ++rows;
    }
    py::array_t<std::int64_t> matrix({rows, std::max<py::ssize_t>(width, 0)});
    // The codes were appended row by row and the new array is in C order with exactly rows * width
    // elements, so a straight copy puts each code in its place.
    std::copy(codes.begin(), codes.end(), matrix.mutable_data());
    // numpy picks the type from the values: whole numbers give an integer array, and a mix of
    // numbers and texts becomes an array of texts.
    py::object id_array = zp::lib::numpy().attr("asarray")(ids);
    if (zp::py_truth(self.attr("verbose")))
        py::print(prefix_of(self) + " (INFO): Processed " + std::to_string(size_of(alerts)) + " original alerts");
    return py::make_tuple(matrix, id_array, descr);
}

// One object serves both the class definition in ZENTRA_MODULE and the call from encode, so
// signature and default are written once.
const zp::Method kStaticFeatures{"generate_static_features", "(self, alerts, id_field='id')", generate_static_features,
                                 "The feature matrix (int64, one row of segment codes per alert), the array of "
                                 "the alerts' `id_field` values and the feature descriptor of the first alert. "
                                 "`alerts` must be a non-empty list (AssertionError); rows of unequal length "
                                 "raise ValueError naming the alert's position."};

py::object encode(py::object self, py::object alerts, py::object id_field) {
    return kStaticFeatures(self, alerts, id_field);
}

py::object fit(py::object self, py::object alerts) {
    // Looked up on self, so a subclass may supply its own learner. count_floor is not passed and
    // stays at its default of 200: a region, for example, must occur at least 201 times to get a
    // code.
    py::object dicts = self.attr("generate_lookup_dicts")(alerts, py::arg("encoder_version") = self.attr("feature_version"),
                                                          py::arg("verbose") = self.attr("verbose"));
    // Assigned only after learning has succeeded; a failure leaves the earlier dictionaries in
    // place.
    self.attr("encoder_dicts") = dicts;
    return dicts;
}

py::object save(py::object self, py::object f) {
    py::object dicts = self.attr("encoder_dicts");
    if (dicts.is_none())
        zp::raise(PyExc_RuntimeError, prefix_of(self) + " (ERROR): Save request failed. Encoder parameters not set.");
    // The handle test comes before the file name test. json.dump writes str pieces, so the handle
    // must be open in text mode, and a failure midway can leave part of the text in it.
    if (zp::has_attr(f, "write")) {
        kJson().attr("dump")(dicts, f, py::arg("indent") = 4);
    } else if (PyUnicode_Check(f.ptr())) {
        // the whole text first, then a new file moved over the old one: a failed save leaves
        // the earlier file (or none), never a part of the text
        py::object text = kJson().attr("dumps")(dicts, py::arg("indent") = 4);
        // json.dumps escapes non-ASCII characters by default, so the encoding to ASCII finds
        // nothing it cannot represent.
        py::object data = text.attr("encode")("ascii");
        zp::write_replacing(f, [&](py::handle raw) { raw.attr("write")(data); });
    } else {
        zp::raise_unsupported_handle(prefix_of(self), f);
    }
    return py::none();
}

py::object load(py::object self, py::object f) {
    py::object dicts;
    // A handle is read as JSON in all cases; the pickle form can be read by file name only.
    if (zp::has_attr(f, "read")) {
        dicts = kJson().attr("load")(f);
    } else if (PyUnicode_Check(f.ptr())) {
        const std::string name = f.cast<std::string>();
        py::object open = kBuiltins().attr("open");
        // The test is on the last four characters, without the dot and with case counted:
        // "dicts.json" and "dictsjson" are read as JSON, "dicts.JSON" as a pickle.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, "json") == 0) {
            py::object file = open(f, "rt");
            try {
                dicts = kJson().attr("load")(file);
            } catch (...) {
                // The C++ exception already holds the Python error, so close() can be called
                // before it is passed on. Without this block a malformed file would skip the close
                // below.
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        } else {
            // the older form: a pickle, read by a reader that admits plain data only
            py::object file = open(f, "rb");
            try {
                dicts = G("_PlainDataUnpickler")(file).attr("load")();
                if (zp::py_truth(self.attr("verbose"))) py::print("WARN: Pickle encoder dict format is obsolete!");
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        }
    } else {
        zp::raise_unsupported_handle(prefix_of(self), f);
    }
    // Reached only after a complete read, so a failed load keeps the dictionaries the adapter had.
    self.attr("encoder_dicts") = dicts;
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Alert feature adapter: capped lookup dictionaries learnt from alert records, the four record "
              "encodings into per-segment category codes with their feature descriptor, and the encoder "
              "dictionary file.";
    if (zp::alias_bare_name(m, "alert_feature_adapter", kFullName)) return;
    // Must come before a function that uses G can be called, such as my_tokenize through the
    // class.
    G.bind(m);

    // These *_KEY names are for Python callers. The functions above spell the field names as
    // literals, so assigning another value to one of them changes no lookup.
    m.attr("SERVICE_KEY") = "service";
    m.attr("RESOURCE_KEY") = "resource";
    m.attr("EVENT_KEY") = "event";
    m.attr("TEXT_KEY") = "text";
    m.attr("REGION_KEY") = "region";
    m.attr("DATACENTER_KEY") = "datacenter";
    m.attr("SEVERITY_KEY") = "severity";
    m.attr("TIMEDELTA_KEY") = "timedelta";
    // Read by learning and encoding alike; after changing either length, learn the dictionaries
    // again, or the cut keys no longer match.
    m.attr("RESOURCEFIELD_TAKE_NCHARS") = 3;
    m.attr("TEXTFIELD_TAKE_NCHARS") = 30;

    zp::def(m, "word_tokenize", "(text, language='english', preserve_line=False)", word_tokenize,
            "NLTK's word tokenizer, imported at the first call; `language` is a str without a line break "
            "(TypeError, ValueError). When NLTK has no 'punkt' sentence data, "
            "every text is tokenized as one line (`preserve_line` true; one RuntimeWarning per process "
            "says so): the tokens are the same, except that a period inside a text is not split off as a "
            "sentence end.");

    // Restricted reader of the older dictionary files and of pickled alert lists: plain
    // containers and scalars come through opcodes of their own; only the few built-in
    // types pickled by reference are admitted, so no other code runs while reading.
    {
        zp::ClassBuilder u(m, "_PlainDataUnpickler", {kPickle().attr("Unpickler")},
                           "An unpickler that admits plain data only: dicts, lists, tuples, sets, texts, bytes "
                           "and numbers. Any other class or function in the stream raises UnpicklingError.");
        // The unpickler calls this for each class or function that the stream names. Both module
        // and name must match a pair exactly; being in an admitted module is not enough.
        u.def("find_class", "(self, module, name)", [](py::object, std::string module, std::string name) -> py::object {
            // Pickles of protocol 2 and below name _codecs.encode to rebuild bytes, and
            // "__builtin__" is Python 2's name for builtins, which is why the import below maps it
            // back.
            static const std::vector<std::pair<std::string, std::string>> allowed = {
                {"builtins", "set"}, {"builtins", "frozenset"}, {"builtins", "bytearray"},
                {"builtins", "complex"}, {"_codecs", "encode"}, {"__builtin__", "set"}};
            for (const auto &[mod, nm] : allowed)
                if (mod == module && nm == name) return zentra::py::import_module(mod == "__builtin__" ? "builtins" : mod.c_str()).attr(name.c_str());
            zp::raise_instance(kPickle().attr("UnpicklingError"),
                               py::make_tuple("refusing to load " + module + "." + name +
                                              ": only plain containers and scalars are read from this file"));
        });
        u.finish();
    }

    py::object base = zp::import_attr(kEventAdapters, "InputAdapterRawToEncoded");
    // Fetched once at load and called by adapter_init with self as its first argument, like an
    // unbound method.
    S.base_init = py::object(base.attr("__init__")).release().ptr();

    const std::string cls = "appAdapterViskFeatures.";
    py::object tokenize = zp::function(m, "my_tokenize", "(s)", my_tokenize,
                                       "The word tokens of `s` (the module's `word_tokenize`), every token that "
                                       "holds a digit (str.isdigit's test: also superscripts and other digit "
                                       "characters) replaced by \"$NUM\"; case and order kept.",
                                       {}, cls + "my_tokenize");
    // An extra reference is made and handed to S; `tokenize` itself is still needed below, as the
    // encoders' default and as a class attribute.
    S.my_tokenize = py::object(tokenize).release().ptr();
    const char *enc_sig = "(alert, master_dict, text_preproc_fct=@0, generate_descr=False)";
    zp::Defaults enc_defaults{tokenize};
    struct Enc {
        const char *name;
        py::object (*fn)(py::object, py::object, py::object, zp::Truth);
        const char *doc;
    };
    // The order v4, v3, v2, v1 must be kept: the loop below copies it into S.encoders, and
    // adapter_init pairs those entries with its own list of version names by index.
    const Enc encs[4] = {
        {"encode_one_visk_alert_v4", encode_v4,
         "Format v4: event, severity, then the resource prefix of piece 1 and pieces 2 and 3 whole and as "
         "prefixes (7 codes)."},
        {"encode_one_visk_alert_v3", encode_v3,
         "Format v3: event, then the resource prefix of piece 1 and piece 2 whole and as prefix (4 codes)."},
        {"encode_one_visk_alert_v2", encode_v2,
         "Format v2: region, datacenter, service (first element), event, severity, timedelta (when the "
         "dictionary set has it), the five resource codes and the text key (12 or 11 codes)."},
        {"encode_one_visk_alert_v1", encode_v1,
         "Format v1: service (first element), the five resource codes, event and the text key (8 codes)."},
    };
    py::object staticmethod = kBuiltins().attr("staticmethod");

    zp::ClassBuilder c(m, "appAdapterViskFeatures", {base},
                       "Raw-to-encoded adapter of visk alert records: `fit` learns capped lookup dictionaries, "
                       "`encode` gives the feature matrix of segment codes, the ids and the feature descriptor "
                       "(pairs (\"discrete\", size)); `save` / `load` keep the dictionaries in a JSON file. "
                       "Files of the older pickle form are read with a reader of plain data only.");
    c.def("__init__", "(self, feature_version='v4', verbose=True, encoder_dicts=None, *argv, **kwargs)",
          adapter_init,
          "Stores the settings; further arguments go to the base constructor. An unsupported version raises "
          "ValueError.");
    // Without staticmethod, self.my_tokenize would be a bound method and get the adapter as an
    // extra first argument when the encoders call it with the text.
    c.attr("my_tokenize", staticmethod(tokenize));
    c.def_static("encode_via_dict", "(entry, d)",
                 [](py::object entry, py::object d) { return lookup(entry, d); },
                 "The code of `entry` in `d`, or the null code len(d).");
    for (int i = 0; i < 4; ++i) {
        py::object fn = zp::function(m, encs[i].name, enc_sig, encs[i].fn,
                                     std::string(encs[i].doc) +
                                         " Returns the code list, or the pair (codes, descriptor) when "
                                         "`generate_descr` is true.",
                                     enc_defaults, cls + encs[i].name);
        // The same function object goes into S and onto the class, so calling through
        // version_to_func_map or through the class attribute runs the same encoder.
        S.encoders[i] = py::object(fn).release().ptr();
        c.attr(encs[i].name, staticmethod(fn));
    }
    c.def_static("generate_capped_dict", "(values, count_floor, verbose=True)", generate_capped_dict,
                 "Codes 0, 1, ... for the values seen more than `count_floor` times, most frequent first (ties "
                 "in the order of first occurrence).");
    c.def_static("generate_lookup_dicts", "(alerts, encoder_version='v1', count_floor=200, verbose=True)",
                 generate_lookup_dicts, "The dictionary set of a record format learnt from `alerts`.");
    c.def(kStaticFeatures);
    c.def("fit", "(self, alerts)", fit, "Learns the dictionary set (stored in `encoder_dicts` and returned).");
    c.def("encode", "(self, alerts, id_field='id')", encode,
          "(feature matrix, id array, feature descriptor) of `alerts`.");
    c.def("get_encoder_params", "(self)", [](py::object self) { return self.attr("encoder_dicts"); },
          "The dictionary set itself (not a copy), or None.");
    c.def("save", "(self, f)", save,
          "Writes the dictionary set as JSON (indent 4, ASCII) to a handle with `write` or to a file name; a "
          "named file is replaced whole, only after the text is complete.");
    c.def("load", "(self, f)", load,
          "Reads the dictionary set from a handle with `read` (JSON) or a file name: JSON when the name ends "
          "in \"json\", else the older pickle form (trusted files; plain data only).");
    c.finish();
}
