// The command line that builds the embedding database of an alert file with a packaged
// embedding model and writes it to a cache file (run by build/bin/zentra-embedding-cache).
#include "embedding_search_ranking.hpp"
#include "zentra/py/option_help.hpp"
#include "zentra/py/program_errors.hpp"

namespace esr {

namespace {

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// The JSON kinds of the windowed embedding server's settings, as its packager writes them.
enum class Kind { text, integer, number, list };

struct SettingKind {
    const char *key;
    Kind kind;
};

constexpr SettingKind kSettingKinds[] = {
    {"modelfn", Kind::text},        {"dicts_fn", Kind::text},       {"timefield", Kind::text},
    {"timeparsestr", Kind::text},   {"encoder_version", Kind::text}, {"num_layers", Kind::integer},
    {"cell_size", Kind::integer},   {"seq_length", Kind::integer},  {"fea_dim", Kind::integer},
    {"l2_weight", Kind::number},    {"time_resolution", Kind::number}, {"fea_descr", Kind::list},
};

bool is_kind(py::handle v, Kind kind) {
    const bool flag = PyBool_Check(v.ptr());
    switch (kind) {
        case Kind::text: return PyUnicode_Check(v.ptr());
        case Kind::integer: return PyLong_Check(v.ptr()) && !flag;
        case Kind::number: return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !flag;
        case Kind::list: return PyList_Check(v.ptr());
    }
    return false;
}

const char *kind_text(Kind kind) {
    switch (kind) {
        case Kind::text: return "a text";
        case Kind::integer: return "an integer";
        case Kind::number: return "a number";
        case Kind::list: return "a list";
    }
    return "";
}

// The JSON kind of a value read by json.load.
std::string json_kind(py::handle v) {
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return "a boolean";
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
    if (PyUnicode_Check(v.ptr())) return "a text";
    if (PyList_Check(v.ptr())) return "a list";
    return "an object";
}

// What keeps the configuration `config`, read from `fn`, from building the embedding server
// `server` (the windowed server class), or "" when nothing does: not an object, a setting the
// server needs missing (one without a default in its constructor), one of another JSON kind
// than its packager writes, or the verbosity, which the command line sets.
std::string config_fault(py::handle config, py::handle server, py::handle fn) {
    const std::string file = "the package configuration " + text(fn);
    if (!PyDict_Check(config.ptr())) return file + " is not a JSON object: it holds " + json_kind(config);
    py::dict settings = py::reinterpret_borrow<py::dict>(config);
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    std::string missing;
    std::size_t count = 0;
    for (py::handle p : py::iter(inspect.attr("signature")(server).attr("parameters").attr("values")())) {
        if (!zp::py_eq(p.attr("kind"), parameter.attr("POSITIONAL_OR_KEYWORD"))) continue;
        if (!p.attr("default").is(parameter.attr("empty"))) continue;
        py::object name = p.attr("name");
        if (settings.contains(name)) continue;
        missing += (count++ ? ", '" : "'") + text(name) + "'";
    }
    if (count)
        return file + " lacks the " + (count == 1 ? "key " : "keys ") + missing + " of the embedding server's settings";
    for (const SettingKind &s : kSettingKinds) {
        if (!settings.contains(s.key)) continue;
        py::object v = settings[s.key];
        if (!is_kind(v, s.kind))
            return file + " gives '" + s.key + "' as " + json_kind(v) + " (" +
                   text(py::module_::import("json").attr("dumps")(v)) + "): it must be " + kind_text(s.kind);
    }
    if (settings.contains("verbose")) return file + " sets 'verbose', which the command line sets (-s, --silent)";
    return {};
}

// The configuration file read as JSON; a file that cannot be read or is no JSON ends the program
// with one line naming it.
py::object read_config(py::handle fn) {
    const std::string file = "cannot read the package configuration " + text(fn) + ": ";
    py::object f;
    try {
        f = zp::lib::builtins().attr("open")(fn, "rt");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        zp::exit_with_error(file + zp::file_error_reason(e));
    }
    py::object config;
    try {
        config = py::module_::import("json").attr("load")(f);
    } catch (py::error_already_set &e) {
        f.attr("close")();
        // no JSON (json.JSONDecodeError), no UTF-8 text (UnicodeDecodeError), a read failure
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        zp::exit_with_error(file + zp::file_error_reason(e));
    }
    f.attr("close")();
    return config;
}

py::object make_parser() {
    py::object argparse = py::module_::import("argparse");
    py::object p = argparse.attr("ArgumentParser")(
        py::arg("description") = "Generate an alert cache file for IA search & rank runtime.");
    p.attr("add_argument")("-i", "--inFile", py::arg("dest") = "alertfn", py::arg("metavar") = "<json>",
                           py::arg("default") = py::none(), py::arg("required") = true,
                           py::arg("help") = "json file with alerts");
    p.attr("add_argument")("-o", "--outFile", py::arg("dest") = "cachefn", py::arg("metavar") = "<outfn>",
                           py::arg("required") = true,
                           py::arg("help") = "Cache file to be generated. Can be used with runtime for fast loading.");
    p.attr("add_argument")("-config", "--config", py::arg("dest") = "configfn", py::arg("metavar") = "<json>",
                           py::arg("required") = true, py::arg("help") = "Package config file. ");
    p.attr("add_argument")(
        "-filters", "--filters", py::arg("dest") = "staggered_filters", py::arg("metavar") = "<str>",
        py::arg("required") = true,
        py::arg("help") = "Comma-separated filters to stagger alerts by partition (usually by datacenter). "
                          "Filter format: <key>:<value>. Ex.: 'datacenter:east01,datacenter:west02' "
                          "The value can be '' (will do no filtering)");
    const py::str timefield("updateTime"), alphas("0.1,0.5");
    p.attr("add_argument")("-tfield", "--tfield", py::arg("dest") = "timefield", py::arg("metavar") = "<str>",
                           py::arg("default") = timefield, py::arg("required") = false,
                           py::arg("help") = zp::help_with_default("Key within an alert carrying timestamp", timefield));
    p.attr("add_argument")("-mmd_alphas", "--mmd_alphas", py::arg("dest") = "mmd_alphas",
                           py::arg("metavar") = "<str>", py::arg("default") = alphas, py::arg("required") = false,
                           py::arg("help") = zp::help_with_default("Comma-separated alpha values for the MMD", alphas));
    p.attr("add_argument")("-pca_dim", "--pca_dim", py::arg("dest") = "pca_dim", py::arg("metavar") = "<int>",
                           py::arg("default") = py::none(), py::arg("required") = false,
                           py::arg("help") = "Activates projection PCA.");
    p.attr("add_argument")("-s", "--silent", py::arg("dest") = "silent", py::arg("action") = "store_true",
                           py::arg("default") = false, py::arg("required") = false,
                           py::arg("help") = "Turn off verbosity.");
    return p;
}

void command_line(py::object argv) {
    py::module_ self_module = py::module_::import(
        "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking");
    py::object args = make_parser().attr("parse_args")(argv);
    const bool verbose = !zp::py_truth(args.attr("silent"));
    py::object config = read_config(args.attr("configfn"));
    const std::string fault = config_fault(config, G("RuntimeWindowedAEServer"), args.attr("configfn"));
    if (!fault.empty()) zp::exit_with_error(fault);
    py::list alphas;
    for (py::handle piece : py::iter(args.attr("mmd_alphas").attr("split")(",")))
        alphas.append(py::float_(py::module_::import("builtins").attr("float")(piece.attr("strip")())));
    py::object pca_dim = args.attr("pca_dim");
    if (!pca_dim.is_none()) pca_dim = py::module_::import("builtins").attr("int")(pca_dim);
    self_module.attr("SearchAndRankWindowedEmbeddings")(
        py::arg("embedding_mdl_config") = config, py::arg("alertfn") = args.attr("alertfn"),
        py::arg("verbose") = verbose, py::arg("mmd_alphas") = alphas,
        py::arg("staggered_filters") = args.attr("staggered_filters"),
        py::arg("emb_database_output_cache_file") = args.attr("cachefn"), py::arg("pca_dim") = pca_dim,
        py::arg("timefield") = args.attr("timefield"));
    if (verbose) say(py::str("INFO: Completed."));
}

}  // namespace

void define_command_line(py::module_ &m) {
    zp::def(m, "_command_line", "(argv=None)", command_line,
            "Runs the cache-file command line with the argument list `argv` (None: sys.argv[1:]): builds the "
            "database of the alert file with the packaged model and writes the cache file.");
}

}  // namespace esr
